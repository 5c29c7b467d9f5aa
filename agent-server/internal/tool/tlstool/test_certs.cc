/*
 * Creates a P-256 certificate authority, a localhost certificate signed by it and one unrelated
 * key, then writes them as PEM files into a new temporary directory. The constructor does all the
 * work in dependency order: the authority comes first, because the second certificate takes its
 * issuer name and signature from it. The files last only as long as the object, so a test must
 * keep it alive while it uses their paths.
 */
#include "agent-server/internal/tool/tlstool/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "base/cptr.h"

namespace agent_server::tool::tlstool::testing {
namespace {

using PKey = base::CPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = base::CPtr<X509, X509_free>;
using Bio = base::CPtr<BIO, BIO_free>;

PKey NewKey() { return PKey(EVP_EC_gen("P-256")); }

// `value` uses OpenSSL's configuration syntax, where a leading `critical,` sets the critical flag.
// `X509_add_ext` stores a copy, so the extension is still ours to free.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With null `issuer` and `issuer_key` the result is self-signed: its own name becomes the issuer
// name and `key` signs it.
X509Ptr NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  X509Ptr cert(X509_new());
  // X.509 versions count from zero: 2 means v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates small clock differences; with the end 24 hours ahead, the
  // window is 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExt(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // Signing must come last, as the signature covers every field and extension set above.
  X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied before `bio` is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace

TestCerts::TestCerts() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "certs-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, so `tmpl` holds the real directory name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  PKey ca_key = NewKey();
  X509Ptr ca = NewCert(ca_key.get(), "test CA", nullptr, nullptr, 1, true);
  PKey key = NewKey();
  X509Ptr cert = NewCert(key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
  PKey other = NewKey();
  ca_pem_ = CertPem(ca.get());
  WriteFile(dir_ / "ca.pem", ca_pem_);
  WriteFile(dir_ / "server.pem", CertPem(cert.get()));
  WriteFile(dir_ / "server.key", KeyPem(key.get()));
  WriteFile(dir_ / "other.key", KeyPem(other.get()));
}

TestCerts::~TestCerts() {
  std::error_code ec;
  // The `error_code` overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace agent_server::tool::tlstool::testing
