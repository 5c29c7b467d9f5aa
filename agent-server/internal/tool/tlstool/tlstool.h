#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cptr.h"
#include "base/error.h"

namespace agent_server::tool::tlstool {

using SslCtx = base::CPtr<SSL_CTX, SSL_CTX_free>;

// TLS 1.2, the lowest version any configuration of this package allows.
inline constexpr uint16_t kMinVersion = 0x0303;

// Trusted root certificates: optionally the system's, plus certificates added from PEM text.
// A plain value type.
class CertPool {
 public:
  // An empty pool that also trusts the system's roots.
  static CertPool System();

  // Adds every PEM certificate of `pem`; whether at least one was added.
  bool AppendCertsFromPem(std::string_view pem);

  bool system_roots() const { return system_roots_; }
  // The added certificates, one PEM block each.
  const std::vector<std::string>& certs() const { return certs_; }
  // Every trusted certificate as one PEM bundle (the system bundle first), for libraries that take roots
  // as text. Fails with "SystemCertPool: %v" when the system bundle exists but cannot be read.
  base::Result<std::string> Pem() const;

 private:
  bool system_roots_ = false;
  std::vector<std::string> certs_;
};

// A certificate chain and its private key, as PEM text.
struct Certificate {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

// Reads and checks a key pair from PEM files: the files must be readable, hold a certificate and a key,
// and the key must belong to the certificate.
base::Result<Certificate> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

// TLS settings, applied to an OpenSSL context when a connection's context is built. A plain value type.
struct TlsConfig {
  uint16_t min_version = kMinVersion;
  // Trusted roots of a client; the system's when absent.
  std::optional<CertPool> root_cas;
  // The server's certificate, or the client certificate presented to servers.
  std::vector<Certificate> certificates;
  // The name a client checks the server's certificate against (and sends as SNI); empty: the host dialed.
  std::string server_name;

  // A new OpenSSL context for accepting (`NewServerContext`) or making (`NewClientContext`) connections.
  base::Result<SslCtx> NewServerContext() const;
  base::Result<SslCtx> NewClientContext() const;
  // Applies the settings to a context someone else made (a client library's own, say). A client context
  // with `server_name` set checks that name on every connection made from it.
  base::Result<void> ApplyTo(SSL_CTX* ctx, bool server) const;
  // Prepares one client connection to `dialed_host` (a name, an IP address, or one in brackets): the
  // server's certificate must be valid for `server_name`, or for `dialed_host` when that is empty, and a
  // name (never an address) is sent as SNI.
  base::Result<void> ApplyToClientConnection(SSL* ssl, std::string_view dialed_host) const;
};

// The system's roots plus every certificate of `file`. Fails with "CA certificate file: %v" or
// "AppendCertsFromPEM(%s) failed". The system's roots are read when a connection's context is built.
base::Result<CertPool> LoadCACert(const std::string& file);

TlsConfig DefaultClientTLSConfig();
// Trusted roots from `LoadCACert` when `ca_file` is not empty, else the system's.
base::Result<TlsConfig> DefaultClientTLSConfigWithCACert(const std::string& ca_file);
// As above, plus the client certificate when both files are named; exactly one named fails with
// "both certificate (%s) and key (%s) files must be specified".
base::Result<TlsConfig> DefaultClientTLSConfigWithCACertKeyPair(const std::string& ca_file,
                                                                const std::string& cert_file,
                                                                const std::string& key_file);
// Fails with "loading certificate (%s) and key (%s) files: %v".
base::Result<TlsConfig> DefaultServerTLSConfig(const std::string& cert_file, const std::string& key_file);

// The text of the OpenSSL errors queued on this thread (the queue is emptied), or `fallback` when none.
std::string DrainOpenSslErrors(std::string_view fallback);

}  // namespace agent_server::tool::tlstool
