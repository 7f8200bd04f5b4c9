/*
 * Checks the frame codec for exact bytes, round trips, size limits and refusals. HandFrame and Zip
 * assemble frames from zlib and FrameChecksum without calling EncodeFrame, so a layout mistake
 * shared by encoder and decoder would still show. DecodeFrame is expected to return the number of
 * frame bytes it used, or an error with the text emptied.
 */
#include "codec/frame.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "codec/checksum.h"
#include "model/codes.h"
#include "support/big_endian.h"

namespace {

using testing_support::BigEndianWord;

// A frame built by hand from the layout: checksum, zipLen, zlib bytes.
std::string HandFrame(const std::string& zipped) {
  // The checksum covers the zipLen word as well as the body, so both must be joined before it is
  // computed.
  std::string covered = BigEndianWord(static_cast<uint32_t>(zipped.size())) + zipped;
  return BigEndianWord(FrameChecksum(covered.data(), covered.size())) + covered;
}

std::string Zip(const std::string& text) {
  std::string out(compressBound(text.size()), '\0');
  // compress reads n as the room available and sets it to the bytes written; the resize below
  // drops the rest.
  uLongf n = out.size();
  EXPECT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(out.data()), &n,
                           reinterpret_cast<const Bytef*>(text.data()), text.size()));
  out.resize(n);
  return out;
}

TEST(FrameTest, EncodeMatchesHandBuiltLayout) {
  const std::string text = "1.8 KeepAlive\nUID: 42\nPassword: pw\n";
  std::string frame;
  ASSERT_EQ(0, EncodeFrame(text, frame));
  // Equal bytes also tie EncodeFrame to zlib's default level, since another level may produce a
  // different body.
  EXPECT_EQ(HandFrame(Zip(text)), frame);
}

TEST(FrameTest, RoundTripOfExactlyTheTextCapacity) {
  std::string text(kFrameMaxText, 'a');
  std::string frame, back;
  ASSERT_EQ(0, EncodeFrame(text, frame));
  EXPECT_EQ(static_cast<int>(frame.size()), DecodeFrame(frame.data(), frame.size(), back));
  EXPECT_EQ(text, back);
}

TEST(FrameTest, TextThatDoesNotCompressIntoTheFrameIsRefused) {
  std::string text;
  uint32_t x = 12345;
  for (int i = 0; i < 9000; ++i) {  // incompressible bytes
    x = x * 1103515245 + 12345;
    // The low bits of such a generator repeat in short cycles and would compress, so bits 16 to 23
    // are taken. 9000 such bytes do not shrink to the 8192 a body may hold.
    text.push_back(static_cast<char>(x >> 16));
  }
  std::string frame = "junk";
  EXPECT_EQ(KT_ERROR_COMPRESSION, EncodeFrame(text, frame));
  EXPECT_TRUE(frame.empty());
}

TEST(FrameTest, DecodeRefusesBadFrames) {
  const std::string good = HandFrame(Zip("1000\nUID: 7\n"));
  std::string badChecksum = good;
  badChecksum[0] ^= 0x01;
  std::string flippedBody = good;
  flippedBody[10] ^= 0x40;
  // HandFrame gives this body a correct checksum, so the refusal has to come from decompression.
  std::string notZlib = HandFrame("this is not zlib");
  // The checksum of four zero bytes is 0 and therefore correct, which leaves the zero length as
  // the only fault.
  std::string zip0 = BigEndianWord(FrameChecksum(BigEndianWord(0).data(), 4)) + BigEndianWord(0);
  std::string zip8193 = BigEndianWord(0) + BigEndianWord(8193) + std::string(8193, 'x');
  // A run of one letter compresses to very little, so the frame itself is well formed and only the
  // expanded text is one byte too long.
  std::string tooLong = HandFrame(Zip(std::string(kFrameMaxText + 1, 'b')));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header only half", good.substr(0, 5)},
      {"truncated body", good.substr(0, good.size() - 1)},
      {"wrong checksum", badChecksum},
      {"flipped body byte", flippedBody},
      {"body not zlib", notZlib},
      {"zipLen 0", zip0},
      {"zipLen 8193", zip8193},
      {"text over capacity", tooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "left";
    EXPECT_EQ(KT_ERROR_UNKNOWN_ERROR, DecodeFrame(c.bytes.data(), c.bytes.size(), text));
    EXPECT_TRUE(text.empty());
  }
}

TEST(FrameTest, HeaderLimits) {
  struct Case {
    const char* name;
    uint32_t zipLen;
    int want;
  } cases[] = {{"0", 0, KT_ERROR_UNKNOWN_ERROR},
               {"1", 1, 0},
               {"8192", 8192, 0},
               {"8193", 8193, KT_ERROR_UNKNOWN_ERROR},
               {"huge", 0xFFFFFFFFu, KT_ERROR_UNKNOWN_ERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string h = BigEndianWord(0xA1B2C3D4u) + BigEndianWord(c.zipLen);
    FrameHeader out;
    EXPECT_EQ(c.want, ParseFrameHeader(h.data(), out));
    // Both fields are expected to be filled even when the length is refused.
    EXPECT_EQ(0xA1B2C3D4u, out.checksum);
    EXPECT_EQ(c.zipLen, out.zipLen);
  }
}

TEST(FrameTest, DecodeTakesOnlyItsOwnBytes) {
  std::string frame;
  ASSERT_EQ(0, EncodeFrame("1000\n", frame));
  // The decoder gets more bytes than one frame; its return value tells a caller where the next
  // data starts.
  std::string two = frame + "trailing";
  std::string text;
  EXPECT_EQ(static_cast<int>(frame.size()), DecodeFrame(two.data(), two.size(), text));
  EXPECT_EQ("1000\n", text);
}

}  // namespace
