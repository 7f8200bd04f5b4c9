// Checksums.
//
// FrameChecksum guards every control frame, every data-router packet header and the login part:
// the exclusive-or of all bytes, exclusive-or'd with the 32-bit sum of each byte times its index.
// It is carried big-endian on both wires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/package_digest.h"

uint32_t FrameChecksum(const void* bytes, size_t n);

// The package checksum of the file at path: the file is cut into blocks of 8192 bytes (the last
// one shorter) and block k, counted from 1, adds k * FrameChecksum(block) to a 32-bit sum.
// Writes the sum as decimal text into text and returns 0; an empty file gives "0". When the file
// cannot be opened, text is left unchanged (logged) and the result is still 0.
int GetFileChecksum(const std::string& path, std::string& text);

// The package checksum of bytes handed over in order, in pieces of any size: the same sum that
// GetFileChecksum gives for a file holding those bytes, without reading the file again. Blocks
// are numbered from firstBlock + 1, so a stream may also sum the part of a file that starts at
// byte firstBlock * 8192.
class FileChecksumStream {
 public:
  explicit FileChecksumStream(uint32_t firstBlock = 0) : blocks_(firstBlock) {}
  void Add(const void* data, size_t n);
  // Bytes added so far.
  int64_t Length() const { return length_; }
  // The sum over everything added so far (a last block shorter than 8192 bytes included).
  uint32_t Sum() const;

 private:
  static constexpr size_t kBlock = 8192;
  uint32_t sum_ = 0;     // over the whole blocks
  uint32_t blocks_ = 0;  // number of the last whole block
  int64_t length_ = 0;
  size_t partialLen_ = 0;
  unsigned char partial_[kBlock] = {};
};

// The package checksum of a file that is written body first and head last, as the package writer
// writes a package: every write is handed over with its position (Wrote, or OnWrite as the
// writer's callback). The body must come in order from its first position on, and the head
// [0 .. that position) in order from 0; only the body bytes that share a block with the head are
// held in memory. Text gives the checksum when the writes covered the file that way, and false
// otherwise (the caller then sums the file itself).
class PackageChecksumBuilder {
 public:
  void Wrote(int64_t at, const void* data, size_t n);
  static void OnWrite(void* builder, int64_t at, const void* data, size_t n);
  // The checksum of the file of length bytes as decimal text. False when the writes seen do not
  // make up exactly those bytes.
  bool Text(int64_t length, std::string& text) const;
  // The package digest (codec/package_digest.h) of the same bytes, taken from the same writes.
  bool Digest(int64_t length, std::string& text) const { return digest_.Text(length, text); }

 private:
  static constexpr int64_t kBlock = 8192;
  static constexpr int64_t kMaxHead = int64_t{1} << 20;  // a package header is far smaller
  BodyFirstWrites<FileChecksumStream> writes_{
      kBlock, kMaxHead, [](int64_t firstBlock) { return FileChecksumStream(static_cast<uint32_t>(firstBlock)); }};
  PackageDigestBuilder digest_;
};
