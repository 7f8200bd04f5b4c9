/*
 * Splits a request into its first line and a list of key and value fields, and looks values up by
 * key. ParseRequestText fills a ControlRequest once; Get and GetAll then scan its fields from the
 * front at each lookup, so the order sent decides which value comes first.
 */
#include "server/control/request_text.h"

#include "store/text_utils.h"

// The pointer aims into fields: it holds until fields changes or the request is destroyed.
const std::string* ControlRequest::Get(std::string_view key) const {
  for (const auto& f : fields) {
    if (EqualsNoCase(f.first, key)) return &f.second;
  }
  return nullptr;
}

std::vector<std::string> ControlRequest::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    if (EqualsNoCase(f.first, key)) out.push_back(f.second);
  }
  return out;
}

int ParseRequestText(std::string_view text, ControlRequest& out) {
  out = ControlRequest{};
  if (text.find('\0') != std::string_view::npos) return -1;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return -1;
  std::string_view first = text.substr(0, nl);
  size_t sp = first.find(' ');
  // "1.8 Wait" gives sp 3; " Wait" (sp 0) and "1.8 " (nothing after the space) fail.
  if (sp == std::string_view::npos || sp == 0 || sp + 1 >= first.size()) return -1;
  out.version = std::string(first.substr(0, sp));
  out.command = std::string(first.substr(sp + 1));
  size_t pos = nl + 1;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t sep = line.find(": ");
    if (sep == std::string_view::npos || sep == 0) continue;
    if (out.fields.size() >= kRequestMaxFields) {
      // Fields were already stored, so out is emptied again, as it is on the other failures.
      out = ControlRequest{};
      return -1;
    }
    out.fields.emplace_back(std::string(line.substr(0, sep)), std::string(line.substr(sep + 2)));
  }
  return 0;
}
