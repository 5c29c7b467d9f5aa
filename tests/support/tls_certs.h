#pragma once

#include <string>

namespace testsupport {

// A certificate authority made for one test, a server certificate it signed for "localhost" and 127.0.0.1,
// and a client certificate it signed, all made by the `openssl` program. `ca_file` is the CA certificate's
// PEM file, to be named as the trusted roots (GRPC_DEFAULT_SSL_ROOTS_FILE_PATH); each `*_file` holds the PEM
// text beside it.
struct TestCertificates {
  std::string ca_file;
  std::string ca_pem;
  std::string server_cert_file;
  std::string server_key_file;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string client_cert_file;
  std::string client_key_file;
};

// Writes the files into `dir`. Aborts the test program when `openssl` fails.
TestCertificates MakeTestCertificates(const std::string& dir);

}  // namespace testsupport
