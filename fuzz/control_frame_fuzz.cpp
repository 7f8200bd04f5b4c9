// The control frame decoder on arbitrary bytes: whatever decodes must encode and decode back to
// the same text, and nothing may read past the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text;
  int n = DecodeFrame(data, size, text);
  if (n < 0) {
    if (!text.empty()) __builtin_trap();
    return 0;
  }
  if (static_cast<size_t>(n) > size || text.size() > kFrameMaxText) __builtin_trap();
  std::string frame, back;
  if (EncodeFrame(text, frame) == 0) {
    if (DecodeFrame(frame.data(), frame.size(), back) != static_cast<int>(frame.size()) || back != text) {
      __builtin_trap();
    }
  }
  // The header alone, as the server reads it first.
  if (size >= kFrameHeaderSize) {
    FrameHeader h;
    if (ParseFrameHeader(data, h) == 0 && (h.zipLen < 1 || h.zipLen > kFrameMaxZip)) __builtin_trap();
  }
  return 0;
}
