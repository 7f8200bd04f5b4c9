// Text helpers shared by the engine and the front ends: sizes for display, control-message
// escaping, line ends and ASCII case-insensitive matching.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A size for display: below 1024 "%d bytes"; below 1 MiB "%2.2f KB"; from 1 GiB on "%2.2f GB";
// otherwise "%2.2f MB" (floating-point division, two rounded decimals).
void FormatSize(uint32_t bytes, std::string& out);
std::string FormatSize(uint32_t bytes);

// number in decimal with a comma before every group of three digits from the right
// (1234567 -> "1,234,567").
void FormatThousands(uint64_t number, std::string& out);
std::string FormatThousands(uint64_t number);

// Makes a text fit on one line of a control message: '%' -> "%%", LF -> "%n", CR -> "%r"; every
// other byte is copied. out is replaced.
void EncodeUserMsg(std::string_view in, std::string& out);

// Drops every CR of in and writes every LF as CR LF. Returns 0, or -1 when an argument is null.
int ToCrLf(const char* in, std::string* out);
// Drops every CR of in. Returns 0, or -1 when an argument is null.
int StripCr(const char* in, std::string* out);

// Position of the first occurrence of needle in haystack, ASCII case ignored, or npos. An empty
// needle is found at 0.
size_t FindNoCase(std::string_view haystack, std::string_view needle);
// The same for the first n bytes of needle (the whole needle when it is shorter).
size_t FindNoCaseN(std::string_view haystack, std::string_view needle, size_t n);
// Whether text ends with suffix, ASCII case ignored.
bool EndsWithNoCase(std::string_view text, std::string_view suffix);
// Removes suffix from the end of text when text ends with it (case ignored); returns the number
// of bytes removed, 0 when text does not end with it or suffix is empty.
size_t CutSuffixNoCase(std::string& text, std::string_view suffix);
// Whether a and b are equal, ASCII case ignored.
bool EqualsNoCase(std::string_view a, std::string_view b);
// Whether text begins with prefix, ASCII case ignored.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// text without its leading and trailing spaces and tabs.
std::string_view TrimBlanks(std::string_view text);

// True when text is present and contains both '@' and '.', in any order; nothing else is checked.
bool IsEmailAddress(const char* text);
bool IsEmailAddress(std::string_view text);
