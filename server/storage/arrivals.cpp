/*
 * Packs a list of e-mail keys into one text and unpacks it again, using hex so that a blank inside
 * a key cannot be taken for the separator. The decoder judges each piece by itself: HexValue's -1
 * drops that piece and leaves the others.
 */
#include "server/storage/arrivals.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EncodeArrivalPayload(const std::vector<std::string>& emailKeys) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::string& key : emailKeys) {
    if (!out.empty()) out += ' ';
    // Unsigned, so c >> 4 stays within 0..15 for bytes above 127; "a@" becomes "6140".
    for (unsigned char c : key) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::vector<std::string> DecodeArrivalPayload(const std::string& payload) {
  std::vector<std::string> keys;
  size_t pos = 0;
  while (pos <= payload.size()) {
    size_t end = payload.find(' ', pos);
    if (end == std::string::npos) end = payload.size();
    const std::string_view piece(payload.data() + pos, end - pos);
    bool good = !piece.empty() && piece.size() % 2 == 0;
    std::string key;
    for (size_t i = 0; good && i < piece.size(); i += 2) {
      const int hi = HexValue(piece[i]), lo = HexValue(piece[i + 1]);
      if (hi < 0 || lo < 0) good = false;
      else key += static_cast<char>(hi * 16 + lo);
    }
    if (good) keys.push_back(std::move(key));
    pos = end + 1;
  }
  return keys;
}
