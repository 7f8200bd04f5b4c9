/*
 * Checks the Base64 encoder and decoder in two ways: against fixed texts, and against
 * ReferenceEncode and ReferenceDecode, which work out the same rules one character at a time. The
 * flags choose whether lines break after 76 characters and whether = fills the last group.
 * Base64Encode and Base64Decode take the capacity through the length argument and give the size of
 * the result back through it, returning 1 when done and 0 when they refuse.
 */
#include "store/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The pointer leads into s itself, so it is good only while s lives unchanged.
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
  const std::string bytes57(57, 'a');
  // 57 bytes are 19 groups of three and give 19 * 4 = 76 characters, one full line. The text comes
  // from the encoder under test, so it proves nothing about its own letters; the hand-made lines
  // further down do that.
  const std::string line76 = Base64EncodeText(bytes57, kBase64NoLineBreaks);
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
    // The length is an upper bound, not the exact size: 57 bytes with line breaks give 76
    // characters against a bound of 80.
    EXPECT_LE(c.out.size(), Base64EncodedLength(c.in.size(), c.flags));
  }
  EXPECT_EQ(line76.size(), 76u);
}

TEST(Base64Test, EncodedLengthFollowsItsFormula) {
  EXPECT_EQ(Base64EncodedLength(0, kBase64NoLineBreaks), 0u);
  EXPECT_EQ(Base64EncodedLength(0, 0), 2u);
  EXPECT_EQ(Base64EncodedLength(4, kBase64NoLineBreaks), 8u);
  // With line breaks the bound adds two bytes for each full line and two more: 76 characters hold
  // one full line, hence 4, although no break is written.
  EXPECT_EQ(Base64EncodedLength(57, 0), 76u + 4u);
  EXPECT_EQ(Base64EncodedLength(58, 0), 80u + 4u);
}

TEST(Base64Test, EncoderRefusesSmallCapacityAndMissingArguments) {
  const std::string in = "foobar";
  char out[16];
  // Six bytes need eight characters, so this capacity of 7 is one short.
  size_t length = Base64EncodedLength(in.size(), kBase64NoLineBreaks) - 1;
  EXPECT_EQ(Base64Encode(Bytes(in), in.size(), out, &length, kBase64NoLineBreaks), 0);
  // Restores ample room, so that the refusal of the null input cannot stem from the capacity.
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
  // One byte less than the text decodes to: the refusal still reports 6, the capacity with which
  // the same call then succeeds.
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
  for (int flags : {0, kBase64NoLineBreaks, kBase64NoPadding, kBase64NoPadding | kBase64NoLineBreaks}) {
    SCOPED_TRACE(flags);
    std::string encoded = Base64EncodeText(all, flags);
    // 256 bytes give 344 characters, or 342 without padding: either way more than four lines of
    // 76, so a break must appear unless the flag forbids it.
    EXPECT_EQ(encoded.find('\n') != std::string::npos, (flags & kBase64NoLineBreaks) == 0);
    std::string decoded;
    // The limit equals the decoded size exactly, so line breaks and padding must not count towards
    // it.
    ASSERT_EQ(Base64DecodeText(encoded, 256, &decoded), 1);
    EXPECT_EQ(decoded, all);
  }
}

// The coders' rules restated one character at a time, independent of the library underneath:
// the bytes they must give for every input.
std::string ReferenceEncode(const std::string& in, int flags) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string chars;
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t group = 0;
    // Bytes past the end count as zero, so that group holds 24 bits even for a short last group.
    for (size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) {
      // n bytes need n + 1 characters. For "f", group is 0x660000: its top two sixes of bits are
      // 25 and 32, giving "Zg", and the other two places become = or nothing.
      if (k <= n) {
        chars.push_back(kAlphabet[(group >> (18 - 6 * k)) & 63]);
      } else if (!(flags & kBase64NoPadding)) {
        chars.push_back('=');
      }
    }
  }
  if (flags & kBase64NoLineBreaks) return chars;
  std::string out;
  for (size_t i = 0; i < chars.size(); ++i) {
    // The break goes before the first character of a following line, so a text of exactly 76
    // characters ends without one.
    if (i > 0 && i % 76 == 0) out += "\r\n";
    out.push_back(chars[i]);
  }
  return out;
}

