/*
 * Runs EnsureServerCertificate in a fresh sandbox directory and judges the files it leaves there:
 * their modes, their bytes, and whether OpenSSL accepts the server certificate for a given name or
 * address under the written trust anchor. Verdicts on names go through VerifiesFor, which reads
 * both PEM files afresh from the paths in TlsFiles. In the second test the order of calls matters,
 * since each starts from the files the one before left.
 */
#include "server/process/tls_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

#include "support/sandbox.h"

namespace {

using testing_support::ReadFile;

// The caller owns the certificate and frees it with X509_free; null means the file did not open or
// gave no PEM certificate.
X509* Load(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return c;
}

// Keeps the permission bits alone, so the file type does not disturb a comparison with 0600; -1,
// for a failed stat, equals no mode.
int Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Verifies the server certificate against the trust anchor for one name.
bool VerifiesFor(const TlsFiles& f, const std::string& name, bool ip) {
  X509* ca = Load(f.trustAnchor);
  X509* leaf = Load(f.certFile);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(p, X509_PURPOSE_SSL_SERVER);
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(p, name.c_str(), 0);
  }
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  // The store took its own reference to ca, so this one is still ours to release.
  X509_free(ca);
  X509_free(leaf);
  return ok;
}

TEST(TlsSetupTest, MakesAuthorityAndCertificateForTheNames) {
  testing_support::Sandbox box;
  TlsFiles f;
  std::string err;
  ASSERT_EQ(0, EnsureServerCertificate(box.path(), {"ctrl.example.net", "10.1.2.3"}, f, err)) << err;
  EXPECT_EQ(0600, Mode(box.Path("ca.key")));
  EXPECT_EQ(0600, Mode(box.Path("server.key")));
  EXPECT_EQ(box.Path("ca.pem"), f.trustAnchor);
  struct Case {
    const char* name;
    std::string host;
    bool ip;
    bool ok;
  } cases[] = {
      {"configured name", "ctrl.example.net", false, true}, {"localhost", "localhost", false, true},
      {"loopback address", "127.0.0.1", true, true},        {"configured address", "10.1.2.3", true, true},
      {"other name", "evil.example.net", false, false},     {"other address", "127.0.0.2", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ok, VerifiesFor(f, c.host, c.ip));
  }
  X509* leaf = Load(f.certFile);
  ASSERT_NE(nullptr, leaf);
  EXPECT_EQ(NID_ecdsa_with_SHA256, X509_get_signature_nid(leaf));
  X509_free(leaf);
}

TEST(TlsSetupTest, KeepsTheAuthorityAndReissuesWhenNamesChange) {
  testing_support::Sandbox box;
  TlsFiles f;
  std::string err;
  ASSERT_EQ(0, EnsureServerCertificate(box.path(), {"a.example.net"}, f, err)) << err;
  std::string ca = ReadFile(f.trustAnchor), cert = ReadFile(f.certFile);
  ASSERT_EQ(0, EnsureServerCertificate(box.path(), {"a.example.net"}, f, err));
  EXPECT_EQ(cert, ReadFile(f.certFile));  // nothing to do
  ASSERT_EQ(0, EnsureServerCertificate(box.path(), {"b.example.net"}, f, err));
  EXPECT_EQ(ca, ReadFile(f.trustAnchor));  // clients keep their trust anchor
  EXPECT_NE(cert, ReadFile(f.certFile));
  EXPECT_TRUE(VerifiesFor(f, "b.example.net", false));
  // The names of the latest call replace the earlier ones; they do not add up.
  EXPECT_FALSE(VerifiesFor(f, "a.example.net", false));
  chmod(box.Path("server.key").c_str(), 0644);
  ASSERT_EQ(0, EnsureServerCertificate(box.path(), {"b.example.net"}, f, err));
  EXPECT_EQ(0600, Mode(box.Path("server.key")));
  // In OpenSSL's text form of alternative names a comma starts a new entry, so this single name
  // would read as two.
  EXPECT_EQ(-1, EnsureServerCertificate(box.path(), {"bad,DNS:evil"}, f, err));
}

}  // namespace
