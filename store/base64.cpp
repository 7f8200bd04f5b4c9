/*
 * Turns bytes into base64 text and back. Encoding checks the capacity once against an upper bound
 * and then writes unchecked. Decoding runs one routine twice, first without an output to measure
 * and then to store, so both passes must count alike. The text versions size their string from the
 * same bound or measurement.
 */
#include "store/base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineLength = 76;

// Value of each byte in the alphabet, -1 for the others.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  // 0 is the value of "A", so bytes outside the alphabet need a different mark.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

// Decodes into out when it is not null; returns the decoded length either way.
size_t DecodeInto(const char* in, size_t length, unsigned char* out) {
  size_t written = 0;
  uint32_t group = 0;
  int chars = 0;
  auto flush = [&]() {
    // A group cut short yields only its whole bytes: 2 characters give 12 / 8 = 1, 3 give 18 / 8 =
    // 2, and a lone one gives none. For "TWE=" the values 19, 22 and 4, shifted left by 6 more,
    // make 0x4D6100, whose top two bytes are "Ma".
    size_t bytes = (6 * static_cast<size_t>(chars)) / 8;
    group <<= 6 * (4 - chars);
    for (size_t k = 0; k < bytes; ++k) {
      if (out) out[written] = static_cast<unsigned char>(group >> (16 - 8 * k));
      ++written;
    }
    group = 0;
    chars = 0;
  };
  for (size_t i = 0; i < length; ++i) {
    int8_t v = kDecode[static_cast<unsigned char>(in[i])];
    if (v < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++chars == 4) flush();
  }
  if (chars > 0) flush();
  return written;
}

}  // namespace

size_t Base64EncodedLength(size_t length, int flags) {
  size_t c = 4 * ((length + 2) / 3);
  // For 57 bytes c is 76 and the bound 80, though only 76 characters are written.
  if (!(flags & kBase64NoLineBreaks)) c += 2 * (c / kLineLength + 1);
  return c;
}

int Base64Encode(const unsigned char* in, size_t length, char* out, size_t* outLength, int flags) {
  if (!in || !out || !outLength) return 0;
  if (*outLength < Base64EncodedLength(length, flags)) return 0;
  const bool pad = !(flags & kBase64NoPadding);
  const bool breakLines = !(flags & kBase64NoLineBreaks);
  size_t written = 0;
  size_t lineChars = 0;
  auto put = [&](char c) {
    // Breaking before the 77th character, not after the 76th, keeps the text from ending in a line
    // break.
    if (breakLines && lineChars == kLineLength) {
      out[written++] = '\r';
      out[written++] = '\n';
      lineChars = 0;
    }
    out[written++] = c;
    ++lineChars;
  };
  for (size_t i = 0; i < length; i += 3) {
    size_t n = length - i < 3 ? length - i : 3;
    uint32_t group = static_cast<uint32_t>(in[i]) << 16;
    if (n > 1) group |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (n > 2) group |= in[i + 2];
    put(kAlphabet[(group >> 18) & 63]);
    put(kAlphabet[(group >> 12) & 63]);
    if (n > 1) {
      put(kAlphabet[(group >> 6) & 63]);
    } else if (pad) {
      put('=');
    }
    if (n > 2) {
      put(kAlphabet[group & 63]);
    } else if (pad) {
      put('=');
    }
  }
  *outLength = written;
  return 1;
}

int Base64Decode(const char* in, size_t length, unsigned char* out, size_t* outLength) {
  if (!in || !out || !outLength) return 0;
  size_t needed = DecodeInto(in, length, nullptr);
  if (needed > *outLength) {
    *outLength = needed;
    return 0;
  }
  *outLength = DecodeInto(in, length, out);
  return 1;
}

std::string Base64EncodeText(std::string_view bytes, int flags) {
  std::string out(Base64EncodedLength(bytes.size(), flags), '\0');
  size_t length = out.size();
  static const unsigned char kEmpty = 0;
  // Base64Encode rejects a null input, and an empty view may have a null data pointer.
  const unsigned char* in = bytes.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(bytes.data());
  Base64Encode(in, bytes.size(), out.data(), &length, flags);
  out.resize(length);
  return out;
}

int Base64DecodeText(std::string_view text, size_t maxBytes, std::string* out) {
  size_t needed = DecodeInto(text.data(), text.size(), nullptr);
  // Checked before anything is allocated, so an oversized text leaves *out as it was.
  if (needed > maxBytes) return 0;
  out->assign(needed, '\0');
  DecodeInto(text.data(), text.size(), reinterpret_cast<unsigned char*>(out->data()));
  return 1;
}
