// Base64 (RFC 4648 alphabet, "=" padding) with caller-sized buffers, as the account file's
// password field uses it. OpenSSL's block coder does the coding; the line form (76 characters,
// CR LF) and the lenient decoding (bytes outside the alphabet skipped, a short last group) are
// this file's.
//
// Capacity contract of both coders: *outLength holds the capacity of out on entry and the number
// of characters or bytes written on return. Neither writes a terminating NUL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr int kBase64NoPadding = 1;     // flag bit 0: leave out the "=" padding
constexpr int kBase64NoLineBreaks = 2;  // flag bit 1: one line; without it lines of 76 joined by CR LF

// c = 4 * ceil(length / 3), plus 2 * (c / 76 + 1) unless kBase64NoLineBreaks is set: an upper
// bound of what Base64Encode writes.
size_t Base64EncodedLength(size_t length, int flags);

// Encodes length bytes of in. Returns 1; 0 when an argument is null or the capacity is below
// Base64EncodedLength(length, flags) (nothing is written then).
int Base64Encode(const unsigned char* in, size_t length, char* out, size_t* outLength, int flags);

// Decodes in, skipping every byte outside the alphabet (padding, CR and LF included); each group
// of up to four alphabet characters gives (6 * characters) / 8 bytes. Returns 1; 0 when an
// argument is null or the output does not fit, in which case *outLength still receives the full
// decoded length.
int Base64Decode(const char* in, size_t length, unsigned char* out, size_t* outLength);

// Conveniences over the two coders for whole texts.
std::string Base64EncodeText(std::string_view bytes, int flags);
// 1 with the decoded bytes in *out, 0 when they would exceed maxBytes.
int Base64DecodeText(std::string_view text, size_t maxBytes, std::string* out);
