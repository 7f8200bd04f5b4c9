/*
 * Tests names and paths taken from a package before they become paths on disk, and makes them
 * printable for the log. IsPlainWireName and SplitWirePath share the same component and drive
 * letter tests.
 */
#include "package/package_names.h"

namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

bool HasDriveLetter(std::string_view name) {
  if (name.size() < 2 || name[1] != ':') return false;
  char c = name[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsSafeComponent(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    if (c == '\0' || IsSeparator(c)) return false;
  }
  return true;
}

}  // namespace

bool IsPlainWireName(std::string_view name) {
  return IsSafeComponent(name) && !HasDriveLetter(name);
}

int SplitWirePath(std::string_view path, std::vector<std::string_view>* parts) {
  parts->clear();
  if (HasDriveLetter(path)) return -1;
  size_t start = 0;
  for (;;) {
    // Example: "a\b/c" gives a, b, c. A leading, doubled or trailing separator yields an empty
    // component and refuses the path.
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    if (!IsSafeComponent(part)) {
      parts->clear();
      return -1;
    }
    parts->push_back(part);
    if (end == path.size()) return 0;
    start = end + 1;
  }
}

std::string LoggableName(std::string_view name) {
  constexpr size_t kMaxLogged = 200;
  std::string out(name.substr(0, kMaxLogged));
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up could be negative and count as control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}
