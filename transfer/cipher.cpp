#include "transfer/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include "log/log.h"
#include "model/codes.h"
#include "store/xor_scramble.h"

namespace {

constexpr size_t kAesKeySize = 16;
constexpr size_t kAesBlockSize = 16;
// Holds the decoded form of any key text of the job's capacity (EVP_DecodeBlock writes three
// bytes per four characters, padding included).
constexpr size_t kKeyAreaSize = 3 * ((kEncKeyCap + 3) / 4);

// Decodes the job's Base64 key text and keeps its first 16 bytes. Returns false when the text is
// empty, too long, not Base64, shorter than 16 bytes once decoded, or decodes to an all-zero key.
bool DecodePayloadKey(const std::string& text, std::array<unsigned char, kAesKeySize>* key) {
  if (text.empty() || text.size() > kEncKeyCap) return false;
  std::array<unsigned char, kKeyAreaSize> area{};
  const int decoded = EVP_DecodeBlock(area.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  size_t padding = 0;
  size_t end = text.find_last_not_of(" \t\r\n");
  while (end != std::string::npos && end > 0 && text[end] == '=' && padding < 2) {
    ++padding;
    --end;
  }
  bool usable = decoded >= 0 && static_cast<size_t>(decoded) >= padding + kAesKeySize;
  if (usable) {
    unsigned char any = 0;
    for (size_t i = 0; i < kAesKeySize; ++i) {
      (*key)[i] = area[i];
      any |= area[i];
    }
    usable = any != 0;
  }
  OPENSSL_cleanse(area.data(), area.size());
  return usable;
}

// Builds the AES-128-CTR context whose next keystream byte is the one of package position offset.
EVP_CIPHER_CTX* NewAesContext(const std::array<unsigned char, kAesKeySize>& key, uint32_t offset) {
  std::array<unsigned char, kAesBlockSize> counter{};
  const uint32_t block = static_cast<uint32_t>(offset / kAesBlockSize);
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
  // Inside a block: step over the keystream bytes of the block that lie before offset.
  const int skip = static_cast<int>(offset % kAesBlockSize);
  if (skip != 0) {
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

void ReleaseCipherState(CipherState* state) {
  if (state == nullptr) return;
  EVP_CIPHER_CTX_free(state->aes);  // clears the key schedule and keystream before freeing
  OPENSSL_cleanse(state, sizeof(*state));
  delete state;
}

// Creates the job's cipher state for its kind at its fileOffset. Returns 0 or -10 (logged).
int CreateCipherState(Job* job) {
  const int32_t offset = job->fileOffset.load();
  if (offset < 0) {
    Log(40, "cipher: no package position for job [%s] (offset %d)\n", job->jobId.c_str(), offset);
    return KT_ERROR_UNKNOWN_ERROR;
  }
  CipherStatePtr state(new CipherState(), CipherStateDeleter{&ReleaseCipherState});
  state->kind = job->encalg;
  state->position = static_cast<uint64_t>(offset);
  if (job->encalg == 1) {
    std::array<unsigned char, kAesKeySize> key{};
    const bool usable = DecodePayloadKey(job->enckey, &key);
    if (usable) state->aes = NewAesContext(key, static_cast<uint32_t>(offset));
    OPENSSL_cleanse(key.data(), key.size());
    if (!usable) {
      Log(40, "cipher: unusable payload key for job [%s]\n", job->jobId.c_str());
      return KT_ERROR_UNKNOWN_ERROR;
    }
    if (state->aes == nullptr) {
      Log(40, "cipher: can't set up AES-128-CTR for job [%s]\n", job->jobId.c_str());
      return KT_ERROR_UNKNOWN_ERROR;
    }
    if (offset % kAesBlockSize != 0) {
      Log(20, "cipher: set up inside block %d at offset %d\n", offset / 16, offset);
    }
  }
  job->cipherState = std::move(state);
  return 0;
}

int ApplyPayloadCipher(Job* job, void* bytes, size_t n) {
  if (job->encalg != 0 && job->encalg != 1) {
    Log(40, "Unknown Encryption Type: %d\n", job->encalg);
    return 0;
  }
  if (job->cipherState && job->cipherState->kind != job->encalg) FreeCipherState(job);
  if (!job->cipherState) {
    const int rc = CreateCipherState(job);
    if (rc != 0) return rc;
  }
  CipherState* state = job->cipherState.get();
  if (state->kind == 0) {
    XorScrambleAt(bytes, n, state->position);
    state->position += n;
    return 0;
  }
  auto* b = static_cast<unsigned char*>(bytes);
  size_t done = 0;
  while (done < n) {
    const int piece = static_cast<int>(std::min<size_t>(n - done, INT_MAX / 2));
    int outLen = 0;
    if (EVP_EncryptUpdate(state->aes, b + done, &outLen, b + done, piece) != 1 || outLen != piece) {
      Log(40, "cipher: AES-128-CTR failed for job [%s]\n", job->jobId.c_str());
      FreeCipherState(job);
      return KT_ERROR_UNKNOWN_ERROR;
    }
    done += static_cast<size_t>(piece);
  }
  state->position += n;
  return 0;
}

}  // namespace

int PayloadEncrypt(Job* job, void* bytes, size_t n) {
  return ApplyPayloadCipher(job, bytes, n);
}

int PayloadDecrypt(Job* job, void* bytes, size_t n) {
  return ApplyPayloadCipher(job, bytes, n);
}

void FreeCipherState(Job* job) {
  job->cipherState.reset();
}
