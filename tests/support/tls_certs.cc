#include "tests/support/tls_certs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

namespace {

void Run(const std::vector<std::string>& argv) {
  ProgramResult r = RunProgram(argv);
  if (r.status != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", argv[1].c_str(), r.status, r.err.c_str());
    std::abort();
  }
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& dir) {
  const std::string ca_key = dir + "/ca.key", ca_pem = dir + "/ca.pem";
  const std::string key = dir + "/server.key", csr = dir + "/server.csr", cert = dir + "/server.pem";
  const std::string ext = dir + "/server.ext";
  Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
       "2", "-subj", "/CN=Varnel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca_key, "-out", ca_pem});
  Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
       "/CN=localhost", "-keyout", key, "-out", csr});
  {
    std::ofstream out(ext);
    out << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
           "basicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
  }
  Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
       "-extfile", ext, "-out", cert});
  return TestCertificates{.ca_file = ca_pem,
                          .ca_pem = ReadFile(ca_pem),
                          .server_cert_pem = ReadFile(cert),
                          .server_key_pem = ReadFile(key)};
}

}  // namespace testsupport
