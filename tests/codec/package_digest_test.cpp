// The package digest: known answers, the definition (SHA-256 over the SHA-256 of each 1 MiB
// piece) for files of every shape however they are handed over, and the body-first order of the
// package writer.
#include "codec/package_digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

// The definition, written out plainly.
std::string Reference(const std::string& bytes) {
  // Raw 32-byte digests are joined here, not their hex text. A file of 3 * kDigestPiece + 5 bytes
  // gives four digests, so the outer hash covers 128 bytes; an empty file gives none, and the
  // outer hash is taken over nothing.
  std::string hashes;
  for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(kDigestPiece)) {
    const std::string piece = bytes.substr(at, static_cast<size_t>(kDigestPiece));
    unsigned char h[32];
    unsigned int n = 0;
    EVP_Digest(piece.data(), piece.size(), h, &n, EVP_sha256(), nullptr);
    hashes.append(reinterpret_cast<char*>(h), 32);
  }
  unsigned char h[32];
  unsigned int n = 0;
  EVP_Digest(hashes.data(), hashes.size(), h, &n, EVP_sha256(), nullptr);
  std::string text = "sha256-1m:";
  for (unsigned char c : h) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    text += hex;
  }
  return text;
}

// A xorshift generator, so a seed yields the same bytes on every run and a failure repeats. The
// low bit is forced on because a zero state would stay zero; the cost is that seeds 4 and 5 give
// the same bytes.
std::string Noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed | 1u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

TEST(PackageDigest, KnownAnswers) {
  PackageDigestStream empty;
  EXPECT_EQ(empty.Text(), "sha256-1m:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  PackageDigestStream abc;
  abc.Add("abc", 3);
  // Even a single short piece is hashed twice, so this is not the plain SHA-256 of "abc".
  EXPECT_EQ(abc.Text(), "sha256-1m:4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
}

TEST(PackageDigest, AnyShapeAndAnySplitGiveTheDefinition) {
  const int64_t p = kDigestPiece;
  // The sizes sit around the piece boundary: p must give one digest and no extra one for an empty
  // rest, p + 1 gives two.
  for (int64_t size : {int64_t{0}, int64_t{1}, p - 1, p, p + 1, 3 * p + 5}) {
    SCOPED_TRACE(size);
    const std::string bytes = Noise(static_cast<size_t>(size), static_cast<uint32_t>(size) + 3);
    const std::string expected = Reference(bytes);
    // 65536 divides a piece evenly, while 7919 does not, so some Add calls straddle a boundary and
    // must be split between two pieces.
    for (size_t step : {size_t{1} << 20, size_t{7919}, size_t{65536}}) {
      PackageDigestStream s;
      for (size_t at = 0; at < bytes.size(); at += step) s.Add(bytes.data() + at, std::min(step, bytes.size() - at));
      EXPECT_EQ(s.Text(), expected) << step;
      EXPECT_EQ(s.Length(), size);
    }
    testing_support::Sandbox box;
    testing_support::WriteFile(box.Path("f"), bytes);
    std::string text;
    ASSERT_TRUE(FilePackageDigest(box.Path("f"), text));
    EXPECT_EQ(text, expected);
  }
  std::string text = "unchanged";
  EXPECT_FALSE(FilePackageDigest("/nonexistent/file", text));
  EXPECT_EQ(text, "unchanged");
}

// The package writer writes the body in order, then the header from position 0.
TEST(PackageDigest, BodyFirstHeadLastGivesTheDigestOfTheFile) {
  // With the 300-byte head in front, a body of kDigestPiece - 100 ends 200 bytes into the second
  // piece, so the boundary falls inside the body.
  for (int64_t bodyLen : {int64_t{0}, int64_t{10}, kDigestPiece - 100, 2 * kDigestPiece + 17}) {
    SCOPED_TRACE(bodyLen);
    const std::string head = Noise(300, 5);
    const std::string body = Noise(static_cast<size_t>(bodyLen), 9);
    PackageDigestBuilder b;
    for (size_t at = 0; at < body.size(); at += 40000) {
      b.Wrote(static_cast<int64_t>(head.size() + at), body.data() + at, std::min<size_t>(40000, body.size() - at));
    }
    // The loop above writes nothing for an empty body, so a zero-length write at 300 takes the
    // body's place before the head.
    if (body.empty()) b.Wrote(static_cast<int64_t>(head.size()), "", 0);
    b.Wrote(0, head.data(), 100);
    b.Wrote(100, head.data() + 100, 200);
    std::string text;
    ASSERT_TRUE(b.Text(static_cast<int64_t>(head.size() + body.size()), text));
    EXPECT_EQ(text, Reference(head + body));
    EXPECT_FALSE(b.Text(static_cast<int64_t>(head.size() + body.size()) + 1, text));
  }
  // Out of that order: no text (the caller reads the file instead).
  PackageDigestBuilder gap;
  gap.Wrote(300, "body", 4);
  // The first write ends at 304, so bytes 304 to 309 are never seen. 315 is the end of this write,
  // which leaves the gap as the reason for the refusal, not the length.
  gap.Wrote(310, "later", 5);
  gap.Wrote(0, std::string(300, 'h').data(), 300);
  std::string text;
  EXPECT_FALSE(gap.Text(315, text));
}

TEST(PackageDigest, OnlyTheKnownSchemeIsChecked) {
  // 64 digits spell the 32 bytes of a SHA-256. The refusals below each change one thing: piece
  // size, digit count, letter case, separator.
  const std::string hex(64, 'a');
  EXPECT_TRUE(IsKnownPackageDigest("sha256-1m:" + hex));
  EXPECT_FALSE(IsKnownPackageDigest("sha256-4m:" + hex));
  EXPECT_FALSE(IsKnownPackageDigest("sha256-1m:" + std::string(63, 'a')));
  EXPECT_FALSE(IsKnownPackageDigest("sha256-1m:" + std::string(64, 'A')));
  EXPECT_FALSE(IsKnownPackageDigest("sha256-1m;" + hex));
  EXPECT_FALSE(IsKnownPackageDigest(""));
}

}  // namespace
