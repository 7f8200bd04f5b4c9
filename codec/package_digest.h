// The package digest: a SHA-256 hash list over the package file, which no one on the data path
// can forge the way the 32-bit package checksum can be made to match again.
//
// Form: the file is cut into pieces of kDigestPiece bytes (the last one shorter; an empty file has
// none); each piece's SHA-256 is taken, and the digest is the SHA-256 of those 32-byte values one
// after the other. Its text is kPackageDigestScheme, a colon and the 64 lower-case hex digits, for
// example "sha256-1m:" followed by e3b0c442... for an empty file (the SHA-256 of nothing).
// A hash list rather than one SHA-256 over the file because the package writer writes the body
// first and the header last: every piece that lies wholly in the body is hashed as it is written,
// and only the first piece, which holds the header, waits for it (no second pass over the file).
//
// The sender computes it while it packs and names it to the service with a "PackageDigest" line
// of SendFile; the service hands it to the receivers in a "PackageDigest" line of each KeepAlive
// job block; a receiver that has it checks it while it downloads. Parties that do not know the
// line skip it, and without it the package checksum alone decides, as it always did.
//
// Threads: the classes are plain values; one per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/body_first_writes.h"

constexpr int64_t kDigestPiece = int64_t{1} << 20;
constexpr std::string_view kPackageDigestScheme = "sha256-1m";

// The key of the SendFile and KeepAlive lines that carry a digest.
constexpr std::string_view kPackageDigestKey = "PackageDigest";

// When line is "PackageDigest: VALUE" (the key without regard to letter case, the value up to an
// optional line feed), returns true and sets digest to VALUE when it is a known digest
// (IsKnownPackageDigest), else to "" (a digest this program cannot check counts as none);
// otherwise returns false and leaves digest alone.
bool ReadPackageDigestLine(std::string_view line, std::string& digest);

// True when text is a digest of the scheme this program computes ("sha256-1m:" and 64 lower-case
// hex digits); a digest of another scheme, or a malformed one, is not checked against.
bool IsKnownPackageDigest(std::string_view text);

// The digest of bytes handed over in file order, in pieces of any size.
class PackageDigestStream {
 public:
  PackageDigestStream();
  ~PackageDigestStream();
  PackageDigestStream(PackageDigestStream&&) noexcept;
  PackageDigestStream& operator=(PackageDigestStream&&) noexcept;
  PackageDigestStream(const PackageDigestStream&) = delete;
  PackageDigestStream& operator=(const PackageDigestStream&) = delete;

  void Add(const void* data, size_t n);
  int64_t Length() const { return length_; }
  // The 32-byte hashes of the pieces so far, the last short piece included.
  std::vector<unsigned char> PieceHashes() const;
  // The digest text of everything added so far.
  std::string Text() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> piece_;  // the SHA-256 of the piece being filled
  int64_t pieceLen_ = 0;
  int64_t length_ = 0;
  std::vector<unsigned char> hashes_;  // of the whole pieces
};

// The digest text of the piece hashes one after the other.
std::string PackageDigestText(const std::vector<unsigned char>& pieceHashes);

// The digest of the file at path, read once; false when it cannot be read.
bool FilePackageDigest(const std::string& path, std::string& text);

// The digest of a package that is written body first and head last (the package writer's
// order): the body must come in order from its first position on, the head [0 .. that position)
// in order from 0. The bytes of the first pieces, up to the first piece boundary at or after the
// body's start, are held; everything after is hashed as it comes.
class PackageDigestBuilder {
 public:
  void Wrote(int64_t at, const void* data, size_t n) { writes_.Wrote(at, data, n); }
  // The digest text of the file of length bytes; false when the writes seen do not make up
  // exactly those bytes.
  bool Text(int64_t length, std::string& text) const;

 private:
  static constexpr int64_t kMaxHead = int64_t{4} << 20;  // a package header is far smaller
  BodyFirstWrites<PackageDigestStream> writes_{kDigestPiece, kMaxHead,
                                               [](int64_t) { return PackageDigestStream(); }};
};
