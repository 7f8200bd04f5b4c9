/*
 * Turns a control text into a zlib-compressed frame behind a checksum and length, and back.
 * Decoding checks the length range before copying that many bytes, and the checksum before zlib
 * sees them. Failures are logged and leave the output string empty.
 */
#include "codec/frame.h"

#include <zlib.h>

#include <cstring>

#include "codec/checksum.h"
#include "log/log.h"
#include "model/codes.h"
#include "platform/byte_order.h"

int EncodeFrame(std::string_view text, std::string& frame) {
  frame.clear();
  uint8_t zipped[kFrameMaxZip];
  // Goes in as the room in zipped and comes back as the bytes used, so longer output makes
  // compress fail instead of overrunning the buffer.
  uLongf zipLen = sizeof zipped;
  int rc = compress(zipped, &zipLen, reinterpret_cast<const Bytef*>(text.data()), text.size());
  if (rc != Z_OK || zipLen > kFrameMaxZip) {
    Log(40, "compression failed");
    return KT_ERROR_COMPRESSION;
  }
  frame.resize(kFrameHeaderSize + zipLen);
  auto* p = reinterpret_cast<uint8_t*>(frame.data());
  PutBE32(p + 4, static_cast<uint32_t>(zipLen));
  std::memcpy(p + kFrameHeaderSize, zipped, zipLen);
  // Comes last because it covers the length word and body written above: for zipLen 20, 24 bytes
  // of a 28-byte frame.
  PutBE32(p, FrameChecksum(p + 4, 4 + zipLen));
  return 0;
}

int ParseFrameHeader(const void* header8, FrameHeader& out) {
  const auto* p = static_cast<const uint8_t*>(header8);
  out.checksum = GetBE32(p);
  out.zipLen = GetBE32(p + 4);
  if (out.zipLen < 1 || out.zipLen > kFrameMaxZip) {
    Log(40, "zipLen(%u) error!\n", out.zipLen);
    return KT_ERROR_UNKNOWN_ERROR;
  }
  return 0;
}

int DecodeFrameBody(const FrameHeader& header, const void* body, size_t bodyLen, std::string& text,
                    size_t maxText) {
  text.clear();
  if (header.zipLen < 1 || header.zipLen > kFrameMaxZip || bodyLen < header.zipLen) {
    Log(40, "only %zu of %u received!\n", bodyLen, header.zipLen);
    return KT_ERROR_UNKNOWN_ERROR;
  }
  // The checksum covers the length word exactly as sent, then the compressed bytes.
  uint8_t covered[4 + kFrameMaxZip];
  PutBE32(covered, header.zipLen);
  std::memcpy(covered + 4, body, header.zipLen);
  if (FrameChecksum(covered, 4 + header.zipLen) != header.checksum) {
    Log(40, "checksum failed\n");
    return KT_ERROR_UNKNOWN_ERROR;
  }
  std::string out(maxText, '\0');
  // The capacity on entry and the real size on success; a text longer than maxText makes
  // uncompress fail.
  uLongf outLen = maxText;
  int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &outLen, static_cast<const Bytef*>(body),
                      header.zipLen);
  if (rc != Z_OK) {
    Log(40, "uncompress failed: %d\n", rc);
    return KT_ERROR_UNKNOWN_ERROR;
  }
  out.resize(outLen);
  text = std::move(out);
  return 0;
}

int DecodeFrame(const void* bytes, size_t n, std::string& text, size_t maxText) {
  text.clear();
  if (n < kFrameHeaderSize) {
    Log(40, "header error %zu !!!\n", n);
    return KT_ERROR_UNKNOWN_ERROR;
  }
  FrameHeader header;
  if (ParseFrameHeader(bytes, header) != 0) return KT_ERROR_UNKNOWN_ERROR;
  const auto* body = static_cast<const uint8_t*>(bytes) + kFrameHeaderSize;
  if (DecodeFrameBody(header, body, n - kFrameHeaderSize, text, maxText) != 0) {
    return KT_ERROR_UNKNOWN_ERROR;
  }
  // Bytes after the frame are ignored: n 100 with zipLen 20 gives 28, where a next frame would
  // start.
  return static_cast<int>(kFrameHeaderSize + header.zipLen);
}
