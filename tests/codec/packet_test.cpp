/*
 * Pins the bytes of data packets and login parts, both of which start with a big-endian checksum
 * word. A packet has twelve header bytes (checksum, offset, size) and then the raw payload; a
 * login part has eight (checksum, zipLen) and then a zlib body. The tests compare built bytes with
 * values worked out by hand or with zlib's own result, pass them to the decoders, and then require
 * damaged copies to be refused.
 */
#include "codec/packet.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "codec/checksum.h"
#include "model/codes.h"

namespace {

// Skips the first word, where the checksum itself is stored. part must hold at least 4 bytes, or
// the length would wrap.
uint32_t FrameChecksumOfTail(const std::string& part) {
  return FrameChecksum(part.data() + 4, part.size() - 4);
}

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would give c >> 4 a negative index into kDigits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(PacketHeader, HandMadeBytes) {
  struct Case {
    const char* name;
    int32_t offset;
    std::string payload;
    std::string hex;  // the whole packet
  };
  // Resume question: words FF FF FF FF 00 00 00 00, checksum 1530 = 0x5fa.
  // Payload "abc" at offset 256: words 00 00 01 00 00 00 00 03 then 61 62 63;
  // xor = 01^03^61^62^63 = 0x62, sum = 1*2 + 3*7 + 0x61*8 + 0x62*9 + 0x63*10 = 0xa6f -> 0xa0d.
  std::vector<Case> cases = {
      {"resume question", -1, "", "000005faffffffff00000000"},
      {"empty at zero", 0, "", "000000000000000000000000"},
      {"payload abc at 256", 256, "abc", "00000a0d0000010000000003616263"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Offset -1 marks the question without payload, which has its own builder; "empty at zero"
    // still goes through MakePacket, with size 0.
    std::string packet =
        c.offset == -1 ? MakeBarePacket(-1, 0) : MakePacket(c.offset, c.payload.data(), c.payload.size());
    EXPECT_EQ(Hex(packet), c.hex);
    PacketHeader h;
    DecodePacketHeader(packet.data(), h);
    // The offset word must be read as signed, so that FF FF FF FF comes back as -1.
    EXPECT_EQ(h.offset, c.offset);
    EXPECT_EQ(h.size, static_cast<int32_t>(c.payload.size()));
    EXPECT_EQ(h.checksum, PacketChecksum(c.offset, h.size, c.payload.data(), c.payload.size()));
    EXPECT_TRUE(PacketChecksumMatches(packet.data(), c.payload.size()));
  }
}

TEST(PacketHeader, AnyFlippedByteBreaksTheChecksum) {
  std::string payload(100, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
  std::string packet = MakePacket(76032, payload.data(), payload.size());
  for (size_t i = 0; i < packet.size(); ++i) {
    SCOPED_TRACE(i);
    std::string bad = packet;
    // Bytes 0 to 3 are the stored checksum and the others are what it is computed from, so the
    // loop upsets each side in turn.
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    EXPECT_FALSE(PacketChecksumMatches(bad.data(), payload.size()));
  }
}

TEST(PacketHeader, SealInPlaceMatchesMakePacket) {
  // The header area starts as 'x' too, so the comparison fails if SealPacket leaves any of its
  // twelve bytes unwritten.
  std::string area(kPacketHeaderSize + 8192, 'x');
  SealPacket(area.data(), 8192, 8192, 8192);
  std::string payload(8192, 'x');
  EXPECT_EQ(area, MakePacket(8192, payload.data(), payload.size()));
  EXPECT_EQ(GetBE32(area.data() + 8), 8192u);
}

TEST(PacketHeader, BigEndianWords) {
  unsigned char b[4];
  PutBE32(b, 0x01020304u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[3], 4);
  // Read in the opposite byte order these bytes would give 65536.
  const unsigned char w[4] = {0, 0, 1, 0};
  EXPECT_EQ(GetBE32(w), 256u);
}

TEST(LoginPart, RoundTripAndLayout) {
  std::string text = "jobId: 123456789012345678\nsenderAcct: a@b.example/PC\nuIndex: -1\n";
  std::string part;
  ASSERT_EQ(BuildLoginPart(text, part), 0);
  ASSERT_GT(part.size(), kLoginHeaderSize);
  // zipLen counts the body alone, without the eight header bytes.
  EXPECT_EQ(GetBE32(part.data() + 4), part.size() - 8);
  // The body is zlib's one-shot compress of the text.
  std::vector<unsigned char> expanded(1000);
  // len goes in as the buffer's room and comes back as the length of the text.
  uLongf len = expanded.size();
  ASSERT_EQ(
      uncompress(expanded.data(), &len, reinterpret_cast<const Bytef*>(part.data() + 8), part.size() - 8),
      Z_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(expanded.data()), len), text);
  std::string back;
  // With a tail present, the returned size must still be that of the part alone.
  std::string withTail = part + "tail";
  EXPECT_EQ(DecodeLoginPart(withTail.data(), withTail.size(), back), static_cast<int>(part.size()));
  EXPECT_EQ(back, text);
}

TEST(LoginPart, TooLargeToCompress) {
  // Random-looking text does not compress into 1016 bytes.
  std::string text;
  uint32_t v = 12345;
  for (int i = 0; i < 3000; ++i) {
    v = v * 1103515245u + 12345u;
    // The 90 characters from '!' to 'z' carry about 6.5 bits each, so 3000 of them need over 2400
    // bytes.
    text += static_cast<char>('!' + (v >> 16) % 90);
  }
  std::string part = "stale";
  EXPECT_EQ(BuildLoginPart(text, part), KT_ERROR_COMPRESSION);
  EXPECT_TRUE(part.empty());
}

TEST(LoginPart, BadInputIsRefused) {
  std::string good;
  ASSERT_EQ(BuildLoginPart("jobId: 1\n", good), 0);
  // Only the length word changes; the stored checksum stays that of the good part.
  auto withZipLen = [&](uint32_t zipLen) {
    std::string p = good;
    PutBE32(p.data() + 4, zipLen);
    return p;
  };
  auto flipped = [&](size_t at) {
    std::string p = good;
    p[at] = static_cast<char>(p[at] ^ 1);
    return p;
  };
  // A body that is not zlib data but carries a correct checksum.
  std::string notZlib(8 + 5, 'z');
  // The length has to be in place before the checksum is taken, because the checksum covers it.
  PutBE32(notZlib.data() + 4, 5);
  PutBE32(notZlib.data(), FrameChecksumOfTail(notZlib));
  // A text that expands past the reader's limit.
  std::string huge(kLoginTextMax + 1, 'a');
  std::string hugePart;
  // Equal letters compress far below the body limit, so building succeeds and the refusal is left
  // to the decoder's limit on expanded text.
  ASSERT_EQ(BuildLoginPart(huge, hugePart), 0);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"header only", good.substr(0, 8)},
      {"truncated body", good.substr(0, good.size() - 1)},
      {"zipLen 0", withZipLen(0)},
      {"zipLen 1017", withZipLen(1017)},
      {"wrong checksum", flipped(0)},
      {"flipped body byte", flipped(good.size() - 1)},
      {"not zlib", notZlib},
      {"text over 8192", hugePart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "stale";
    EXPECT_EQ(DecodeLoginPart(c.bytes.data(), c.bytes.size(), text), KT_ERROR_UNKNOWN_ERROR);
    EXPECT_TRUE(text.empty());
  }
  LoginPartHeader h;
  // 1016 is accepted although neither the checksum nor the body fits it: this call judges the
  // length word alone.
  EXPECT_EQ(ParseLoginPartHeader(withZipLen(1016).data(), h), 0);
  EXPECT_EQ(h.zipLen, 1016u);
  EXPECT_EQ(ParseLoginPartHeader(withZipLen(1017).data(), h), KT_ERROR_UNKNOWN_ERROR);
}

}  // namespace
