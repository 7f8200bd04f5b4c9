// A streaming reader of multipart/form-data bodies (RFC 7578): the parts' headers and their
// bytes are handed on as they arrive, so an upload of any size needs no more memory than one
// read. Pure: bytes in, calls out; no shared state.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

struct MultipartPart {
  std::string name;      // the form field's name
  std::string filename;  // the file's name as the browser sent it ("" for a plain field)
  bool isFile = false;   // a filename parameter was given
};

class MultipartReader {
 public:
  // onPart: a part begins; onData: bytes of the current part; onEnd: the part is whole. Any
  // returning false stops the reader (Feed then answers false).
  MultipartReader(std::string boundary, std::function<bool(const MultipartPart&)> onPart,
                  std::function<bool(std::string_view)> onData, std::function<bool()> onEnd);
  // Takes the next bytes of the body. false: the body is malformed, or a handler refused.
  bool Feed(std::string_view bytes);
  // Whether the closing boundary has been read.
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kPreamble, kHeaders, kBody, kDone, kFailed };
  bool Step();
  bool ParseHeaders(std::string_view block);

  std::string delimiter_;  // "\r\n--" + boundary
  std::function<bool(const MultipartPart&)> onPart_;
  std::function<bool(std::string_view)> onData_;
  std::function<bool()> onEnd_;
  State state_ = State::kPreamble;
  std::string buf_;
};

// The boundary parameter of a multipart/form-data Content-Type; "" when it is not one, or the
// boundary is empty or longer than 70 characters.
std::string MultipartBoundary(std::string_view contentType);
