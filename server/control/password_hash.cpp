/*
 * Turns passwords into self-describing scrypt strings, checks passwords against them, and spares
 * repeat logins the scrypt cost. Hashing and checking share one derivation helper, and the same
 * range test guards the costs whether they come from a caller or from a stored string. The cache
 * tries a keyed MAC of the account and password first and falls back to full verification on a
 * miss, remembering successes only. Its mutex covers the table and the slow-path counter but is
 * released while scrypt runs, so one slow login does not hold up the others.
 */
#include "server/control/password_hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "server/storage/storage.h"

namespace {

constexpr size_t kSaltLen = 16;
constexpr size_t kKeyLen = 32;

// For n >= 2, n & (n - 1) is zero only for a power of two: 16384 passes, 16385 leaves 16384 and
// fails.
bool ParamsInRange(uint64_t n, uint32_t r, uint32_t p) {
  return n >= 2 && n <= (1u << 20) && (n & (n - 1)) == 0 && r >= 1 && r <= 16 && p >= 1 && p <= 16;
}

std::string Base64(const unsigned char* bytes, size_t n) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 16 salt bytes need 24
  // characters plus one, 32 key bytes 44 plus one. The resize then drops it.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
  out.resize(len);
  return out;
}

// Decodes Base64 of exactly want bytes.
bool Unbase64(const std::string& text, size_t want, std::vector<unsigned char>& out) {
  if (text.size() != 4 * ((want + 2) / 3)) return false;
  std::vector<unsigned char> buf(text.size());
  int len = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so 24 characters give 18 for a 16-byte
  // salt and the surplus is cut off below. Malformed text gives -1 and fails here too.
  if (len < static_cast<int>(want)) return false;
  buf.resize(want);
  if (Base64(buf.data(), want) != text) return false;  // canonical form only
  out = std::move(buf);
  return true;
}

std::atomic<uint64_t> gScryptRuns{0};

int Scrypt(const std::string& password, const unsigned char* salt, size_t saltLen, uint64_t n, uint32_t r,
           uint32_t p, unsigned char* out, size_t outLen) {
  // Counted before any OpenSSL call, so attempts that fail are included.
  gScryptRuns.fetch_add(1, std::memory_order_relaxed);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (kdf == nullptr) return -1;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can go at once.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return -1;
  // OpenSSL refuses a derivation that needs more than maxmem, so the limit grows with the costs:
  // N=16384, r=8, p=1 gives 16 MiB plus 16 MiB of headroom.
  uint64_t maxmem = 128ull * n * r * p + (16u << 20);
  // The array points at the arguments and at maxmem instead of copying them, so they must stay
  // alive until the derive call returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt), saltLen),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  int ok = EVP_KDF_derive(ctx, out, outLen, params);
  EVP_KDF_CTX_free(ctx);
  return ok == 1 ? 0 : -1;
}

// Splits "scrypt$N$r$p$salt$key".
bool ParseStored(const std::string& stored, uint64_t& n, uint32_t& r, uint32_t& p,
                 std::vector<unsigned char>& salt, std::vector<unsigned char>& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Six fields are valid; stopping at a seventh is enough to reject a longer text without
  // splitting all of it.
  while (parts.size() < 7) {
    size_t d = stored.find('$', start);
    parts.push_back(stored.substr(start, d == std::string::npos ? std::string::npos : d - start));
    if (d == std::string::npos) break;
    start = d + 1;
  }
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  auto number = [](const std::string& s, uint64_t& v) {
    // Eight digits at most keep the value below 2^32, so neither strtoull nor the later casts to
    // uint32_t can overflow.
    if (s.empty() || s.size() > 8) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    v = std::strtoull(s.c_str(), nullptr, 10);
    return true;
  };
  uint64_t rv = 0, pv = 0;
  if (!number(parts[1], n) || !number(parts[2], rv) || !number(parts[3], pv)) return false;
  if (!ParamsInRange(n, static_cast<uint32_t>(rv), static_cast<uint32_t>(pv)) || rv > 16 || pv > 16) {
    return false;
  }
  r = static_cast<uint32_t>(rv);
  p = static_cast<uint32_t>(pv);
  return Unbase64(parts[4], kSaltLen, salt) && Unbase64(parts[5], kKeyLen, key);
}

}  // namespace

