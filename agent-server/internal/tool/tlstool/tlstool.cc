/*
 * Turns PEM files and text into TLS settings, and applies those settings to OpenSSL contexts and
 * connections. Loading functions check their input early but keep it as PEM text, which `ApplyTo`
 * parses again for each context, so configurations can be copied without sharing OpenSSL objects.
 * A client is set up in two steps: the context gets roots, certificates and any configured name,
 * then `ApplyToClientConnection` sets the name for one connection before its handshake. OpenSSL
 * reports errors through a per-thread queue, so failure paths either drain it into the message or
 * clear it.
 */
#include "agent-server/internal/tool/tlstool/tlstool.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <utility>

#include <fmt/core.h>

#include "base/file.h"

namespace agent_server::tool::tlstool {
namespace {

using Bio = base::CPtr<BIO, BIO_free>;
using X509Ptr = base::CPtr<X509, X509_free>;
using PKey = base::CPtr<EVP_PKEY, EVP_PKEY_free>;

// The BIO reads straight from `data` without copying, so the text must outlive it.
Bio MemBio(std::string_view data) { return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// Every certificate of `pem`, in order.
std::vector<X509Ptr> ParseCerts(std::string_view pem) {
  std::vector<X509Ptr> out;
  Bio bio = MemBio(pem);
  // Ends at the first read that yields no certificate, whether the text is used up or a block does
  // not decode. Each certificate is owned by `out` as soon as it is read.
  while (true) {
    X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (raw == nullptr) break;
    out.emplace_back(raw);
  }
  ERR_clear_error();  // The read that ends the loop queues an "no start line" error.
  return out;
}

std::string CertToPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string SystemBundlePath() {
  // OpenSSL's own environment variable takes precedence over its built-in path; an empty value
  // counts as unset.
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env != nullptr && *env != '\0') {
    return env;
  }
  return X509_get_default_cert_file();
}

bool IsIpAddress(const std::string& host) {
  // Sized for IPv6, the larger of the two forms, so an IPv4 address fits as well.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The certificate must name `host`: as an address when it is one, else as a DNS name.
bool SetExpectedPeer(X509_VERIFY_PARAM* param, const std::string& host) {
  if (IsIpAddress(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

}  // namespace

std::string DrainOpenSslErrors(std::string_view fallback) {
  std::string out;
  // Each `ERR_get_error` call removes the oldest entry, so the texts come out oldest first, as in
  // "first; second". Code 0 means the queue is empty.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

CertPool CertPool::System() {
  CertPool pool;
  pool.system_roots_ = true;
  return pool;
}

bool CertPool::AppendCertsFromPem(std::string_view pem) {
  bool added = false;
  for (X509Ptr& cert : ParseCerts(pem)) {
    // Re-encoding drops any text around the block and ends it with a newline, which lets `Pem`
    // join entries directly. Duplicates are kept.
    certs_.push_back(CertToPem(cert.get()));
    added = true;
  }
  return added;
}

base::Result<std::string> CertPool::Pem() const {
  std::string out;
  // A bundle file that does not exist adds nothing and is not an error, so the result may hold
  // just the added certificates, or be empty.
  if (system_roots_ && std::filesystem::exists(SystemBundlePath())) {
    auto bundle = base::ReadFile(SystemBundlePath());
    if (!bundle) return base::Fail(base::Wrap(bundle.error(), "SystemCertPool"));
    out = std::move(*bundle);
    // Without this newline, the bundle's last END line would run into the next BEGIN line and
    // spoil both blocks.
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  for (const std::string& cert : certs_) out += cert;
  return out;
}

base::Result<Certificate> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert_pem = base::ReadFile(cert_file);
  if (!cert_pem) return base::Fail(cert_pem.error());
  auto key_pem = base::ReadFile(key_file);
  if (!key_pem) return base::Fail(key_pem.error());
  std::vector<X509Ptr> chain = ParseCerts(*cert_pem);
  if (chain.empty()) return base::Fail("tls: failed to find any PEM data in certificate input");
  Bio key_bio = MemBio(*key_pem);
  PKey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    // Errors left in the queue would turn up in a later, unrelated `DrainOpenSslErrors` on this
    // thread.
    ERR_clear_error();
    return base::Fail("tls: failed to find any PEM data in key input");
  }
  // The first certificate in the file must be the one the key belongs to; those after it are
  // treated as its chain and not compared with the key.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  return Certificate{.cert_chain_pem = std::move(*cert_pem), .private_key_pem = std::move(*key_pem)};
}

// The minimum version and certificates apply to both sides; `server` set to true skips roots, peer
// verification and the name check. A failure part way leaves the earlier settings in `ctx`, so the
// context should be dropped, as `NewServerContext` and `NewClientContext` do.
base::Result<void> TlsConfig::ApplyTo(SSL_CTX* ctx, bool server) const {
  if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1) {
    return base::Fail(DrainOpenSslErrors("tls: unsupported minimum version"));
  }
  for (const Certificate& c : certificates) {
    std::vector<X509Ptr> chain = ParseCerts(c.cert_chain_pem);
    if (chain.empty()) return base::Fail("tls: failed to find any PEM data in certificate input");
    if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
      return base::Fail(DrainOpenSslErrors("tls: certificate not accepted"));
    }
    for (size_t i = 1; i < chain.size(); ++i) {
      // Adds to the certificate selected last, so it has to follow `SSL_CTX_use_certificate`. The
      // `add1` form takes its own reference, leaving `chain` free to release its own.
      if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
        return base::Fail(DrainOpenSslErrors("tls: chain certificate not accepted"));
      }
    }
    Bio key_bio = MemBio(c.private_key_pem);
    PKey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return base::Fail(DrainOpenSslErrors("tls: private key does not match public key"));
    }
  }
  if (!server) {
    // Three cases: no pool means system roots only, a pool from `CertPool::System` means system
    // roots plus its certificates, and any other pool means its certificates alone.
    const bool system = !root_cas || root_cas->system_roots();
    if (system && SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return base::Fail(base::Wrap(base::Error(DrainOpenSslErrors("cannot load")), "SystemCertPool"));
    }
    if (root_cas) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      for (const std::string& pem : root_cas->certs()) {
        // The store takes its own reference, so the parsed certificates can be freed when the loop
        // ends.
        for (X509Ptr& cert : ParseCerts(pem)) X509_STORE_add_cert(store, cert.get());
      }
      ERR_clear_error();  // A root that is already in the store queues a harmless error.
    }
    // OpenSSL clients do not verify the server by default; this makes the handshake fail when the
    // certificate does not check out.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!server_name.empty()) {
      X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
      // A pattern such as "*.example.com" still matches, but one with a partial label such as
      // "w*.example.com" does not.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (!SetExpectedPeer(param, server_name)) {
        return base::Fail(DrainOpenSslErrors("tls: invalid server name " + server_name));
      }
    }
  }
  return base::Ok();
}

