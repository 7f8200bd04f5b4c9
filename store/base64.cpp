#include "store/base64.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kLineLength = 76;

// Whether c belongs to the alphabet; the decoder skips every other byte (padding, CR, LF, ...).
bool InAlphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Each group of up to four alphabet characters gives (6 * characters) / 8 bytes.
size_t DecodedLength(size_t chars) {
  return chars / 4 * 3 + (6 * (chars % 4)) / 8;
}

// Decodes into out when it is not null; returns the decoded length either way. The alphabet
// characters are gathered and handed to OpenSSL's block decoder in whole groups; a last group of
// two or three characters is filled up with zero bits ("A"), of which only the whole bytes count.
size_t DecodeInto(const char* in, size_t length, unsigned char* out) {
  if (out == nullptr) {
    size_t chars = 0;
    for (size_t i = 0; i < length; ++i) chars += InAlphabet(static_cast<unsigned char>(in[i])) ? 1 : 0;
    return DecodedLength(chars);
  }
  constexpr size_t kChunk = 4096;
  unsigned char chars[kChunk];
  unsigned char bytes[kChunk / 4 * 3];
  size_t n = 0;
  size_t written = 0;
  auto flush = [&](bool last) {
    const size_t whole = n / 4 * 4;
    if (whole > 0) {
      EVP_DecodeBlock(bytes, chars, static_cast<int>(whole));
      std::memcpy(out + written, bytes, whole / 4 * 3);
      written += whole / 4 * 3;
      std::memmove(chars, chars + whole, n - whole);
      n -= whole;
    }
    if (last && n > 0) {
      const size_t tail = DecodedLength(n);
      while (n < 4) chars[n++] = 'A';
      EVP_DecodeBlock(bytes, chars, 4);
      std::memcpy(out + written, bytes, tail);
      written += tail;
      n = 0;
    }
  };
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (!InAlphabet(c)) continue;
    chars[n++] = c;
    if (n == kChunk) flush(false);
  }
  flush(true);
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
  // OpenSSL's block encoder gives the alphabet and the "=" padding; lines of 76 characters are
  // 57 input bytes each, joined by CR LF (its own line form has 64 characters and LF only).
  constexpr size_t kLineBytes = kLineLength / 4 * 3;
  unsigned char line[kLineLength + 1];
  size_t written = 0;
  for (size_t at = 0; at < length; at += kLineBytes) {
    const size_t n = length - at < kLineBytes ? length - at : kLineBytes;
    int chars = EVP_EncodeBlock(line, in + at, static_cast<int>(n));
    if (!pad) {
      while (chars > 0 && line[chars - 1] == '=') --chars;
    }
    if (breakLines && at > 0) {
      out[written++] = '\r';
      out[written++] = '\n';
    }
    std::memcpy(out + written, line, static_cast<size_t>(chars));
    written += static_cast<size_t>(chars);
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
