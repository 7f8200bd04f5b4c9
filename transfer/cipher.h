// The payload cipher: applied to package bytes on their way to and from the data router.
//
// Kind (the job's encalg) 0 is the repeating-key scrambler of store/xor_scramble.h, 1 is AES-128
// in counter mode keyed from the job's enckey (Base64; its first 16 decoded bytes are the key).
// Both kinds key each byte by its absolute position p in the package: the scrambler with key
// character p mod 7, AES with byte p mod 16 of the encryption of the 128-bit big-endian block
// number p div 16 (counter block 0^96 || be32(p div 16)). So a transfer keeps one keystream
// whatever its chunk, piece and connection boundaries, and a resumed transfer continues it.
//
// The job's cipherState is built on first use from the job's fileOffset (the package position of
// the first byte handed in) and then advances by n bytes per call; it must be dropped
// (FreeCipherState) whenever the data connection closes, so that the next use rebuilds it from
// the then confirmed fileOffset. Encrypting and decrypting are the same transformation.
//
// Threads: a job's cipher state is used only by that job's worker thread; nothing here is shared.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

#include "model/job.h"

struct CipherState {
  int32_t kind = -1;              // the encalg the state was built for
  EVP_CIPHER_CTX* aes = nullptr;  // kind 1: key schedule, counter block, keystream, position
  uint64_t position = 0;          // package position of the next byte
};

// Apply the job's payload cipher to n bytes in place. Return 0, or -10 (KT_ERROR_UNKNOWN_ERROR,
// logged) when the state cannot be built: fileOffset below 0, or kind 1 without a usable key
// (empty, not Base64, fewer than 16 decoded bytes, all zero; no fallback key is ever used); the
// bytes then stay as they are and no state is kept. An unknown kind is logged once per call and
// leaves the bytes unchanged (returns 0).
int PayloadEncrypt(Job* job, void* bytes, size_t n);
int PayloadDecrypt(Job* job, void* bytes, size_t n);

// Wipes and releases the job's cipher state, if any.
void FreeCipherState(Job* job);
