/*
 * Creates and renews a small private PKI on disk: a self-signed authority and a server certificate
 * signed by it. EnsureServerCertificate first turns the host names into a subject alternative name
 * list, then loads or makes the authority, and finally decides whether the stored server
 * certificate still fits. The order matters, because the authority's key both checks the old
 * certificate and signs a new one. Files are replaced by rename, so a reader sees either the old
 * or the new content of each.
 */
#include "server/process/tls_setup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "log/log.h"

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A missing file reads as an empty string, which never equals the wanted name list, since that
// list at least holds localhost.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a file through a temporary name with the given mode, then renames it into place.
bool WriteFileAtomic(const std::string& path, const std::string& bytes, mode_t mode) {
  // The temporary file lies in the same directory because rename replaces a file in one step only
  // within a file system.
  std::string tmp = path + ".tmp";
  // A leftover from an interrupted run would make O_EXCL fail.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    // write may take only part of the bytes; the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  // The umask can narrow the mode given to open, so it is set again here. The data is synced
  // before the rename, so that the final name does not come to stand for content not yet on disk.
  bool ok = fchmod(fd, mode) == 0 && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio != nullptr && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* p = nullptr;
    // p points into the BIO's own memory, so the bytes are copied before BIO_free.
    long n = BIO_get_mem_data(bio, &p);
    out.assign(p, n);
  }
  BIO_free(bio);
  return out;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio != nullptr && PEM_write_bio_X509(bio, cert) == 1) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    out.assign(p, n);
  }
  BIO_free(bio);
  return out;
}

// Null means either that the file cannot be opened or that it holds no readable key;
// EnsureServerCertificate makes a new one in both cases.
KeyPtr LoadKey(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  KeyPtr k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  return k;
}

CertPtr LoadCert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  CertPtr c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  fclose(f);
  return c;
}

// Adds one extension written in OpenSSL's configuration syntax. The context supplies the
// certificates from which values such as "hash" and "keyid:always" are computed, so the subject's
// public key must be set beforehand. X509_add_ext stores a copy, hence the free here.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for subject key, signed by signKey; issuer null makes it self-signed.
CertPtr MakeCert(EVP_PKEY* key, const std::string& commonName, EVP_PKEY* signKey, X509* issuer, long days,
                 bool isCa, const std::string& san) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clearing the top bit keeps the serial below 2^127, so its DER form fits in 16 bytes without a
  // leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  ok = ok && X509_set_version(cert.get(), 2) == 1;
  // Validity starts an hour in the past, so a client whose clock runs slightly behind does not
  // reject a fresh certificate.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600L) != nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("Cargolane"), -1, -1, 0) == 1;
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1;
  // The issuer name is copied, so for a self-signed certificate the subject must already be
  // complete.
  ok = ok && X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1;
  ok = ok && X509_set_pubkey(cert.get(), key) == 1;
  X509* iss = issuer ? issuer : cert.get();
  if (isCa) {
    // pathlen:0 lets the authority sign server certificates but no further authorities.
    ok = ok && AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    ok = ok && AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExt(cert.get(), iss, NID_subject_alt_name, san);
  }
  ok = ok && AddExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  // Copies the issuer's key identifier, so that verifiers can match the certificate to its
  // authority; a self-signed one goes without.
  if (issuer != nullptr) ok = ok && AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers all the fields above; X509_sign returns the
  // signature's length, or 0 on failure.
  ok = ok && X509_sign(cert.get(), signKey, EVP_sha256()) > 0;
  return ok ? std::move(cert) : nullptr;
}

