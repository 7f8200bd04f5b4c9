// The control frame: how one control text travels in either direction.
//
// Layout (both directions):
//   offset 0, 4 bytes: frame checksum (FrameChecksum over offset 4 .. end), unsigned, big-endian
//   offset 4, 4 bytes: zipLen, the length of the compressed text, unsigned, big-endian
//   offset 8, zipLen bytes: the text compressed with zlib's one-shot compress at the default level
// A sender refuses a compressed text longer than kFrameMaxZip; a receiver accepts zipLen from 1 to
// kFrameMaxZip and a decompressed text of at most the capacity it offers (kFrameMaxText for every
// command).
//
// Pure functions over bytes: no sockets, no shared state, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t kFrameHeaderSize = 8;
constexpr size_t kFrameMaxZip = 8192;
constexpr size_t kFrameMaxText = 8192;
constexpr const char* kControlProtocolVersion = "1.8";

struct FrameHeader {
  uint32_t checksum = 0;  // as received
  uint32_t zipLen = 0;    // as received
};

// Compresses text and builds the whole frame (header and compressed bytes) into frame.
// Returns 0, or KT_ERROR_COMPRESSION (-580) when zlib fails or the compressed text is longer than
// kFrameMaxZip; frame is then empty.
int EncodeFrame(std::string_view text, std::string& frame);

// Reads the 8 header bytes. Returns 0 when zipLen is within 1 .. kFrameMaxZip, otherwise
// KT_ERROR_UNKNOWN_ERROR (-10); out holds the words as received either way.
int ParseFrameHeader(const void* header8, FrameHeader& out);

// Verifies the checksum of a frame whose header was accepted by ParseFrameHeader and whose
// header.zipLen body bytes follow, then decompresses the body into text (at most maxText bytes).
// Returns 0, or KT_ERROR_UNKNOWN_ERROR (-10) for a short body, a checksum mismatch, a body that
// does not decompress or a text longer than maxText; text is then empty.
int DecodeFrameBody(const FrameHeader& header, const void* body, size_t bodyLen, std::string& text,
                    size_t maxText = kFrameMaxText);

// Decodes one whole frame held in bytes[0 .. n). On success returns the number of bytes the frame
// took (8 + zipLen) and fills text; on any failure (including fewer than 8 + zipLen bytes) returns
// KT_ERROR_UNKNOWN_ERROR (-10) and leaves text empty.
int DecodeFrame(const void* bytes, size_t n, std::string& text, size_t maxText = kFrameMaxText);
