/*
 * Makes a short-lived certificate authority and two certificates signed by it, by running
 * `openssl` once per step. The steps share one directory and read the files that earlier ones
 * wrote, so the authority must be made first. A failing step aborts the process.
 */
#include "tests/support/tls_certs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

namespace {

// `argv` needs at least two elements: the message names the subcommand, such as "req", from the
// second.
void Run(const std::vector<std::string>& argv) {
  ProgramResult r = RunProgram(argv);
  if (r.status != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", argv[1].c_str(), r.status, r.err.c_str());
    std::abort();
  }
}

// Signs a new key's certificate with the CA; `extensions` are the lines of its extension file.
void SignCertificate(const std::string& dir, const std::string& name, const std::string& subject,
                     const std::string& extensions) {
  const std::string key = dir + "/" + name + ".key", csr = dir + "/" + name + ".csr";
  const std::string ext = dir + "/" + name + ".ext";
  // Makes the key and a signing request. `-nodes` leaves the key unencrypted, so that no step asks
  // for a passphrase.
  Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", subject,
       "-keyout", key, "-out", csr});
  {
    // The block closes the file, which flushes the extensions before `openssl` reads them.
    std::ofstream out(ext);
    out << extensions;
  }
  // The extensions come from the file, not from the request. `-CAcreateserial` makes the
  // authority's serial number file when there is none yet.
  Run({"openssl", "x509", "-req", "-in", csr, "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-CAcreateserial",
       "-days", "2", "-extfile", ext, "-out", dir + "/" + name + ".pem"});
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& dir) {
  const std::string ca_key = dir + "/ca.key", ca_pem = dir + "/ca.pem";
  // `-x509` makes a self-signed certificate instead of a request, and the key usage allows it to
  // sign others.
  Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
       "2", "-subj", "/CN=Varnel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca_key, "-out", ca_pem});
  // Clients check the host against the alternative names, so both the name and the address are
  // listed: a test may connect by either.
  SignCertificate(dir, "server", "/CN=localhost",
                  "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                  "basicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n");
  SignCertificate(dir, "client", "/CN=tavrin-client",
                  "basicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=clientAuth\n");
  return TestCertificates{.ca_file = ca_pem,
                          .ca_pem = ReadFile(ca_pem),
                          .server_cert_file = dir + "/server.pem",
                          .server_key_file = dir + "/server.key",
                          .server_cert_pem = ReadFile(dir + "/server.pem"),
                          .server_key_pem = ReadFile(dir + "/server.key"),
                          .client_cert_file = dir + "/client.pem",
                          .client_key_file = dir + "/client.key"};
}

}  // namespace testsupport
