// Password hashes for the account store and a cache that keeps repeated verifications cheap.
//
// Stored form: "scrypt$<N>$<r>$<p>$<salt>$<key>" with salt (16 random bytes) and key (32 bytes)
// in Base64. The parameters travel with each hash, so hashes made with other costs stay valid.
// The clear password is never stored or logged.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// Hashes password with scrypt (N, r, p) and a fresh random salt. Returns 0, or -1 when OpenSSL
// fails or the parameters are out of range (N a power of two from 2 to 2^20, r and p from 1 to
// 16).
int PasswordHash(const std::string& password, uint64_t n, uint32_t r, uint32_t p, std::string& out);

// True when password matches stored (a PasswordHash form); compares in constant time. A stored
// text that does not parse, or names parameters out of range, never matches.
bool PasswordVerify(const std::string& password, const std::string& stored);

// How many scrypt computations this process has run (hashes made and verifications), for tests
// and figures.
uint64_t ScryptRuns();

// Remembers, per account, an HMAC-SHA256 (under a random key made when the cache is built) of a
// password that scrypt verified, and a digest of the stored hash it matched
// (StoredHashDigest). Only those are held: neither the password nor a fast unkeyed hash of it. An
// entry lasts ttlSeconds after its last use (each hit renews it), so a client that keeps alive
// within the active window never pays scrypt again; a changed stored hash (a new password, a
// disable) makes it miss. Thread-safe.
class PasswordCache {
 public:
  explicit PasswordCache(int ttlSeconds, size_t maxEntries = 1000000);
  ~PasswordCache();
  PasswordCache(const PasswordCache&) = delete;
  PasswordCache& operator=(const PasswordCache&) = delete;

  // PasswordVerify with the cache in front of it. now is seconds since the epoch.
  bool Verify(int64_t uid, const std::string& password, const std::string& stored, int64_t now);
  // Whether password is the one scrypt verified for uid last, within the entry's life (renewed);
  // hashDigest then receives the StoredHashDigest of the stored hash it matched, which the caller
  // checks against the store before it trusts the answer.
  bool Recall(int64_t uid, const std::string& password, int64_t now, std::string& hashDigest);
  // Forgets the account (after a password change, or when the store holds another hash).
  void Forget(int64_t uid);
  // How many scrypt verifications ran (for tests and figures).
  uint64_t SlowVerifications() const;

 private:
  struct Entry {
    unsigned char mac[32];
    unsigned char digest[32];
    int64_t time;
  };
  void Mac(int64_t uid, const std::string& password, unsigned char out[32]) const;
  // The entry of uid whose MAC is mac, fresh at now (renewed), or nullptr. mu_ held.
  Entry* Hit(int64_t uid, const unsigned char mac[32], int64_t now);

  int ttl_;
  size_t maxEntries_;
  unsigned char key_[32];
  mutable std::mutex mu_;
  std::unordered_map<int64_t, Entry> entries_;
  uint64_t slow_ = 0;
};