// Call this after creating `ssl` and before its handshake. It changes this connection only, not
// the context it came from.
base::Result<void> TlsConfig::ApplyToClientConnection(SSL* ssl, std::string_view dialed_host) const {
  std::string name = server_name.empty() ? std::string(dialed_host) : server_name;
  // Brackets come from the host:port form of IPv6: "[::1]" becomes "::1". For "[]" nothing is
  // left, and the next check rejects it.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // OpenSSL takes an empty host as a request for no name check, so a certificate for any name
  // would pass.
  if (name.empty()) return base::Fail("tls: no server name to verify the certificate against");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!SetExpectedPeer(param, name)) return base::Fail(DrainOpenSslErrors("tls: invalid server name " + name));
  if (!IsIpAddress(name) && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return base::Fail(DrainOpenSslErrors("tls: cannot send the server name"));
  }
  return base::Ok();
}

base::Result<SslCtx> TlsConfig::NewServerContext() const {
  SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return base::Fail(DrainOpenSslErrors("tls: cannot make a context"));
  // On failure `ctx` is freed on return, so a half-configured context never reaches the caller.
  if (auto r = ApplyTo(ctx.get(), /*server=*/true); !r) return base::Fail(r.error());
  return ctx;
}

base::Result<SslCtx> TlsConfig::NewClientContext() const {
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::Fail(DrainOpenSslErrors("tls: cannot make a context"));
  if (auto r = ApplyTo(ctx.get(), /*server=*/false); !r) return base::Fail(r.error());
  return ctx;
}

base::Result<CertPool> LoadCACert(const std::string& file) {
  CertPool pool = CertPool::System();
  auto pem = base::ReadFile(file);
  if (!pem) return base::Fail(base::Wrap(pem.error(), "CA certificate file"));
  if (!pool.AppendCertsFromPem(*pem)) return base::Fail(fmt::format("AppendCertsFromPEM({}) failed", file));
  return pool;
}

TlsConfig DefaultClientTLSConfig() { return TlsConfig{}; }

base::Result<TlsConfig> DefaultClientTLSConfigWithCACert(const std::string& ca_file) {
  TlsConfig config = DefaultClientTLSConfig();
  if (!ca_file.empty()) {
    auto pool = LoadCACert(ca_file);
    if (!pool) return base::Fail(pool.error());
    config.root_cas = std::move(*pool);
  }
  return config;
}

base::Result<TlsConfig> DefaultClientTLSConfigWithCACertKeyPair(const std::string& ca_file,
                                                                const std::string& cert_file,
                                                                const std::string& key_file) {
  auto config = DefaultClientTLSConfigWithCACert(ca_file);
  if (!config) return config;
  // With neither file named, both branches are skipped and the client has no certificate to
  // present. The second branch is therefore reached only when exactly one is named.
  if (!cert_file.empty() && !key_file.empty()) {
    auto cert = LoadX509KeyPair(cert_file, key_file);
    if (!cert) return base::Fail(cert.error());
    config->certificates.push_back(std::move(*cert));
  } else if (!cert_file.empty() || !key_file.empty()) {
    return base::Fail(
        fmt::format("both certificate ({}) and key ({}) files must be specified", cert_file, key_file));
  }
  return config;
}

base::Result<TlsConfig> DefaultServerTLSConfig(const std::string& cert_file, const std::string& key_file) {
  auto cert = LoadX509KeyPair(cert_file, key_file);
  if (!cert) {
    return base::Fail(
        fmt::format("loading certificate ({}) and key ({}) files: {}", cert_file, key_file, cert.error().Text()));
  }
  TlsConfig config;
  config.certificates.push_back(std::move(*cert));
  return config;
}

}  // namespace agent_server::tool::tlstool
