// The control server's request text reader and its commands on arbitrary texts, against a store
// held in memory; also the web host's request-head reader. Replies must stay one well-formed
// frame text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/frame.h"
#include "server/control/commands.h"
#include "server/control/request_text.h"
#include "server/storage/sqlite_storage.h"
#include "server/web/web_host.h"

namespace {

struct World {
  World() : cache(600) {
    cfg.scryptN = 2;
    cfg.scryptR = 1;
    cfg.expireSeconds = 100;
    // The one router registered below stays up for every clock the inputs bring.
    cfg.routerDownSeconds = int64_t{1} << 40;
    if (storage.Open(":memory:") != kStoreOk) std::abort();
    ctx.cfg = &cfg;
    ctx.storage = &storage;
    ctx.passwords = &cache;
    int routerId = 0;
    if (storage.RegisterRouter("0", "r.test", 80, 1000, routerId) != kStoreOk) std::abort();
    // One account and one job the inputs can address: uid 1, password "pw".
    HandleControlRequest("1.8 Register\nPassword: pw\nEMAIL: a@b.c\n", ctx, 1000);
  }
  ServerConfig cfg;
  SqliteStorage storage;
  PasswordCache cache;
  CommandContext ctx;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  std::string text(reinterpret_cast<const char*>(data), size);
  ControlRequest req;
  if (ParseRequestText(text, req) == 0) {
    if (req.fields.size() > kRequestMaxFields || req.version.empty() || req.command.empty()) __builtin_trap();
    for (const auto& f : req.fields) {
      if (f.first.find('\n') != std::string::npos || f.second.find('\n') != std::string::npos)
        __builtin_trap();
    }
  }
  if (size <= kFrameMaxText) {
    std::string reply = HandleControlRequest(text, world.ctx, 1000 + static_cast<int64_t>(size));
    size_t nl = reply.find('\n');
    std::string frame;
    if (nl == std::string::npos || reply.size() > kFrameMaxText || reply.back() != '\n' ||
        std::atoi(reply.c_str()) == 0 || EncodeFrame(reply, frame) != 0) {
      __builtin_trap();
    }
  }
  std::string web = WebResponse(text, world.cfg);
  if (web.compare(0, 9, "HTTP/1.0 ") != 0 || web.find("\r\n\r\n") == std::string::npos) __builtin_trap();
  return 0;
}