bool IsIpv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Only host-name characters may reach the extension text.
bool IsHostName(const std::string& s) {
  // 253 characters is the longest DNS name in text form. Commas and colons fail below, so a name
  // cannot add entries of its own to the list, and IPv6 literals are refused.
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '*';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Can be called on every start: files that still fit are kept, and out is filled only on success.
int EnsureServerCertificate(const std::string& dir, const std::vector<std::string>& names, TlsFiles& out,
                            std::string& err) {
  const std::string caKeyPath = dir + "/ca.key", caPath = dir + "/ca.pem";
  const std::string keyPath = dir + "/server.key", certPath = dir + "/server.pem";
  const std::string namesPath = dir + "/server.names";

  std::vector<std::string> all;
  for (const std::string& n : names) {
    if (!IsHostName(n)) {
      err = "bad host name for the certificate: " + n;
      return -1;
    }
    all.push_back(n);
  }
  // Appended after the configured names, so all.front() is the first configured name, or localhost
  // when there is none.
  all.push_back("localhost");
  all.push_back("127.0.0.1");
  std::string san, nameList;
  std::set<std::string> seen;
  for (const std::string& n : all) {
    if (!seen.insert(n).second) continue;
    san += std::string(san.empty() ? "" : ",") + (IsIpv4(n) ? "IP:" : "DNS:") + n;
    nameList += n + "\n";
  }

  KeyPtr caKey = LoadKey(caKeyPath);
  CertPtr caCert = LoadCert(caPath);
  // The key and certificate are useful only as a pair; if either cannot be loaded, both are made
  // again, and clients then need the new ca.pem.
  if (!caKey || !caCert) {
    caKey.reset(EVP_EC_gen("P-256"));
    if (!caKey) {
      err = "cannot make the authority's key";
      return -1;
    }
    caCert = MakeCert(caKey.get(), "Cargolane private authority", caKey.get(), nullptr, 3650, true, "");
    if (!caCert || !WriteFileAtomic(caKeyPath, KeyPem(caKey.get()), 0600) ||
        !WriteFileAtomic(caPath, CertPem(caCert.get()), 0644)) {
      err = "cannot write the authority's files in " + dir;
      return -1;
    }
    unlink(certPath.c_str());  // a new authority needs a new server certificate
    Log(30, "made a private certificate authority [%s]\n", caPath.c_str());
  }

  bool reissue = !FileExists(keyPath) || !FileExists(certPath) || ReadText(namesPath) != nameList;
  if (!reissue) {
    CertPtr cur = LoadCert(certPath);
    KeyPtr curKey = LoadKey(keyPath);
    time_t soon = time(nullptr) + 30 * 24 * 3600;
    // X509_cmp_time gives -1 for an end at or before soon and 0 for a time it cannot parse, so <=
    // 0 renews in both cases. The remaining checks catch a key from another pair and a certificate
    // signed by a different authority.
    reissue = !cur || !curKey || X509_cmp_time(X509_get0_notAfter(cur.get()), &soon) <= 0 ||
              X509_check_private_key(cur.get(), curKey.get()) != 1 ||
              X509_verify(cur.get(), caKey.get()) != 1;
  }
  if (reissue) {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
      err = "cannot make the server key";
      return -1;
    }
    // With 397 days of validity and renewal in the last 30, a certificate with unchanged names
    // serves for about 367 days.
    CertPtr cert = MakeCert(key.get(), all.front(), caKey.get(), caCert.get(), 397, false, san);
    // The name list is written last. If a run stops after the key, the old certificate no longer
    // matches it; if it stops after the certificate, changed names still differ from the stored
    // list. Either way the next call issues again.
    if (!cert || !WriteFileAtomic(keyPath, KeyPem(key.get()), 0600) ||
        !WriteFileAtomic(certPath, CertPem(cert.get()) + CertPem(caCert.get()), 0644) ||
        !WriteFileAtomic(namesPath, nameList, 0644)) {
      err = "cannot write the server certificate in " + dir;
      return -1;
    }
    Log(30, "made a server certificate for [%s]\n", san.c_str());
  }
  // Keys stay private even when an operator loosened them.
  chmod(caKeyPath.c_str(), 0600);
  // Runs on every successful call, including those that reuse the existing files.
  chmod(keyPath.c_str(), 0600);
  out.certFile = certPath;
  out.keyFile = keyPath;
  out.trustAnchor = caPath;
  return 0;
}
