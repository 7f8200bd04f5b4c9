/*
 * Pins down the Base64 encoder, its length bound and the decoder against fixed texts, then sends
 * all 256 byte values through both directions. The raw functions take a length pointer that holds
 * the capacity on entry and the size of the result on return, while the text variants work on
 * strings. Much of the checking concerns that contract: when a buffer is refused, and what the
 * length holds afterwards.
 */
#include "store/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The pointer refers to the string's own storage, so it is valid only while that string lives
// unchanged.
const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct EncodeCase {
  const char* name;
  std::string in;
  int flags;
  std::string out;
};

TEST(Base64Test, EncodesKnownTexts) {
  // 57 bytes are 19 groups of three and give 19 * 4 = 76 characters, exactly one full line.
  const std::string bytes57(57, 'a');
  const std::string line76 = Base64EncodeText(bytes57, kBase64NoLineBreaks);
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which are the last two
  // characters of the alphabet: "+/+/".
  const std::vector<EncodeCase> cases = {
      {"empty", "", kBase64NoLineBreaks, ""},
      {"one byte", "f", kBase64NoLineBreaks, "Zg=="},
      {"two bytes", "fo", kBase64NoLineBreaks, "Zm8="},
      {"three bytes", "foo", kBase64NoLineBreaks, "Zm9v"},
      {"four bytes", "foob", kBase64NoLineBreaks, "Zm9vYg=="},
      {"five bytes", "fooba", kBase64NoLineBreaks, "Zm9vYmE="},
      {"six bytes", "foobar", kBase64NoLineBreaks, "Zm9vYmFy"},
      {"no padding, one byte", "f", kBase64NoLineBreaks | kBase64NoPadding, "Zg"},
      {"no padding, two bytes", "fo", kBase64NoLineBreaks | kBase64NoPadding, "Zm8"},
      {"high bytes use + and /", "\xfb\xff\xbf", kBase64NoLineBreaks, "+/+/"},
      {"exactly one line is not broken", bytes57, 0, line76},
      {"line 77 starts after CR LF", bytes57 + "abc", 0, line76 + "\r\nYWJj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64EncodeText(c.in, c.flags), c.out);
    EXPECT_LE(c.out.size(), Base64EncodedLength(c.in.size(), c.flags));
  }
  EXPECT_EQ(line76.size(), 76u);
}

// The expected values fit four characters for each started group of three bytes and, with line
// breaks on, two more for each full 76 characters plus a final two. For 57 bytes that is 76 + 2 +
// 2, although the encoder writes no break after a single full line.
TEST(Base64Test, EncodedLengthFollowsItsFormula) {
  EXPECT_EQ(Base64EncodedLength(0, kBase64NoLineBreaks), 0u);
  EXPECT_EQ(Base64EncodedLength(0, 0), 2u);
  EXPECT_EQ(Base64EncodedLength(4, kBase64NoLineBreaks), 8u);
  EXPECT_EQ(Base64EncodedLength(57, 0), 76u + 4u);
  EXPECT_EQ(Base64EncodedLength(58, 0), 80u + 4u);
}

TEST(Base64Test, EncoderRefusesSmallCapacityAndMissingArguments) {
  const std::string in = "foobar";
  char out[16];
  size_t length = Base64EncodedLength(in.size(), kBase64NoLineBreaks) - 1;
  EXPECT_EQ(Base64Encode(Bytes(in), in.size(), out, &length, kBase64NoLineBreaks), 0);
  // Restores ample room, so the next call is refused for its null input and not for the capacity
  // of 7 used above.
  length = sizeof out;
  EXPECT_EQ(Base64Encode(nullptr, in.size(), out, &length, kBase64NoLineBreaks), 0);
  EXPECT_EQ(Base64Encode(Bytes(in), in.size(), nullptr, &length, kBase64NoLineBreaks), 0);
  EXPECT_EQ(Base64Encode(Bytes(in), in.size(), out, nullptr, kBase64NoLineBreaks), 0);
  // The bound with line breaks is larger than one line needs: 8 + 2 fits in 10 exactly.
  length = 10;
  ASSERT_EQ(Base64Encode(Bytes(in), in.size(), out, &length, 0), 1);
  EXPECT_EQ(std::string(out, length), "Zm9vYmFy");
}

struct DecodeCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(Base64Test, DecoderSkipsBytesOutsideTheAlphabet) {
  // In "Zm9vY" the last character carries six bits, too few for a byte, so it is dropped without
  // an error. The junk case reduces to "Zm9vYmE=".
  const std::vector<DecodeCase> cases = {
      {"padded", "Zm9vYg==", "foob"},
      {"unpadded", "Zm9vYg", "foob"},
      {"CR LF inside", "Zm9v\r\nYmFy", "foobar"},
      {"blanks and junk", " Zm#9v*Ym\tE=", "fooba"},
      {"lone last character gives no byte", "Zm9vY", "foo"},
      {"only padding", "====", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char out[32];
    size_t length = sizeof out;
    ASSERT_EQ(Base64Decode(c.in.data(), c.in.size(), out, &length), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.out);
  }
}

TEST(Base64Test, DecoderReportsFullLengthWhenOutputDoesNotFit) {
  const std::string in = "Zm9vYmFy";
  unsigned char out[8] = {};
  // One byte short of "foobar": the call fails but stores 6, the size a caller needs for a second
  // try.
  size_t length = 5;
  EXPECT_EQ(Base64Decode(in.data(), in.size(), out, &length), 0);
  EXPECT_EQ(length, 6u);
  length = 6;
  EXPECT_EQ(Base64Decode(in.data(), in.size(), out, &length), 1);
  EXPECT_EQ(Base64Decode(nullptr, 3, out, &length), 0);
  std::string text;
  EXPECT_EQ(Base64DecodeText(in, 5, &text), 0);
  EXPECT_EQ(Base64DecodeText(in, 6, &text), 1);
  EXPECT_EQ(text, "foobar");
}

TEST(Base64Test, RoundTripsEveryByteValueWithLineBreaks) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 256 bytes are 85 groups of three and one byte over, so the encoded text spans several lines
  // and its tail needs padding unless the flag drops it.
  for (int flags : {0, kBase64NoLineBreaks, kBase64NoPadding, kBase64NoPadding | kBase64NoLineBreaks}) {
    SCOPED_TRACE(flags);
    std::string encoded = Base64EncodeText(all, flags);
    EXPECT_EQ(encoded.find('\n') != std::string::npos, (flags & kBase64NoLineBreaks) == 0);
    std::string decoded;
    ASSERT_EQ(Base64DecodeText(encoded, 256, &decoded), 1);
    EXPECT_EQ(decoded, all);
  }
}

}  // namespace
