/*
 * Builds and reads the binary units of the data connection: fixed headers with an optional
 * payload, and a compressed text block. The packet builders lay the payload down first and then
 * call SealPacket, which writes the header around it. Readers decode the header words first and
 * check the sum once the payload is in the same buffer. No function here logs; failures show only
 * in the return value and an emptied output string.
 */
#include "codec/packet.h"

#include <cstring>

#include <zlib.h>

#include "codec/checksum.h"
#include "model/codes.h"

// Seals a scratch packet and reads its first word back, so the result is the same as what
// SealPacket writes. size and payloadLen are independent: size is just a header word, while
// payloadLen decides how many bytes are summed.
uint32_t PacketChecksum(int32_t offset, int32_t size, const void* payload, size_t payloadLen) {
  std::string packet(kPacketHeaderSize + payloadLen, '\0');
  if (payloadLen > 0) std::memcpy(packet.data() + kPacketHeaderSize, payload, payloadLen);
  SealPacket(packet.data(), offset, size, payloadLen);
  return GetBE32(packet.data());
}

void SealPacket(void* packet, int32_t offset, int32_t size, size_t payloadLen) {
  auto* p = static_cast<unsigned char*>(packet);
  PutBE32(p + 4, static_cast<uint32_t>(offset));
  PutBE32(p + 8, static_cast<uint32_t>(size));
  // Has to follow the two writes above, which it covers. With 100 payload bytes it sums 108 bytes,
  // starting at offset 4.
  PutBE32(p, FrameChecksum(p + 4, 8 + payloadLen));
}

std::string MakePacket(int32_t offset, const void* payload, size_t payloadLen) {
  std::string packet(kPacketHeaderSize + payloadLen, '\0');
  if (payloadLen > 0) std::memcpy(packet.data() + kPacketHeaderSize, payload, payloadLen);
  SealPacket(packet.data(), offset, static_cast<int32_t>(payloadLen), payloadLen);
  return packet;
}

std::string MakeBarePacket(int32_t offset, int32_t size) {
  std::string packet(kPacketHeaderSize, '\0');
  SealPacket(packet.data(), offset, size, 0);
  return packet;
}

void DecodePacketHeader(const void* header12, PacketHeader& out) {
  const auto* p = static_cast<const unsigned char*>(header12);
  out.checksum = GetBE32(p);
  out.offset = static_cast<int32_t>(GetBE32(p + 4));
  out.size = static_cast<int32_t>(GetBE32(p + 8));
}

bool PacketChecksumMatches(const void* packet, size_t payloadLen) {
  const auto* p = static_cast<const unsigned char*>(packet);
  return GetBE32(p) == FrameChecksum(p + 4, 8 + payloadLen);
}

int BuildLoginPart(std::string_view routerText, std::string& out) {
  // Takes the full 1024 bytes so that zlib can write directly behind the header; the string is cut
  // to its real length afterwards. A body of 100 bytes leaves 108, of which the checksum covers
  // the last 104.
  out.assign(kLoginPartMax, '\0');
  uLongf zipLen = kLoginZipMax;
  int rc = compress(reinterpret_cast<Bytef*>(out.data() + kLoginHeaderSize), &zipLen,
                    reinterpret_cast<const Bytef*>(routerText.data()), routerText.size());
  if (rc != Z_OK || zipLen == 0 || zipLen > kLoginZipMax) {
    out.clear();
    return KT_ERROR_COMPRESSION;
  }
  out.resize(kLoginHeaderSize + zipLen);
  PutBE32(out.data() + 4, static_cast<uint32_t>(zipLen));
  PutBE32(out.data(), FrameChecksum(out.data() + 4, 4 + zipLen));
  return 0;
}

int ParseLoginPartHeader(const void* header8, LoginPartHeader& out) {
  const auto* p = static_cast<const unsigned char*>(header8);
  out.checksum = GetBE32(p);
  out.zipLen = GetBE32(p + 4);
  if (out.zipLen < 1 || out.zipLen > kLoginZipMax) return KT_ERROR_UNKNOWN_ERROR;
  return 0;
}

int DecodeLoginPart(const void* bytes, size_t n, std::string& text) {
  text.clear();
  if (n < kLoginHeaderSize) return KT_ERROR_UNKNOWN_ERROR;
  LoginPartHeader header;
  if (ParseLoginPartHeader(bytes, header) != 0) return KT_ERROR_UNKNOWN_ERROR;
  const auto* p = static_cast<const unsigned char*>(bytes);
  size_t total = kLoginHeaderSize + header.zipLen;
  // This test must come before the checksum, which reads up to total. Extra bytes beyond total are
  // ignored, and the return value tells the caller where they begin.
  if (n < total) return KT_ERROR_UNKNOWN_ERROR;
  if (FrameChecksum(p + 4, 4 + header.zipLen) != header.checksum) return KT_ERROR_UNKNOWN_ERROR;
  std::string expanded(kLoginTextMax, '\0');
  uLongf textLen = kLoginTextMax;
  int rc =
      uncompress(reinterpret_cast<Bytef*>(expanded.data()), &textLen, p + kLoginHeaderSize, header.zipLen);
  if (rc != Z_OK) return KT_ERROR_UNKNOWN_ERROR;
  expanded.resize(textLen);
  text = std::move(expanded);
  return static_cast<int>(total);
}