// Padding is not in the alphabet, so = is skipped like junk and does not end the text: characters
// after it still count.
std::string ReferenceDecode(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t chars = 0;
  uint32_t group = 0;
  auto flush = [&] {
    // Moves a short group up to the top of its 24 bits. "Zg" has 12 bits, is shifted by 12 and
    // gives 6 * 2 / 8 = 1 byte; a lone character gives 6 / 8 = 0 bytes and is dropped.
    group <<= 6 * (4 - chars);
    for (size_t k = 0; k < 6 * chars / 8; ++k) out.push_back(static_cast<char>(group >> (16 - 8 * k)));
    group = 0;
    chars = 0;
  };
  for (char c : in) {
    const size_t v = kAlphabet.find(c);
    if (c == '\0' || v == std::string::npos) continue;
    group = group << 6 | static_cast<uint32_t>(v);
    if (++chars == 4) flush();
  }
  // Unpadded or cut text leaves up to three characters that no full group has flushed.
  if (chars > 0) flush();
  return out;
}

TEST(Base64Test, HandMadeLinesOfSeventySixCharacters) {
  std::string line;  // 57 bytes "aaa" give 19 groups "YWFh": one full line
  for (int i = 0; i < 19; ++i) line += "YWFh";
  const std::string bytes57(57, 'a');
  EXPECT_EQ(Base64EncodeText(bytes57, 0), line);
  EXPECT_EQ(Base64EncodeText(bytes57 + bytes57, 0), line + "\r\n" + line);
  EXPECT_EQ(Base64EncodeText(bytes57 + bytes57 + "f", 0), line + "\r\n" + line + "\r\nZg==");
  EXPECT_EQ(Base64EncodeText(bytes57 + "f", kBase64NoPadding), line + "\r\nZg");
  EXPECT_EQ(Base64EncodeText(bytes57 + bytes57, kBase64NoLineBreaks), line + line);
}

TEST(Base64Test, GivesTheSameBytesAsTheRulesForEveryLength) {
  std::string in;
  // A fixed start value gives the same bytes in every run, so a failing length can be repeated.
  uint32_t x = 12345;
  for (size_t length = 0; length <= 400; ++length) {
    for (int flags : {0, kBase64NoLineBreaks, kBase64NoPadding, kBase64NoPadding | kBase64NoLineBreaks}) {
      SCOPED_TRACE(std::to_string(length) + " bytes, flags " + std::to_string(flags));
      const std::string encoded = Base64EncodeText(in, flags);
      ASSERT_EQ(encoded, ReferenceEncode(in, flags));
      ASSERT_LE(encoded.size(), Base64EncodedLength(in.size(), flags));
      // Decoding skips what is not in the alphabet: text with junk between the characters too.
      std::string noisy;
      // Puts junk before characters 3, 10, 17 and so on, so it falls at changing places within the
      // groups of four.
      for (size_t i = 0; i < encoded.size(); ++i) noisy += (i % 7 == 3 ? "\t=*" : "") + std::string(1, encoded[i]);
      // The third text is cut just past the middle and may end inside a group or a line break; for
      // an empty encoding it is empty too.
      for (const std::string& text : {encoded, noisy, encoded.substr(0, encoded.size() / 2 + 1)}) {
        std::string decoded;
        ASSERT_EQ(Base64DecodeText(text, 1u << 20, &decoded), 1);
        ASSERT_EQ(decoded, ReferenceDecode(text));
      }
    }
    // The byte is taken from bits 16 to 23, because the lowest bits of such a generator repeat
    // after a few steps.
    x = x * 1103515245u + 12345u;
    in.push_back(static_cast<char>(x >> 16));
  }
}

TEST(Base64Test, LongTextsDecodeAcrossTheCoderChunks) {
  std::string in;
  // i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern, so a misplaced block
  // would show.
  for (int i = 0; i < 20000; ++i) in.push_back(static_cast<char>(i * 7 + i / 251));
  const std::string encoded = Base64EncodeText(in, 0);
  std::string decoded;
  ASSERT_EQ(Base64DecodeText(encoded, in.size(), &decoded), 1);
  EXPECT_EQ(decoded, in);
  EXPECT_EQ(decoded, ReferenceDecode(encoded));
}

}  // namespace
