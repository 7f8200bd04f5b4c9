/*
 * Computes a two-level SHA-256 digest: bytes are cut into pieces of kDigestPiece, each piece is
 * hashed, and the joined 32-byte hashes are hashed again into the scheme name, a colon and hex
 * digits. The same piece hashing serves a file read from disk and a package whose writes arrive
 * body first. The text form is also recognised here, alone or as the value of a keyed line.
 */
#include "codec/package_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/file_layer.h"

namespace {

constexpr size_t kHashSize = 32;

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

MdCtx NewSha256() {
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

// The hash of what ctx has seen, ctx left as it was.
void FinishCopy(const EVP_MD_CTX* ctx, unsigned char* out) {
  // Finalising ends a context, so a copy is finalised and the stream can go on taking bytes into
  // the open piece.
  MdCtx copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int n = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx) != 1 || EVP_DigestFinal_ex(copy.get(), out, &n) != 1) {
    std::memset(out, 0, kHashSize);
  }
}

}  // namespace

struct PackageDigestStream::Ctx {
  MdCtx md = NewSha256();
};

bool IsKnownPackageDigest(std::string_view text) {
  // The exact length is checked first, which keeps the index and substrings below in range.
  // Upper-case hex digits are refused.
  if (text.size() != kPackageDigestScheme.size() + 1 + 2 * kHashSize) return false;
  if (text.substr(0, kPackageDigestScheme.size()) != kPackageDigestScheme) return false;
  if (text[kPackageDigestScheme.size()] != ':') return false;
  for (char c : text.substr(kPackageDigestScheme.size() + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The result tells whether the line carries the key, in any letter case, not whether its value is
// usable: an unrecognised value gives true with an empty digest. On false, digest is left
// unchanged.
bool ReadPackageDigestLine(std::string_view line, std::string& digest) {
  if (line.size() < kPackageDigestKey.size() + 2) return false;
  for (size_t i = 0; i < kPackageDigestKey.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(kPackageDigestKey[i]))) {
      return false;
    }
  }
  std::string_view rest = line.substr(kPackageDigestKey.size());
  if (rest[0] != ':' || rest[1] != ' ') return false;
  rest.remove_prefix(2);
  // The newline goes first, so that the carriage return of a "\r\n" ending is then last and can go
  // too.
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  digest = IsKnownPackageDigest(rest) ? std::string(rest) : std::string();
  return true;
}

PackageDigestStream::PackageDigestStream() : piece_(std::make_unique<Ctx>()) {}
// Defaulted here, where Ctx is a complete type, as deleting it requires.
PackageDigestStream::~PackageDigestStream() = default;
PackageDigestStream::PackageDigestStream(PackageDigestStream&&) noexcept = default;
PackageDigestStream& PackageDigestStream::operator=(PackageDigestStream&&) noexcept = default;

void PackageDigestStream::Add(const void* data, size_t n) {
  const auto* b = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const size_t room = static_cast<size_t>(kDigestPiece - pieceLen_);
    const size_t take = std::min(n, room);
    if (piece_->md) EVP_DigestUpdate(piece_->md.get(), b, take);
    pieceLen_ += static_cast<int64_t>(take);
    length_ += static_cast<int64_t>(take);
    b += take;
    n -= take;
    // A piece is closed as soon as it is full, so input ending exactly on a boundary leaves
    // pieceLen_ at 0 and PieceHashes adds no hash of an empty piece.
    if (pieceLen_ == kDigestPiece) {
      unsigned char hash[kHashSize];
      unsigned int len = 0;
      if (!piece_->md || EVP_DigestFinal_ex(piece_->md.get(), hash, &len) != 1) std::memset(hash, 0, kHashSize);
      hashes_.insert(hashes_.end(), hash, hash + kHashSize);
      piece_->md = NewSha256();
      pieceLen_ = 0;
    }
  }
}

std::vector<unsigned char> PackageDigestStream::PieceHashes() const {
  std::vector<unsigned char> out = hashes_;
  if (pieceLen_ > 0) {
    unsigned char hash[kHashSize];
    if (piece_->md) {
      FinishCopy(piece_->md.get(), hash);
    } else {
      std::memset(hash, 0, kHashSize);
    }
    out.insert(out.end(), hash, hash + kHashSize);
  }
  return out;
}

std::string PackageDigestStream::Text() const {
  return PackageDigestText(PieceHashes());
}

std::string PackageDigestText(const std::vector<unsigned char>& pieceHashes) {
  unsigned char hash[kHashSize];
  unsigned int len = 0;
  if (EVP_Digest(pieceHashes.data(), pieceHashes.size(), hash, &len, EVP_sha256(), nullptr) != 1) return "";
  std::string text(kPackageDigestScheme);
  text += ':';
  for (unsigned char c : hash) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    text += hex;
  }
  return text;
}

bool FilePackageDigest(const std::string& path, std::string& text) {
  KTFile in(KTFopen(path, "rb"));
  if (!in) return false;
  PackageDigestStream stream;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const size_t got = KTFread(buffer.data(), 1, buffer.size(), in.get());
    if (got > 0) stream.Add(buffer.data(), got);
    if (got < buffer.size()) {
      // A short read means either end of file or an error; only the end may yield a digest, and
      // text stays unchanged otherwise.
      if (ferror(in.get())) return false;
      break;
    }
  }
  text = stream.Text();
  return true;
}

bool PackageDigestBuilder::Text(int64_t length, std::string& text) const {
  PackageDigestStream head;
  if (!writes_.Whole(length, head)) return false;
  std::vector<unsigned char> hashes = head.PieceHashes();
  const std::vector<unsigned char> tail = writes_.Tail().PieceHashes();
  // The tail starts on a piece boundary, so the head's hashes followed by the tail's are those of
  // the file read in order. With a body starting at byte 100, the head stream hashes the first
  // piece and the tail the rest; a file ending within that piece has no tail hashes.
  hashes.insert(hashes.end(), tail.begin(), tail.end());
  text = PackageDigestText(hashes);
  return !text.empty();
}
