/*
 * Builds clients from configuration messages and tries them against real Redis servers and a
 * sentinel started for each test. Building and connecting are checked separately: unreadable files
 * and half a key pair fail while the client is built, whereas a wrong password or an untrusted
 * certificate shows only at the first command. ServerConfig supplies the common starting point,
 * which each test then adjusts.
 */
#include "agent-server/internal/tool/redistool/client_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <fmt/core.h>

#include "agent-server/internal/tool/tlstool/test_certs.h"
#include "pkg/ostrelcfg/ostrelcfg.pb.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace agent_server::tool::redistool {
namespace {

using ::testing::StartsWith;
using ::varnel::agent::ostrelcfg::RedisCF;

base::Context Bg() { return base::Context::Background(); }

// A file in the directory of `server` holding exactly `content`.
std::string FileWith(const testsupport::RedisServer& server, const std::string& name, const std::string& content) {
  const std::string path = (server.Dir() / name).string();
  testsupport::WriteFile(path, content);
  return path;
}

// Gives a complete single-server section with non-zero time-outs. A test that wants a sentinel
// group starts from it too and replaces the server part.
RedisCF ServerConfig(const std::string& address) {
  RedisCF config;
  config.mutable_server()->set_address(address);
  config.set_pool_size(2);
  config.mutable_dial_timeout()->set_seconds(5);
  config.mutable_read_timeout()->set_seconds(5);
  config.mutable_write_timeout()->set_seconds(5);
  config.mutable_idle_timeout()->set_seconds(50);
  return config;
}

TEST(ClientFromConfigTest, SendsThePasswordFileByteForByte) {
  // The server's password itself ends in a line break, so only a client that sends the file
  // unchanged can log in.
  auto server = testsupport::RedisServer::Start({.args = {"--requirepass", "pw\n"}});
  ASSERT_TRUE(server) << server.error().Text();
  RedisCF config = ServerConfig((*server)->Address());
  config.set_password_file(FileWith(**server, "password", "pw\n"));
  auto client = NewClientFromConfig(config);
  ASSERT_TRUE(client) << client.error().Text();
  auto ping = (*client)->Ping(Bg());
  EXPECT_TRUE(ping) << ping.error().Text();

  // The counterpart without the line break must be refused, which shows that the break counted in
  // the first ping.
  config.set_password_file(FileWith(**server, "trimmed", "pw"));
  auto trimmed = NewClientFromConfig(config);
  ASSERT_TRUE(trimmed);
  // The client was built without an error, since the password is first put to the test when a
  // command needs a connection.
  EXPECT_FALSE((*trimmed)->Ping(Bg()));
}

TEST(ClientFromConfigTest, ReachesAServerOverAUnixSocket) {
  auto server = testsupport::RedisServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  // The socket's path takes the place of the address; without the network set below it would be
  // dialled as tcp.
  RedisCF config = ServerConfig((*server)->SocketPath());
  config.set_network("unix");
  auto client = NewClientFromConfig(config);
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->Ping(Bg()));
}

