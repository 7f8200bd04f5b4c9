// The text of one control request, as the client writes it:
//   "<version> <command>\n" then lines "<key>: <value>\n".
// Keys are matched case-insensitively; a value is the rest of its line without the "\n" (a "\r"
// before it stays). Lines without ": " are skipped; a last line without "\n" is ignored.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

constexpr size_t kRequestMaxFields = 512;

struct ControlRequest {
  std::string version;
  std::string command;
  std::vector<std::pair<std::string, std::string>> fields;  // in the order sent

  // The first value of key, or null.
  const std::string* Get(std::string_view key) const;
  // Every value of key, in order.
  std::vector<std::string> GetAll(std::string_view key) const;
};

// Returns 0, or -1 when the text has no complete first line, the first line lacks the space
// between version and command or either is empty, the text holds a NUL byte, or it has more than
// kRequestMaxFields fields.
int ParseRequestText(std::string_view text, ControlRequest& out);
