// The data router's wire units: the 12-byte packet header and the login part.
//
// PacketHeader (the same layout in both directions):
//   offset 0, 4 bytes: checksum, unsigned, big-endian: FrameChecksum over the 8 bytes from
//                      offset 4 followed by the payload, if any
//   offset 4, 4 bytes: offset, signed, big-endian: byte position in the package; -1 in the upload
//                      resume question
//   offset 8, 4 bytes: size, signed, big-endian: number of payload bytes after the header
// The payload (size bytes) follows the header immediately.
//
// Login part (at most kLoginPartMax bytes), sent before the first request of a connection and
// before every request wrapped in an HTTP POST:
//   offset 0, 4 bytes: checksum, big-endian: FrameChecksum over offset 4 .. end
//   offset 4, 4 bytes: zipLen, big-endian, 1 .. kLoginZipMax
//   offset 8, zipLen bytes: the job's brief info text compressed with zlib's one-shot compress
//
// Pure functions over bytes: no sockets, no shared state, callable from any thread. Used by the
// client's data connection and by the server's data routers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/byte_order.h"

constexpr size_t kPacketHeaderSize = 12;
constexpr int32_t kResumeQuestionOffset = -1;
constexpr int32_t kUploadChunkMax = 8192;     // payload of one upload chunk
constexpr int32_t kDownloadPieceMax = 76032;  // payload of one download reply (a multiple of 16)
constexpr size_t kLoginHeaderSize = 8;
constexpr size_t kLoginPartMax = 1024;
constexpr size_t kLoginZipMax = kLoginPartMax - kLoginHeaderSize;  // 1016
constexpr size_t kLoginTextMax = 8192;  // the expanded brief info text a reader accepts

struct PacketHeader {
  uint32_t checksum = 0;  // as received
  int32_t offset = 0;
  int32_t size = 0;
};

struct LoginPartHeader {
  uint32_t checksum = 0;  // as received
  uint32_t zipLen = 0;    // as received
};

// The checksum a header carries for these words and payload.
uint32_t PacketChecksum(int32_t offset, int32_t size, const void* payload, size_t payloadLen);

// Fills the first 12 bytes of packet with offset, size and the checksum over packet[4 ..
// 12 + payloadLen): the payloadLen payload bytes must already stand at packet + 12.
void SealPacket(void* packet, int32_t offset, int32_t size, size_t payloadLen);

// A whole packet: header (size = payloadLen) followed by a copy of the payload.
std::string MakePacket(int32_t offset, const void* payload, size_t payloadLen);
// A header without payload whose size word is size (the resume answer may carry any size).
std::string MakeBarePacket(int32_t offset, int32_t size);

// Reads the three words of a 12-byte header.
void DecodePacketHeader(const void* header12, PacketHeader& out);

// True when the checksum in packet[0 .. 4) matches packet[4 .. 12 + payloadLen).
bool PacketChecksumMatches(const void* packet, size_t payloadLen);

// Builds the login part for the brief info text. Returns 0, or KT_ERROR_COMPRESSION (-580)
// when zlib fails or the compressed text is longer than kLoginZipMax; out is then empty.
int BuildLoginPart(std::string_view routerText, std::string& out);

// Reads the 8 header bytes of a login part. Returns 0 when zipLen is 1 .. kLoginZipMax,
// otherwise KT_ERROR_UNKNOWN_ERROR (-10); out holds the words as received either way.
int ParseLoginPartHeader(const void* header8, LoginPartHeader& out);

// Decodes a login part that starts at bytes[0] (n bytes available, more may follow). Returns the
// bytes it took (8 + zipLen) and fills text; KT_ERROR_UNKNOWN_ERROR (-10) for a zipLen out of
// range, fewer than 8 + zipLen bytes, a checksum mismatch, a body that does not expand or an
// expanded text longer than kLoginTextMax; text is then empty.
int DecodeLoginPart(const void* bytes, size_t n, std::string& text);