int PasswordHash(const std::string& password, uint64_t n, uint32_t r, uint32_t p, std::string& out) {
  out.clear();
  if (!ParamsInRange(n, r, p)) {
    Log(40, "PasswordHash: parameters out of range [%llu %u %u]\n", static_cast<unsigned long long>(n), r, p);
    return -1;
  }
  unsigned char salt[kSaltLen];
  unsigned char key[kKeyLen];
  // The salt is drawn first; if that fails, scrypt is not run and out stays empty.
  if (RAND_bytes(salt, sizeof salt) != 1 ||
      Scrypt(password, salt, sizeof salt, n, r, p, key, sizeof key) != 0) {
    Log(40, "PasswordHash: scrypt failed\n");
    return -1;
  }
  out = "scrypt$" + std::to_string(n) + "$" + std::to_string(r) + "$" + std::to_string(p) + "$" +
        Base64(salt, sizeof salt) + "$" + Base64(key, sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  return 0;
}

// Uses the costs written in stored, not current settings. A failed derivation answers false, just
// like a wrong password.
bool PasswordVerify(const std::string& password, const std::string& stored) {
  uint64_t n = 0;
  uint32_t r = 0, p = 0;
  std::vector<unsigned char> salt, key;
  if (!ParseStored(stored, n, r, p, salt, key)) return false;
  unsigned char got[kKeyLen];
  if (Scrypt(password, salt.data(), salt.size(), n, r, p, got, sizeof got) != 0) return false;
  bool same = CRYPTO_memcmp(got, key.data(), kKeyLen) == 0;
  OPENSSL_cleanse(got, sizeof got);
  return same;
}

PasswordCache::PasswordCache(int ttlSeconds, size_t maxEntries) : ttl_(ttlSeconds), maxEntries_(maxEntries) {
  if (RAND_bytes(key_, sizeof key_) != 1) {
    // Without a random key the cache must never hit: a zero TTL turns it off.
    ttl_ = 0;
  }
}

PasswordCache::~PasswordCache() {
  OPENSSL_cleanse(key_, sizeof key_);
}

void PasswordCache::Mac(int64_t uid, const std::string& password, unsigned char out[32]) const {
  // HMAC over the uid in decimal, a zero byte, then the password.
  std::string msg = std::to_string(uid);
  // Decimal digits never contain a zero byte, so it marks where the uid ends: uid 1 with "23" and
  // uid 12 with "3" give different messages.
  msg.push_back('\0');
  msg += password;
  unsigned int len = 32;
  HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out,
       &len);
  OPENSSL_cleanse(msg.data(), msg.size());
}

PasswordCache::Entry* PasswordCache::Hit(int64_t uid, const unsigned char mac[32], int64_t now) {
  if (ttl_ <= 0) return nullptr;
  auto it = entries_.find(uid);
  // The life slides: with a TTL of 300, an entry of time 1000 hits at 1299, which moves its end to
  // 1599, but misses at 1300. An entry dated after now, as when the clock was set back, is a miss
  // as well.
  if (it == entries_.end() || now - it->second.time >= ttl_ || now < it->second.time ||
      CRYPTO_memcmp(it->second.mac, mac, 32) != 0) {
    return nullptr;
  }
  it->second.time = now;
  return &it->second;
}

bool PasswordCache::Verify(int64_t uid, const std::string& password, const std::string& stored, int64_t now) {
  unsigned char mac[32];
  Mac(uid, password, mac);
  const std::string digest = StoredHashDigest(stored);
  {
    std::lock_guard<std::mutex> lock(mu_);
    Entry* e = Hit(uid, mac, now);
    // A matching MAC is not enough: the entry must also have been made against this same stored
    // hash.
    if (e != nullptr && digest.size() == sizeof e->digest &&
        CRYPTO_memcmp(e->digest, digest.data(), sizeof e->digest) == 0) {
      return true;
    }
  }
  bool ok = PasswordVerify(password, stored);
  std::lock_guard<std::mutex> lock(mu_);
  // Failed checks count too, even when stored does not parse and scrypt never ran, so this can
  // differ from ScryptRuns.
  ++slow_;
  if (!ok || ttl_ <= 0 || digest.size() != sizeof(Entry::digest)) return ok;
  // An account already present is overwritten in place and needs no room. Otherwise expired
  // entries go first.
  if (entries_.size() >= maxEntries_ && entries_.find(uid) == entries_.end()) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now - it->second.time >= ttl_ ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() >= maxEntries_) {
      // Still full of fresh entries: the older half goes (those clients pay scrypt once more).
      std::vector<int64_t> times;
      times.reserve(entries_.size());
      for (const auto& [id, entry] : entries_) times.push_back(entry.time);
      auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
      std::nth_element(times.begin(), mid, times.end());
      // The median time is the cut, and entries equal to it stay: times 10, 20, 30, 40 give 30, so
      // 10 and 20 go.
      const int64_t cut = *mid;
      for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.time < cut ? entries_.erase(it) : std::next(it);
      }
      // Many equal times can leave nothing below the cut: 10, 10, 10, 20 gives 10 and removes
      // none. Emptying the table then keeps the size bound.
      if (entries_.size() >= maxEntries_) entries_.clear();
    }
  }
  Entry& e = entries_[uid];
  std::memcpy(e.mac, mac, sizeof mac);
  std::memcpy(e.digest, digest.data(), sizeof e.digest);
  e.time = now;
  return true;
}

// Needs no stored hash and never runs scrypt; on a miss hashDigest is left empty.
bool PasswordCache::Recall(int64_t uid, const std::string& password, int64_t now, std::string& hashDigest) {
  hashDigest.clear();
  unsigned char mac[32];
  Mac(uid, password, mac);
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = Hit(uid, mac, now);
  if (e == nullptr) return false;
  hashDigest.assign(reinterpret_cast<const char*>(e->digest), sizeof e->digest);
  return true;
}

// A Verify still in scrypt may add the account again afterwards, but with the digest of the hash
// it was given, so a changed stored hash still misses.
void PasswordCache::Forget(int64_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(uid);
}

uint64_t PasswordCache::SlowVerifications() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slow_;
}

uint64_t ScryptRuns() {
  // Relaxed order is enough because the count stands alone and publishes no other data.
  return gScryptRuns.load(std::memory_order_relaxed);
}
