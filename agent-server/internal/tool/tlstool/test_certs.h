#pragma once

#include <filesystem>
#include <string>

namespace agent_server::tool::tlstool::testing {

// A throw-away certificate authority and a server certificate it signed for "localhost" and 127.0.0.1,
// written as PEM files into a fresh temporary directory that the destructor removes. For tests only.
class TestCerts {
 public:
  TestCerts();
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server.key").string(); }
  // A key that does not belong to `cert_file`.
  std::string other_key_file() const { return (dir_ / "other.key").string(); }
  const std::string& ca_pem() const { return ca_pem_; }

 private:
  std::filesystem::path dir_;
  std::string ca_pem_;
};

}  // namespace agent_server::tool::tlstool::testing
