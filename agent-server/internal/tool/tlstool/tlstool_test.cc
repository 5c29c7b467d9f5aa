/*
 * Tests the loading functions against freshly generated certificates, then checks name
 * verification with real handshakes between a server thread and a client over a socket pair. Each
 * test makes its own `TestCerts`, so no files are shared between tests. Error texts are compared
 * in full, so changing the wording of a message breaks these tests. The handshake tests cover both
 * ways a name is set: per connection through `ApplyToClientConnection`, and on the context through
 * `server_name`.
 */
#include "agent-server/internal/tool/tlstool/tlstool.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/core.h>

#include "agent-server/internal/tool/tlstool/test_certs.h"

namespace agent_server::tool::tlstool {
namespace {

// Returns the path as a string, ready to pass to the loaders and to build the expected error
// texts.
std::string WriteFile(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  const auto p = dir / name;
  std::ofstream(p) << text;
  return p.string();
}

TEST(LoadCACertTest, Cases) {
  testing::TestCerts certs;
  // A readable file without certificates must fail differently from a missing one, so both are
  // tried below.
  const std::string empty = WriteFile(certs.dir(), "empty.pem", "no certificates here\n");
  const std::string missing = (certs.dir() / "missing.pem").string();

  auto pool = LoadCACert(certs.ca_file());
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  EXPECT_TRUE(pool->system_roots());
  ASSERT_EQ(pool->certs().size(), 1u);
  auto pem = pool->Pem();
  ASSERT_TRUE(pem.has_value());
  // Searches instead of comparing whole texts, because the machine's system bundle, if there is
  // one, comes first in the result.
  EXPECT_NE(pem->find(certs.ca_pem()), std::string::npos);

  auto none = LoadCACert(empty);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), fmt::format("AppendCertsFromPEM({}) failed", empty));

  auto unreadable = LoadCACert(missing);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Text(),
            fmt::format("CA certificate file: open {}: no such file or directory", missing));
}

// Runs each combination of named and unnamed files through the client configuration, and builds an
// OpenSSL context from every one that succeeds.
TEST(ClientConfigTest, KeyPairRules) {
  testing::TestCerts certs;
  struct Case {
    std::string_view name;
    std::string ca, cert, key;
    std::string want_error;  // empty: success
    size_t want_certs;
  };
  const Case kCases[] = {
      {"nothing", "", "", "", "", 0},
      {"ca_only", certs.ca_file(), "", "", "", 0},
      {"pair", certs.ca_file(), certs.cert_file(), certs.key_file(), "", 1},
      {"key_without_cert", "", "", certs.key_file(),
       fmt::format("both certificate () and key ({}) files must be specified", certs.key_file()), 0},
      {"cert_without_key", "", certs.cert_file(), "",
       fmt::format("both certificate ({}) and key () files must be specified", certs.cert_file()), 0},
      {"mismatched_key", "", certs.cert_file(), certs.other_key_file(),
       "tls: private key does not match public key", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto config = DefaultClientTLSConfigWithCACertKeyPair(c.ca, c.cert, c.key);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    EXPECT_EQ(config->min_version, kMinVersion);
    // Without a CA file the pool stays absent, which `ApplyTo` reads as the system's roots.
    EXPECT_EQ(config->root_cas.has_value(), !c.ca.empty());
    EXPECT_EQ(config->certificates.size(), c.want_certs);
    auto ctx = config->NewClientContext();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
    // Read back from OpenSSL to show that the setting reached the context and not just the struct.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_2_VERSION);
  }
  EXPECT_EQ(DefaultClientTLSConfig().min_version, TLS1_2_VERSION);
  EXPECT_FALSE(DefaultClientTLSConfig().root_cas.has_value());
}

TEST(ServerConfigTest, LoadsOrExplains) {
  testing::TestCerts certs;
  auto ok = DefaultServerTLSConfig(certs.cert_file(), certs.key_file());
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  ASSERT_EQ(ok->certificates.size(), 1u);
  auto ctx = ok->NewServerContext();
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_2_VERSION);

  const std::string missing = (certs.dir() / "nope.pem").string();
  auto bad = DefaultServerTLSConfig(missing, certs.key_file());
  ASSERT_FALSE(bad.has_value());
  // The missing path appears twice: once as the certificate argument and once inside the read
  // error. The key file is valid, so the failure can only come from the certificate.
  EXPECT_EQ(bad.error().Text(), fmt::format("loading certificate ({}) and key ({}) files: open {}: no such file or "
                                            "directory",
                                            missing, certs.key_file(), missing));
  // Both files are readable and well formed here, so the error comes from comparing the key with
  // the certificate.
  auto mismatch = DefaultServerTLSConfig(certs.cert_file(), certs.other_key_file());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(), fmt::format("loading certificate ({}) and key ({}) files: tls: private key "
                                                 "does not match public key",
                                                 certs.cert_file(), certs.other_key_file()));
}

TEST(CertPoolTest, AppendCountsOnlyCertificates) {
  testing::TestCerts certs;
  CertPool pool;
  EXPECT_FALSE(pool.AppendCertsFromPem("garbage"));
  // The same certificate twice gives two entries, since the pool does not remove duplicates.
  EXPECT_TRUE(pool.AppendCertsFromPem(certs.ca_pem() + certs.ca_pem()));
  EXPECT_EQ(pool.certs().size(), 2u);
  EXPECT_FALSE(pool.system_roots());
  auto pem = pool.Pem();
  ASSERT_TRUE(pem.has_value());
  // An exact match is possible because this pool does not use the system's roots, so no bundle
  // precedes the two blocks.
  EXPECT_EQ(*pem, certs.ca_pem() + certs.ca_pem());
}

