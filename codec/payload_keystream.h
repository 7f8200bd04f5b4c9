// AES-128 in counter mode as the payload cipher uses it: keyed from a job's Base64 enckey (its
// first 16 decoded bytes), each byte of package position p enciphered with byte p mod 16 of the
// encryption of the counter block 0^96 || be32(p div 16). The engine's job cipher and the web
// page's router reader both build on this one keystream.
//
// Threads: a keystream belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/types.h>

constexpr size_t kPayloadKeySize = 16;

// Decodes the Base64 key text and keeps its first 16 bytes. Returns false when the text is empty,
// longer than kEncKeyCap, not Base64, shorter than 16 bytes once decoded, or decodes to an
// all-zero key (no fallback key is ever used).
bool DecodePayloadKey(const std::string& text, std::array<unsigned char, kPayloadKeySize>* key);

// The AES-128-CTR context whose next keystream byte is the one of package position `position`
// (below 2^36: the block number is 32 bits), or nullptr. The caller frees it
// (EVP_CIPHER_CTX_free).
EVP_CIPHER_CTX* NewPayloadAesContext(const std::array<unsigned char, kPayloadKeySize>& key, uint64_t position);

// The keystream from a package position on.
class PayloadKeystream {
 public:
  PayloadKeystream();
  ~PayloadKeystream();
  PayloadKeystream(const PayloadKeystream&) = delete;
  PayloadKeystream& operator=(const PayloadKeystream&) = delete;
  // Returns false when the key is not usable (see DecodePayloadKey) or position is below 0.
  bool Start(const std::string& keyBase64, int64_t position);
  // Enciphers or deciphers n bytes in place (the same transformation). False before a
  // successful Start or when OpenSSL fails.
  bool Apply(unsigned char* bytes, size_t n);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};
