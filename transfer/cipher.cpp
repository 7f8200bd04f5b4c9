/*
 * Encrypts or decrypts package bytes in place, keyed by their position in the package. The first
 * call for a job builds its state from fileOffset, and later calls continue from the state's own
 * position until FreeCipherState drops it. Callers must therefore hand in bytes in package order,
 * or drop the state when they jump.
 */
#include "transfer/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>

#include "codec/payload_keystream.h"
#include "log/log.h"
#include "model/codes.h"
#include "store/xor_scramble.h"

namespace {

constexpr size_t kAesBlockSize = 16;

// Also serves a state whose aes is still null (kind 0 or a failed setup), as EVP_CIPHER_CTX_free
// accepts null.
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
  // Owned with its deleter from here on, so each error return below releases it; the job receives
  // only a finished state.
  CipherStatePtr state(new CipherState(), CipherStateDeleter{&ReleaseCipherState});
  state->kind = job->encalg;
  state->position = static_cast<uint64_t>(offset);
  if (job->encalg == 1) {
    std::array<unsigned char, kPayloadKeySize> key{};
    const bool usable = DecodePayloadKey(job->enckey, &key);
    if (usable) state->aes = NewPayloadAesContext(key, static_cast<uint64_t>(offset));
    // Wiped before either check, so no return leaves the decoded key on the stack.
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
  // A state of the other kind can't continue; its replacement starts at the job's current
  // fileOffset.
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
    // EVP takes its length as an int, so a larger buffer goes through in several pieces.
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

// Both kinds XOR a keystream onto the bytes, so applying it again at the same position restores
// them.
int PayloadDecrypt(Job* job, void* bytes, size_t n) {
  return ApplyPayloadCipher(job, bytes, n);
}

void FreeCipherState(Job* job) {
  job->cipherState.reset();
}
