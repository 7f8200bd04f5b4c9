// The data router's parsers of peer bytes: the login part, its job text, and a whole router
// session (plain and HTTP-wrapped) over an in-memory package, fed in pieces.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "codec/packet.h"
#include "server/router/http_wrap.h"
#include "server/router/router_login.h"
#include "server/router/router_session.h"

namespace {

// A package of 100000 bytes that any login may upload to or download from.
class MemoryBackend : public RouterBackend {
 public:
  RouterRole Login(const RouterLogin& login, int64_t& fileSize, int64_t& held, std::string&) override {
    fileSize = kSize;
    held = static_cast<int64_t>(data_.size());
    return login.uIndex == -1 ? RouterRole::kUploader : RouterRole::kDownloader;
  }
  int64_t FlushHeld() override { return static_cast<int64_t>(data_.size()); }
  int WriteAt(int64_t offset, const void* data, size_t n) override {
    if (offset < 0 || offset > static_cast<int64_t>(data_.size()) ||
        offset + static_cast<int64_t>(n) > kSize) {
      __builtin_trap();  // the session must have refused this
    }
    if (data_.size() < offset + n) data_.resize(offset + n);
    std::memcpy(data_.data() + offset, data, n);
    return 0;
  }
  int ReadAt(int64_t offset, void* out, size_t n) override {
    if (offset < 0 || offset + static_cast<int64_t>(n) > kSize) __builtin_trap();
    std::memset(out, 0, n);
    return 0;
  }
  static constexpr int64_t kSize = 100000;

 private:
  std::string data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text;
  if (DecodeLoginPart(data, size, text) > 0) {
    RouterLogin login;
    std::string reason;
    ParseRouterLogin(text, login, reason);
  }
  {
    RouterLogin login;
    std::string reason;
    ParseRouterLogin(std::string_view(reinterpret_cast<const char*>(data), size), login, reason);
  }
  DrHttpRequest request;
  ParseDrPostHeader(std::string_view(reinterpret_cast<const char*>(data), size), 9228, request);

  // The first byte picks the piece size the bytes arrive in.
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  MemoryBackend backend;
  RouterSession session(backend);
  std::string out;
  size_t at = 1;
  for (int guard = 0; guard < 100000; ++guard) {
    SessionStep step = session.Step(out);
    if (step == SessionStep::kClose || step == SessionStep::kReplyAndClose) break;
    if (step == SessionStep::kReply) continue;
    if (at >= size) break;
    size_t n = std::min(piece, size - at);
    session.Receive(data + at, n);
    at += n;
  }
  return 0;
}
