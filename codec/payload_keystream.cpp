/*
 * Turns a job's Base64 key text into an AES-128 counter-mode keystream that can begin at any byte
 * of a package. PayloadKeystream::Start decodes the key, sets up a context at the wanted position
 * and wipes its own key copy. Apply then runs buffers through that context, which advances with
 * them, so successive calls must cover successive package bytes; a jump needs a new Start.
 */
#include "codec/payload_keystream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "model/job.h"

namespace {

constexpr size_t kAesBlockSize = 16;
// Holds the decoded form of any key text of the job's capacity (EVP_DecodeBlock writes three
// bytes per four characters, padding included).
constexpr size_t kKeyAreaSize = 3 * ((kEncKeyCap + 3) / 4);

}  // namespace

bool DecodePayloadKey(const std::string& text, std::array<unsigned char, kPayloadKeySize>* key) {
  if (text.empty() || text.size() > kEncKeyCap) return false;
  std::array<unsigned char, kKeyAreaSize> area{};
  const int decoded = EVP_DecodeBlock(area.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding characters as decoded zero bytes, so they are taken off here.
  // 24 characters ending in "==" decode to 18 bytes, of which 16 are real: 18 >= 2 + 16 just
  // passes.
  size_t padding = 0;
  size_t end = text.find_last_not_of(" \t\r\n");
  while (end != std::string::npos && end > 0 && text[end] == '=' && padding < 2) {
    ++padding;
    --end;
  }
  bool usable = decoded >= 0 && static_cast<size_t>(decoded) >= padding + kPayloadKeySize;
  if (usable) {
    unsigned char any = 0;
    for (size_t i = 0; i < kPayloadKeySize; ++i) {
      (*key)[i] = area[i];
      any |= area[i];
    }
    usable = any != 0;
  }
  OPENSSL_cleanse(area.data(), area.size());
  return usable;
}

EVP_CIPHER_CTX* NewPayloadAesContext(const std::array<unsigned char, kPayloadKeySize>& key, uint64_t position) {
  std::array<unsigned char, kAesBlockSize> counter{};
  // Position 40 gives block 2, stored big-endian in the last four counter bytes, and a skip of 8
  // bytes.
  const uint32_t block = static_cast<uint32_t>(position / kAesBlockSize);
  counter[12] = static_cast<unsigned char>(block >> 24);
  counter[13] = static_cast<unsigned char>(block >> 16);
  counter[14] = static_cast<unsigned char>(block >> 8);
  counter[15] = static_cast<unsigned char>(block);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_EncryptInit_ex2(ctx, EVP_aes_128_ctr(), key.data(), counter.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  // Inside a block: step over the keystream bytes of the block that lie before position.
  const int skip = static_cast<int>(position % kAesBlockSize);
  if (skip != 0) {
    // Encrypting throwaway bytes moves the context forward inside the block; their output is
    // keystream, hence the wipe.
    std::array<unsigned char, kAesBlockSize> discard{};
    int outLen = 0;
    const int ok = EVP_EncryptUpdate(ctx, discard.data(), &outLen, discard.data(), skip);
    OPENSSL_cleanse(discard.data(), discard.size());
    if (ok != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return nullptr;
    }
  }
  return ctx;
}

void PayloadKeystream::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const {
  EVP_CIPHER_CTX_free(ctx);  // clears the key schedule and keystream before freeing
}

PayloadKeystream::PayloadKeystream() = default;
PayloadKeystream::~PayloadKeystream() = default;

bool PayloadKeystream::Start(const std::string& keyBase64, int64_t position) {
  // Dropping the old context first makes Apply refuse after a failed Start, instead of continuing
  // an earlier keystream.
  ctx_.reset();
  if (position < 0) return false;
  std::array<unsigned char, kPayloadKeySize> key{};
  const bool usable = DecodePayloadKey(keyBase64, &key);
  if (usable) ctx_.reset(NewPayloadAesContext(key, static_cast<uint64_t>(position)));
  OPENSSL_cleanse(key.data(), key.size());
  return ctx_ != nullptr;
}

bool PayloadKeystream::Apply(unsigned char* bytes, size_t n) {
  if (!ctx_) return false;
  size_t done = 0;
  while (done < n) {
    // OpenSSL takes the length as an int, so larger buffers go in pieces; after a failure, earlier
    // pieces stay transformed.
    const int piece = static_cast<int>(std::min<size_t>(n - done, INT_MAX / 2));
    int outLen = 0;
    if (EVP_EncryptUpdate(ctx_.get(), bytes + done, &outLen, bytes + done, piece) != 1 || outLen != piece) {
      return false;
    }
    done += static_cast<size_t>(piece);
  }
  return true;
}