TEST(ClientFromConfigTest, ReportsUnreadableFilesAndHalfAKeyPair) {
  // Nothing has to listen at this address, because the failing cases return before a client
  // exists.
  RedisCF config = ServerConfig("127.0.0.1:1");
  config.set_password_file("/nonexistent/password");
  auto missing = NewClientFromConfig(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/password: no such file or directory");

  // The server password is read before the kind of section is looked at, so leaving it in place
  // would report the first error again and hide the sentinel's.
  config.clear_password_file();
  // Server and sentinel share a oneof, so touching the sentinel drops the server address set
  // earlier.
  config.mutable_sentinel()->set_master_name("m");
  config.mutable_sentinel()->add_addresses("127.0.0.1:1");
  config.mutable_sentinel()->set_sentinel_password_file("/nonexistent/sentinel");
  auto sentinel = NewClientFromConfig(config);
  ASSERT_FALSE(sentinel);
  EXPECT_EQ(sentinel.error().Text(), "open /nonexistent/sentinel: no such file or directory");

  // A fresh section removes the sentinel group and its unreadable file, leaving the key pair as
  // the only cause of failure.
  config = ServerConfig("127.0.0.1:1");
  config.mutable_tls()->set_enabled(true);
  config.mutable_tls()->set_certificate_file("/etc/cert.pem");
  auto half = NewClientFromConfig(config);
  ASSERT_FALSE(half);
  // The key's parentheses are empty because no key file was named.
  EXPECT_EQ(half.error().Text(), "both certificate (/etc/cert.pem) and key () files must be specified");

  // TLS named but switched off reads none of its files.
  config.mutable_tls()->set_enabled(false);
  // The half key pair is still in the section, so success here shows that the switch is looked at
  // before the files.
  EXPECT_TRUE(NewClientFromConfig(config));
}

TEST(ClientFromConfigTest, ServerOverTlsIsCheckedAgainstTheHostOfItsAddress) {
  agent_server::tool::tlstool::testing::TestCerts certs;
  auto server = testsupport::RedisServer::Start(
      {.tls_cert_file = certs.cert_file(), .tls_key_file = certs.key_file(), .tls_ca_file = certs.ca_file()});
  ASSERT_TRUE(server) << server.error().Text();
  // The host part is what the certificate is checked against, so the address uses localhost and
  // not a numeric address.
  RedisCF config = ServerConfig(fmt::format("localhost:{}", (*server)->TlsPort()));
  config.mutable_tls()->set_enabled(true);
  config.mutable_tls()->set_ca_certificate_file(certs.ca_file());
  auto client = NewClientFromConfig(config);
  ASSERT_TRUE(client) << client.error().Text();
  auto ping = (*client)->Ping(Bg());
  EXPECT_TRUE(ping) << ping.error().Text();

  // Without the test authority the server is not trusted.
  config.mutable_tls()->clear_ca_certificate_file();
  // Building still succeeds without the authority's file; the refusal comes from the handshake
  // that the ping starts.
  auto untrusted = NewClientFromConfig(config);
  ASSERT_TRUE(untrusted);
  auto refused = (*untrusted)->Ping(Bg());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("tls handshake with localhost:"));
}

TEST(ClientFromConfigTest, SentinelGroupOverTlsWithASentinelPassword) {
  agent_server::tool::tlstool::testing::TestCerts certs;
  auto master = testsupport::RedisServer::Start(
      {.tls_cert_file = certs.cert_file(), .tls_key_file = certs.key_file(), .tls_ca_file = certs.ca_file()});
  ASSERT_TRUE(master) << master.error().Text();
  // The sentinel is given the master's TLS port, so the client that asks it for the master is led
  // to a TLS connection as well.
  auto sentinel = testsupport::RedisSentinel::Start(
      "group", (*master)->TlsPort(),
      {.password = "sentinel-pw", .tls_cert_file = certs.cert_file(), .tls_key_file = certs.key_file(),
       .tls_ca_file = certs.ca_file()});
  ASSERT_TRUE(sentinel) << sentinel.error().Text();

  // The empty server address is never used: the next line selects the sentinel group and discards
  // it.
  RedisCF config = ServerConfig("");
  config.mutable_sentinel()->set_master_name("group");
  config.mutable_sentinel()->add_addresses((*sentinel)->TlsAddress());
  // Only the sentinel asks for a password here, so the section's own password file stays unset.
  config.mutable_sentinel()->set_sentinel_password_file(FileWith(**master, "sentinel-pw", "sentinel-pw"));
  config.mutable_tls()->set_enabled(true);
  config.mutable_tls()->set_ca_certificate_file(certs.ca_file());
  auto client = NewClientFromConfig(config);
  ASSERT_TRUE(client) << client.error().Text();
  auto set = (*client)->Do(Bg(), {"SET", "through", "sentinel"});
  ASSERT_TRUE(set) << set.error().Text();
  // Reading the key straight from the master, without the client under test, proves that the write
  // reached the server the sentinel named.
  auto got = (*master)->Command({"GET", "through"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->str, "sentinel");
}

}  // namespace
}  // namespace agent_server::tool::redistool
