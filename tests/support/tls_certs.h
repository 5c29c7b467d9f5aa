#pragma once

#include <string>

namespace testsupport {

// A certificate authority made for one test, and a server certificate it signed for "localhost" and
// 127.0.0.1, all made by the `openssl` program. `ca_file` is the CA certificate's PEM file, to be named as
// the trusted roots (GRPC_DEFAULT_SSL_ROOTS_FILE_PATH).
struct TestCertificates {
  std::string ca_file;
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Writes the files into `dir`. Aborts the test program when `openssl` fails.
TestCertificates MakeTestCertificates(const std::string& dir);

}  // namespace testsupport
