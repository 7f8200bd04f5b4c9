// Big-endian words built by hand, for tests that write wire and file formats byte by byte.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// The 4 bytes of v, most significant first.
inline std::string BigEndianWord(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

}  // namespace testing_support
