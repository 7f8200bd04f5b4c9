/*
 * Carries text and web addresses from engine threads to the front end through two replaceable
 * handlers, with console output when none is installed. One mutex guards both handlers, and it is
 * held only while a handler is stored or copied, not while one runs. Both box functions go through
 * ShowBox, which first checks that the calling thread holds no engine lock, since the call may
 * block until the user answers.
 */
#include "engine/message_box.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "log/log.h"
#include "model/engine_lock.h"
#include "store/text_utils.h"

namespace {

std::mutex gHandlerMutex;
MessageBoxHandler gBoxHandler;
OpenAddressHandler gAddressHandler;

int DefaultBox(const std::string& text, const std::string& caption, int flags) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  // The low four bits select the button set and KT_MB_DEFBUTTON2 is a separate bit: flags 0x104
  // masks to 4, a Yes/No box, and the 0x100 bit then makes the answer KT_IDNO.
  if ((flags & 0xF) != KT_MB_YESNO) return KT_IDOK;
  return (flags & KT_MB_DEFBUTTON2) ? KT_IDNO : KT_IDYES;
}

int DefaultOpen(const std::string& address) {
  std::printf("%s\n", address.c_str());
  std::fflush(stdout);
  return 0;
}

int ShowBox(const std::string& text, const std::string& caption, int flags) {
  CheckNoEngineLock("a message box");
  MessageBoxHandler handler;
  {
    std::lock_guard<std::mutex> lock(gHandlerMutex);
    // Calling the copy after the lock is released lets several threads show boxes at once, and
    // lets a handler be replaced while an older one still waits for its answer.
    handler = gBoxHandler;
  }
  return handler ? handler(text, caption, flags) : DefaultBox(text, caption, flags);
}

}  // namespace

void SetMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard<std::mutex> lock(gHandlerMutex);
  gBoxHandler = std::move(handler);
}

void SetOpenAddressHandler(OpenAddressHandler handler) {
  std::lock_guard<std::mutex> lock(gHandlerMutex);
  gAddressHandler = std::move(handler);
}

int EngineMessageBox(const std::string& text, const std::string& caption, int flags) {
  ShowBox(text, caption, flags);
  return 0;
}

int EngineAskBox(const std::string& text, const std::string& caption, int flags) {
  return ShowBox(text, caption, flags);
}

int EngineOpenAddress(const std::string& address) {
  // The test comes before the choice of handler, so the printed default is restricted too.
  if (!StartsWithNoCase(address, "http:") && !StartsWithNoCase(address, "https:")) {
    Log(40, "refused to open address [%s]: only http and https are opened\n", address.c_str());
    return -1;
  }
  OpenAddressHandler handler;
  {
    std::lock_guard<std::mutex> lock(gHandlerMutex);
    handler = gAddressHandler;
  }
  return handler ? handler(address) : DefaultOpen(address);
}
