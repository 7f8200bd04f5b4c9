/*
 * Holds a certificate, its issuers and the private key as one shared bundle that can be swapped
 * while handshakes run. Load builds and checks a new bundle outside the lock and publishes it as
 * its last step. The callback that Attach installs fetches the current bundle for each handshake,
 * and the shared pointer keeps a replaced bundle alive until its last user lets go.
 */
#include "server/process/tls_identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

// Load can return halfway with some fields still null; the OpenSSL free functions accept null, so
// the destructor needs no checks.
struct TlsIdentity::Material {
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;  // the issuers after the leaf
  EVP_PKEY* key = nullptr;
  ~Material() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Reports the oldest queued error, usually the root cause, and empties the thread's queue so that
// nothing leaks into a later OpenSSL call.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "not PEM";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

TlsIdentity::TlsIdentity() = default;
TlsIdentity::~TlsIdentity() = default;

int TlsIdentity::Load(const std::string& certFile, const std::string& keyFile, std::string& err) {
  auto m = std::make_shared<Material>();
  FilePtr cf(fopen(certFile.c_str(), "rb"));
  if (!cf) {
    err = "cannot read " + certFile;
    return -1;
  }
  // Errors left by earlier calls on this thread would otherwise be reported as the reason for this
  // read.
  ERR_clear_error();
  m->leaf = PEM_read_X509(cf.get(), nullptr, nullptr, nullptr);
  if (m->leaf == nullptr) {
    err = "no certificate in " + certFile + ": " + OpenSslError();
    return -1;
  }
  // Reading goes on in the same FILE just after the leaf, which is why the server's certificate
  // must come first.
  m->chain = sk_X509_new_null();
  while (X509* issuer = PEM_read_X509(cf.get(), nullptr, nullptr, nullptr)) sk_X509_push(m->chain, issuer);
  ERR_clear_error();  // the end of the file reads as "no start line"
  FilePtr kf(fopen(keyFile.c_str(), "rb"));
  if (!kf) {
    err = "cannot read " + keyFile;
    return -1;
  }
  m->key = PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr);
  if (m->key == nullptr) {
    err = "no private key in " + keyFile + ": " + OpenSslError();
    return -1;
  }
  if (X509_check_private_key(m->leaf, m->key) != 1) {
    ERR_clear_error();
    err = "the key in " + keyFile + " does not belong to the certificate in " + certFile;
    return -1;
  }
  // The lock covers only the swap, so file reading and parsing never hold up a handshake.
  std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(m);
  return 0;
}

std::shared_ptr<TlsIdentity::Material> TlsIdentity::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

// OpenSSL goes on with the handshake on 1 and aborts it on 0. The local shared pointer keeps the
// material alive during the call even if Load replaces it meanwhile.
int TlsIdentity::CertCallback(SSL* ssl, void* arg) {
  auto m = static_cast<TlsIdentity*>(arg)->Current();
  if (!m) return 1;  // nothing loaded: the context's own certificate stays
  // override = 1 replaces what the SSL copied from its context; the SSL takes its own references.
  return SSL_use_cert_and_key(ssl, m->leaf, m->key, m->chain, 1) == 1 ? 1 : 0;
}

void TlsIdentity::Attach(SSL_CTX* ctx) {
  SSL_CTX_set_cert_cb(ctx, &TlsIdentity::CertCallback, this);
}

std::string TlsIdentity::Fingerprint() const {
  auto m = Current();
  if (!m) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(m->leaf, EVP_sha256(), md, &n) != 1) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xA7 becomes "a7", and a SHA-256 digest 64
  // characters.
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}
