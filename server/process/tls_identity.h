// The certificate chain and private key the control server presents, replaceable while the
// service runs (SIGHUP re-reads them, so a renewed certificate needs no restart).
//
// Attach installs a certificate callback on an SSL_CTX: every new handshake takes the identity
// loaded last; handshakes under way keep the one they started with. Load reads a PEM chain (the
// server's certificate first, then its issuers) and its PEM private key, checks that the key
// belongs to the certificate, and only then replaces the identity; on any failure the previous
// identity stays in use.
//
// Threads: Load may be called from any thread while the io threads run handshakes; the
// callback copies a reference under a leaf mutex. The TlsIdentity outlives every SSL_CTX it is
// attached to.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>

class TlsIdentity {
 public:
  TlsIdentity();
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // Reads certFile and keyFile and makes them the identity. Returns 0, or -1 with err naming the
  // file and the reason (nothing changed).
  int Load(const std::string& certFile, const std::string& keyFile, std::string& err);
  // Makes ctx present the current identity on each new handshake.
  void Attach(SSL_CTX* ctx);
  // The SHA-256 fingerprint of the current server certificate in hex ("" before a Load).
  std::string Fingerprint() const;

  struct Material;

 private:
  static int CertCallback(SSL* ssl, void* arg);
  std::shared_ptr<Material> Current() const;

  mutable std::mutex mu_;
  std::shared_ptr<Material> current_;
};
