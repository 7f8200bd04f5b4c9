// A mail store for the desktop client's widget tests: a fresh sandbox holding the mail root (the
// current directory, with the log), the account file with the given accounts and the engine's
// slots for them, and the boxes recorded (ui_test::BoxRecorder) for Qt Test programs.
//
// Threads: boxes may come from worker threads (the send, the sign-up); the recorder locks.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "log/log.h"
#include "model/globals.h"
#include "platform/file_layer.h"
#include "store/accounts.h"
#include "store/mail_store.h"
#include "support/sandbox.h"
#include "ui_test_env.h"

class MailStoreEnv {
 public:
  explicit MailStoreEnv(const std::vector<std::string>& accounts = {"ann@example.net"}) {
    root_ = sandbox_.Path("root");
    KTMkDir(root_, 0700);
    KTChDir(root_);
    LogResetForTest(0, 0);
    LogInit();
    KTRootDir = root_;
    ClearNeedSync();
    AccountListPtr list = LoadAccounts(root_.c_str(), kAccountFileName);
    for (size_t i = 0; i < accounts.size(); ++i) {
      AddAccount(list.get(), (accounts[i] + "/PC").c_str(), accounts[i].c_str(), "pw", std::to_string(i + 1).c_str());
      MakeAccountStore(root_, accounts[i]);
    }
    SaveAccounts(list.get());
    LoadUsers(list.get());
    FreeAccountList(list);
  }
  ~MailStoreEnv() {
    LoadUsers(nullptr);
    LogResetForTest(0, 0);
  }

  const std::string& root() const { return root_; }
  std::string Path(const std::string& relative) const { return sandbox_.Path(relative); }
  // The answers of the next Yes/No questions, in order (KT_IDNO once they run out).
  void Answer(std::vector<int> answers) {
    for (int a : answers) boxes_.Answer(a);
  }
  // Every box shown so far as "caption: text", and their flags.
  std::vector<std::string> Boxes() {
    std::vector<std::string> out;
    for (const auto& b : boxes_.Boxes()) out.push_back(b.caption + ": " + b.text);
    return out.size() > seen_ ? std::vector<std::string>(out.begin() + seen_, out.end()) : std::vector<std::string>{};
  }
  std::vector<int> Flags() {
    std::vector<int> out;
    for (const auto& b : boxes_.Boxes()) out.push_back(b.flags);
    return out.size() > seen_ ? std::vector<int>(out.begin() + seen_, out.end()) : std::vector<int>{};
  }
  // Forgets the boxes shown so far.
  void ClearBoxes() { seen_ = boxes_.Boxes().size(); }
  // The entries of a directory, "." and ".." left out.
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    KTDir listing;
    if (listing.Open(dir) != 0) return out;
    for (std::string name; listing.Next(&name) == 1;) out.push_back(name);
    return out;
  }

 private:
  testing_support::Sandbox sandbox_;
  std::string root_;
  ui_test::BoxRecorder boxes_;
  size_t seen_ = 0;
};

inline QString Q(const std::string& text) { return QString::fromStdString(text); }
