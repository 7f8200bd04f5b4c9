// Helpers of the desktop client's tests: a fresh settings directory and mail root per test, the
// engine's message boxes captured by a recorder that answers from a script, and waits that keep
// the event loop turning.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/message_box.h"
#include "frontend/settings.h"
#include "log/log.h"
#include "model/globals.h"
#include "platform/file_layer.h"
#include "support/sandbox.h"

namespace ui_test {

// Every box the engine or the windows show: text, caption and flags; answers come from the
// script (front first), KT_IDOK / KT_IDNO when it is empty.
class BoxRecorder {
 public:
  struct Box {
    std::string text;
    std::string caption;
    int flags = 0;
  };
  BoxRecorder() {
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, int flags) {
      std::lock_guard<std::mutex> lock(mutex_);
      boxes_.push_back({text, caption, flags});
      if (!answers_.empty()) {
        const int a = answers_.front();
        answers_.pop_front();
        return a;
      }
      return (flags & 0xff) == KT_MB_YESNO ? static_cast<int>(KT_IDNO) : static_cast<int>(KT_IDOK);
    });
  }
  ~BoxRecorder() { SetMessageBoxHandler(nullptr); }
  void Answer(int answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(answer);
  }
  std::vector<Box> Boxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }

 private:
  std::mutex mutex_;
  std::vector<Box> boxes_;
  std::deque<int> answers_;
};

// Waits until done() holds, turning the event loop, at most seconds.
inline bool WaitUntil(const std::function<bool()>& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    QTest::qWait(50);
  }
  return done();
}

// A sandbox holding "config" (the settings directory) and "mail" (the mail root, made the
// engine's KTRootDir and the current directory, with the log started there).
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = sandbox_.Path("mail");
    gSettingsDir = sandbox_.Path("config");
    KTMkDir(root_, 0700);
    KTChDir(root_);
    KTRootDir = root_;
    LogResetForTest(0, 0);
    LogInit();
  }
  void TearDown() override { LogResetForTest(0, 0); }

  testing_support::Sandbox sandbox_;
  std::string root_;
  BoxRecorder boxes_;
};

}  // namespace ui_test
