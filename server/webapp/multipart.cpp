#include "server/webapp/multipart.h"

#include <cctype>

namespace {

constexpr size_t kMaxPartHeaders = 8192;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of parameter key (lower case) in a header value such as
// `form-data; name="a"; filename="b.txt"`; found false when absent.
std::string Param(std::string_view value, std::string_view key, bool& found) {
  found = false;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string k = Lower(value.substr(pos, eq - pos));
    std::string v;
    size_t i = eq + 1;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v.push_back(value[i]);
      }
      ++i;
    } else {
      while (i < value.size() && value[i] != ';') v.push_back(value[i++]);
    }
    pos = i;
    if (k == key) {
      found = true;
      return v;
    }
  }
  return "";
}

}  // namespace

MultipartReader::MultipartReader(std::string boundary, std::function<bool(const MultipartPart&)> onPart,
                                 std::function<bool(std::string_view)> onData, std::function<bool()> onEnd)
    : delimiter_("\r\n--" + boundary),
      onPart_(std::move(onPart)),
      onData_(std::move(onData)),
      onEnd_(std::move(onEnd)) {
  // The first boundary may stand at the very start: a leading CR LF makes it look like the others.
  buf_ = "\r\n";
}

bool MultipartReader::Feed(std::string_view bytes) {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kDone) return true;  // the epilogue is ignored
  buf_.append(bytes);
  while (Step()) {
  }
  return state_ != State::kFailed;
}

// One step of work on buf_; false when more bytes are needed (or the reader stopped).
bool MultipartReader::Step() {
  switch (state_) {
    case State::kPreamble: {
      size_t at = buf_.find(delimiter_);
      if (at == std::string::npos) {
        if (buf_.size() > delimiter_.size()) buf_.erase(0, buf_.size() - delimiter_.size());
        return false;
      }
      buf_.erase(0, at + delimiter_.size());
      state_ = State::kHeaders;
      return true;
    }
    case State::kHeaders: {
      if (buf_.size() < 2) return false;
      if (buf_.compare(0, 2, "--") == 0) {
        state_ = State::kDone;
        buf_.clear();
        return false;
      }
      size_t end = buf_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (buf_.size() > kMaxPartHeaders) state_ = State::kFailed;
        return false;
      }
      // The rest of the boundary line (transport padding) comes before the headers' first line.
      size_t first = buf_.find("\r\n");
      std::string_view block(buf_);
      block = block.substr(first + 2, end >= first + 2 ? end - first - 2 + 2 : 0);
      if (!ParseHeaders(block)) {
        state_ = State::kFailed;
        return false;
      }
      buf_.erase(0, end + 4);
      state_ = State::kBody;
      return true;
    }
    case State::kBody: {
      size_t at = buf_.find(delimiter_);
      if (at == std::string::npos) {
        // Everything that cannot be the start of a delimiter goes on now.
        if (buf_.size() > delimiter_.size()) {
          size_t keep = delimiter_.size() - 1;
          size_t give = buf_.size() - keep;
          if (!onData_(std::string_view(buf_).substr(0, give))) {
            state_ = State::kFailed;
            return false;
          }
          buf_.erase(0, give);
        }
        return false;
      }
      if ((at > 0 && !onData_(std::string_view(buf_).substr(0, at))) || !onEnd_()) {
        state_ = State::kFailed;
        return false;
      }
      buf_.erase(0, at + delimiter_.size());
      state_ = State::kHeaders;
      return true;
    }
    case State::kDone:
    case State::kFailed:
      return false;
  }
  return false;
}

bool MultipartReader::ParseHeaders(std::string_view block) {
  MultipartPart part;
  bool haveName = false;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (Lower(line.substr(0, colon)) != "content-disposition") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (Lower(value.substr(0, 9)) != "form-data") return false;
    bool found = false;
    part.name = Param(value, "name", haveName);
    part.filename = Param(value, "filename", found);
    part.isFile = found;
  }
  return haveName && onPart_(part);
}

std::string MultipartBoundary(std::string_view contentType) {
  if (Lower(contentType.substr(0, 19)) != "multipart/form-data") return "";
  bool found = false;
  std::string b = Param(contentType, "boundary", found);
  if (!found || b.empty() || b.size() > 70) return "";
  return b;
}