// Completes one TLS handshake over a socket pair: whether the client accepted the server, and the name
// the server was asked for (SNI), if any.
struct HandshakeResult {
  // Stays false unless the client's handshake and verification both succeed, so an early return
  // counts as a refusal.
  bool ok = false;
  std::string sni;
};

// The server needs its own thread because both ends block while waiting for each other's messages.
// `prepare_client` runs on the client connection before the handshake; if it returns false, no
// connection is attempted.
HandshakeResult Handshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx,
                          const std::function<bool(SSL*)>& prepare_client) {
  // A side that gave up closes its end while the other may still write.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  HandshakeResult result;
  std::thread server([&] {
    SSL* ssl = SSL_new(server_ctx);
    SSL_set_fd(ssl, fds[0]);
    if (SSL_accept(ssl) == 1) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      // The server thread writes only `sni` and the client side only `ok`. They are separate
      // members, and `result` is read after the join, so no lock is needed.
      if (name != nullptr) result.sni = name;
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fds[0]);
  });
  SSL* ssl = SSL_new(client_ctx);
  SSL_set_fd(ssl, fds[1]);
  if (prepare_client(ssl)) result.ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
  // A refused certificate leaves errors in this thread's queue, which would otherwise leak into
  // the next case's messages.
  ERR_clear_error();
  SSL_free(ssl);
  ::shutdown(fds[1], SHUT_RDWR);
  ::close(fds[1]);
  // The socket is shut down before this join because a server still waiting in `SSL_accept` then
  // sees the end of the stream and returns. In the other order, a client that never connected
  // would leave the join blocked.
  server.join();
  return result;
}

TEST(ClientConfigTest, ChecksTheServersNameAndSendsIt) {
  testing::TestCerts certs;
  auto server_config = DefaultServerTLSConfig(certs.cert_file(), certs.key_file());
  ASSERT_TRUE(server_config.has_value()) << server_config.error().Text();
  auto server_ctx = server_config->NewServerContext();
  ASSERT_TRUE(server_ctx.has_value()) << server_ctx.error().Text();

  // An empty `server_name` means `dialed` is the name to verify.
  struct Case {
    std::string_view name;
    std::string server_name;
    std::string dialed;
    bool want_ok;
    std::string_view want_sni;
  };
  const Case kCases[] = {
      {"dialed_name", "", "localhost", true, "localhost"},
      {"dialed_name_wrong", "", "wrong.example", false, ""},
      {"dialed_address", "", "127.0.0.1", true, ""},
      {"dialed_address_in_brackets", "", "[127.0.0.1]", true, ""},
      {"dialed_address_wrong", "", "127.0.0.2", false, ""},
      {"configured_name_wins", "localhost", "10.1.2.3", true, "localhost"},
      {"configured_name_wrong", "other.example", "localhost", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto config = DefaultClientTLSConfigWithCACert(certs.ca_file());
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    // Set before `NewClientContext`, so a non-empty name is applied to the context and then again
    // to the connection.
    config->server_name = c.server_name;
    auto client_ctx = config->NewClientContext();
    ASSERT_TRUE(client_ctx.has_value()) << client_ctx.error().Text();
    HandshakeResult r = Handshake(server_ctx->get(), client_ctx->get(), [&](SSL* ssl) {
      auto applied = config->ApplyToClientConnection(ssl, c.dialed);
      EXPECT_TRUE(applied.has_value()) << applied.error().Text();
      return applied.has_value();
    });
    EXPECT_EQ(r.ok, c.want_ok);
    // A refused handshake is not checked for SNI, because the helper records the name only after
    // the server's accept succeeds.
    if (c.want_ok) {
      EXPECT_EQ(r.sni, c.want_sni);
    }
  }
}

TEST(ClientConfigTest, AConfiguredNameIsCheckedByEveryConnectionOfTheContext) {
  // A library that makes its own connections from the context never calls the per-connection step.
  testing::TestCerts certs;
  auto server_config = DefaultServerTLSConfig(certs.cert_file(), certs.key_file());
  ASSERT_TRUE(server_config.has_value());
  auto server_ctx = server_config->NewServerContext();
  ASSERT_TRUE(server_ctx.has_value());
  // Both rounds use the same server and roots, so only the configured name can change the outcome:
  // "other.example" is not in the certificate, "localhost" is.
  for (const auto& [name, want_ok] : {std::pair<std::string, bool>{"other.example", false}, {"localhost", true}}) {
    SCOPED_TRACE(name);
    auto config = DefaultClientTLSConfigWithCACert(certs.ca_file());
    ASSERT_TRUE(config.has_value());
    config->server_name = name;
    auto client_ctx = config->NewClientContext();
    ASSERT_TRUE(client_ctx.has_value());
    // The callback sets nothing on the connection, so a refusal here can come only from the name
    // stored in the context.
    EXPECT_EQ(Handshake(server_ctx->get(), client_ctx->get(), [](SSL*) { return true; }).ok, want_ok);
  }
}

}  // namespace
}  // namespace agent_server::tool::tlstool
