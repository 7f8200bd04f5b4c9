/*
 * Turns numbers into display text, rewrites line ends and control characters, and matches text
 * with ASCII case ignored. The functions share no state, and the by-value forms of FormatSize and
 * FormatThousands wrap the ones that fill an out parameter. The case-insensitive searches all come
 * down to EqualsNoCase, which folds single bytes through LowerAscii, so the locale plays no part
 * and bytes outside A to Z must match exactly.
 */
#include "store/text_utils.h"

#include <cstdio>

namespace {

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// format must hold exactly one conversion for a double; snprintf cuts a result longer than 63
// characters.
std::string Printf(const char* format, double value) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

void FormatSize(uint32_t bytes, std::string& out) {
  constexpr uint32_t kKB = 1024;
  constexpr uint32_t kMB = 1024 * 1024;
  constexpr uint32_t kGB = 1024 * 1024 * 1024;
  if (bytes < kKB) {
    out = std::to_string(bytes) + " bytes";
  } else if (bytes < kMB) {
    // Rounding can reach the next unit's edge: 1048575 bytes are still below kMB and print as
    // "1024.00 KB".
    out = Printf("%2.2f KB", bytes / 1024.0);
  } else if (bytes >= kGB) {
    out = Printf("%2.2f GB", bytes / 1073741824.0);
  } else {
    out = Printf("%2.2f MB", bytes / 1048576.0);
  }
}

std::string FormatSize(uint32_t bytes) {
  std::string out;
  FormatSize(bytes, out);
  return out;
}

void FormatThousands(uint64_t number, std::string& out) {
  std::string digits = std::to_string(number);
  out.clear();
  for (size_t i = 0; i < digits.size(); ++i) {
    // For "1234567" the commas go before i = 1 (6 digits left) and i = 4 (3 left); i > 0 keeps
    // "123" from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
}

std::string FormatThousands(uint64_t number) {
  std::string out;
  FormatThousands(number, out);
  return out;
}

void EncodeUserMsg(std::string_view in, std::string& out) {
  out.clear();
  // At worst each byte becomes two. in must not view out, which has just been cleared.
  out.reserve(in.size() * 2);
  for (char c : in) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "%n";
        break;
      case '\r':
        out += "%r";
        break;
      default:
        out += c;
    }
  }
}

int ToCrLf(const char* in, std::string* out) {
  if (in == nullptr || out == nullptr) return -1;
  out->clear();
  for (const char* p = in; *p; ++p) {
    // Dropping the old CR first keeps CR LF from becoming CR CR LF: "a\r\nb" and "a\nb" both give
    // "a\r\nb". A lone CR is lost.
    if (*p == '\r') continue;
    if (*p == '\n') *out += '\r';
    *out += *p;
  }
  return 0;
}

int StripCr(const char* in, std::string* out) {
  if (in == nullptr || out == nullptr) return -1;
  out->clear();
  for (const char* p = in; *p; ++p) {
    if (*p != '\r') *out += *p;
  }
  return 0;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return prefix.size() <= text.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimBlanks(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  // Empty or all-blank text ends here; substr with npos as its start would throw.
  if (start == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

size_t FindNoCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  // Adding on the left avoids a subtraction that could wrap. An empty needle matches at i = 0,
  // even in an empty haystack.
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (EqualsNoCase(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

size_t FindNoCaseN(std::string_view haystack, std::string_view needle, size_t n) {
  return FindNoCase(haystack, needle.substr(0, n));
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap and substr
  // would throw.
  return suffix.size() <= text.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

size_t CutSuffixNoCase(std::string& text, std::string_view suffix) {
  if (suffix.empty() || !EndsWithNoCase(text, suffix)) return 0;
  text.resize(text.size() - suffix.size());
  return suffix.size();
}

bool IsEmailAddress(std::string_view text) {
  return text.find('@') != std::string_view::npos && text.find('.') != std::string_view::npos;
}

bool IsEmailAddress(const char* text) {
  // The explicit string_view picks the other overload; passing text itself would call this
  // function again without end.
  return text != nullptr && IsEmailAddress(std::string_view(text));
}
