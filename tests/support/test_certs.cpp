/*
 * Builds a test CA in memory, signs server certificates from it and keeps only PEM text.
 * GetTestCerts runs Make once per process; Make creates the CA first because its key and
 * certificate sign three of the five server identities, and MakeCert fills in and signs each
 * certificate. Apart from keys and serial numbers, each identity a client must refuse differs from
 * the good one in one respect, so a failing test points at one check. A failed Check ends the
 * whole process.
 */
#include "support/test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace testing_support {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok) {
  if (!ok) std::abort();  // test set-up cannot go on without its certificates
}

Key NewKey() {
  Key k(EVP_EC_gen("P-256"));
  Check(k != nullptr);
  return k;
}

// OpenSSL parses value as it would in its configuration files. The context names issuer and
// subject because some values are computed from them: "hash" is taken from the subject's public
// key, so that key must be set before this call.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr);
  Check(X509_add_ext(cert, ext, -1) == 1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuerKey under issuer (itself when issuer is null).
Cert MakeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
              const char* altNames, long notBeforeSecs, long notAfterSecs, long serial) {
  Cert cert(X509_new());
  Check(cert != nullptr);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  Check(X509_set_version(cert.get(), 2) == 1);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeSecs);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterSecs);
  Check(X509_set_pubkey(cert.get(), key) == 1);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Cargolane Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  // With no issuer the certificate names itself, so its own subject must be complete before the
  // issuer name is copied from it.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1);
  if (isCa) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (altNames != nullptr) AddExt(cert.get(), signer, NID_subject_alt_name, altNames);
  // Signing comes last, since the signature covers the fields and extensions set above.
  Check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0);
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, cert) == 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, which BIO_free releases, so the text is copied out
  // first.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

constexpr long kDay = 24 * 3600;
constexpr const char* kLocalNames = "DNS:localhost,IP:127.0.0.1";

TestCerts Make() {
  TestCerts out;
  Key caKey = NewKey();
  Cert ca = MakeCert(caKey.get(), "Cargolane Test CA", nullptr, nullptr, true, nullptr, -kDay, 30 * kDay, 1);
  out.caPem = CertPem(ca.get());

  auto leaf = [&](const char* cn, const char* alt, long from, long to, long serial, X509* issuer,
                  EVP_PKEY* issuerKey) {
    Key key = NewKey();
    Cert cert = MakeCert(key.get(), cn, issuer, issuerKey, false, alt, from, to, serial);
    return TestIdentity{CertPem(cert.get()), KeyPem(key.get())};
  };
  out.good = leaf("localhost", kLocalNames, -kDay, 30 * kDay, 2, ca.get(), caKey.get());
  // The validity runs from 259200 s to 86400 s before now; a full day of margin keeps it expired
  // even when two clocks differ a little.
  out.expired = leaf("localhost", kLocalNames, -3 * kDay, -kDay, 3, ca.get(), caKey.get());
  out.otherHost = leaf("other.invalid", "DNS:other.invalid", -kDay, 30 * kDay, 4, ca.get(), caKey.get());
  out.selfSigned = leaf("localhost", kLocalNames, -kDay, 30 * kDay, 5, nullptr, nullptr);

  Key otherCaKey = NewKey();
  Cert otherCa =
      MakeCert(otherCaKey.get(), "Unknown Test CA", nullptr, nullptr, true, nullptr, -kDay, 30 * kDay, 6);
  out.unknownCa = leaf("localhost", kLocalNames, -kDay, 30 * kDay, 7, otherCa.get(), otherCaKey.get());
  return out;
}

}  // namespace

const TestCerts& GetTestCerts() {
  static std::once_flag once;
  static TestCerts certs;
  std::call_once(once, [] { certs = Make(); });
  return certs;
}

}  // namespace testing_support
