// Password hashes for the account store and a cache that keeps repeated verifications cheap.
//
// Stored form: "scrypt$<N>$<r>$<p>$<salt>$<key>" with salt (16 random bytes) and key (32 bytes)
// in Base64. The parameters travel with each hash, so hashes made with other costs stay valid.
// The clear password is never stored or logged.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Hashes password with scrypt (N, r, p) and a fresh random salt. Returns 0, or -1 when OpenSSL
// fails or the parameters are out of range (N a power of two from 2 to 2^20, r and p from 1 to
// 16).
int PasswordHash(const std::string& password, uint64_t n, uint32_t r, uint32_t p, std::string& out);

// True when password matches stored (a PasswordHash form); compares in constant time. A stored
// text that does not parse, or names parameters out of range, never matches.
bool PasswordVerify(const std::string& password, const std::string& stored);

// Remembers, per account, an HMAC-SHA256 (under a random key made when the cache is built) of a
// password that scrypt verified recently together with the stored hash it matched. Only that
// keyed digest is held: neither the password nor a fast unkeyed hash of it. A changed stored hash
// (a new password) makes old entries miss. Thread-safe.
class PasswordCache {
 public:
  explicit PasswordCache(int ttlSeconds, size_t maxEntries = 100000);
  ~PasswordCache();
  PasswordCache(const PasswordCache&) = delete;
  PasswordCache& operator=(const PasswordCache&) = delete;

  // PasswordVerify with the cache in front of it. now is seconds since the epoch.
  bool Verify(int64_t uid, const std::string& password, const std::string& stored, int64_t now);
  // Forgets the account (after a password change).
  void Forget(int64_t uid);
  // How many scrypt verifications ran (for tests and figures).
  uint64_t SlowVerifications() const;

 private:
  struct Entry {
    unsigned char mac[32];
    int64_t time;
  };
  void Mac(const std::string& password, const std::string& stored, unsigned char out[32]) const;

  int ttl_;
  size_t maxEntries_;
  unsigned char key_[32];
  mutable std::mutex mu_;
  std::map<int64_t, Entry> entries_;
  uint64_t slow_ = 0;
};
