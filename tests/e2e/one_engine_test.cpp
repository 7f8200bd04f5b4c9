// Several engines started at once on one mail root: exactly one runs (the others name it and end
// with 2), every queued message is delivered once, and the server holds one job per message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace {

using e2e::Child;
using e2e::WaitFor;
namespace fs = std::filesystem;

constexpr int kMessages = 5;
constexpr int kEngines = 5;

class OneEngineTest : public e2e::E2eTest {};

TEST_F(OneEngineTest, EnginesStartedTogetherDeliverEveryMessageOnce) {
  StartAll(false);
  if (HasFatalFailure()) return;
  std::vector<std::string> payloads;
  for (int i = 0; i < kMessages; ++i) {
    const std::string file = sandbox_.Path("m" + std::to_string(i) + ".bin");
    e2e::WriteNoise(file, 20000 + static_cast<size_t>(i) * 1000, static_cast<uint32_t>(i + 7));
    payloads.push_back(e2e::Slurp(file));
    std::string out;
    std::string err;
    ASSERT_EQ(sender_->Run({"send", "--to", receiver_->email(), "--subject", "m" + std::to_string(i),
                            "--message", "n", file},
                           &out, &err),
              0)
        << err;
  }
  ASSERT_EQ(sender_->Jobs("Outgoing").size(), static_cast<size_t>(kMessages));

  // All engines of ann at once.
  std::vector<std::unique_ptr<Child>> engines;
  for (int i = 0; i < kEngines; ++i) {
    engines.push_back(std::make_unique<Child>());
    ASSERT_TRUE(engines.back()->Start(sender_->Args({"run", "--launch", "--check-every", "3"}), {},
                                      sandbox_.Path("ann/many" + std::to_string(i) + ".out")));
  }
  // The refused ones say so on standard error and end; the one that runs says it runs.
  const std::regex named("cargolane-cli: the mail store [^\n]* is in use by process [0-9]+ \\(cargolane-cli\\)");
  std::vector<bool> refused(kEngines, false);
  int running = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        int count = 0;
        running = -1;
        for (int i = 0; i < kEngines; ++i) {
          refused[i] = std::regex_search(engines[i]->Err(), named);
          count += refused[i] ? 1 : 0;
          if (!refused[i] && engines[i]->Out().find("engine running for") != std::string::npos) running = i;
        }
        return count == kEngines - 1 && running >= 0;
      },
      30))
      << [&] {
           std::string text;
           for (auto& e : engines) text += "[" + e->Out() + "|" + e->Err() + "]\n";
           return text;
         }();
  for (int i = 0; i < kEngines; ++i) {
    if (i == running) continue;
    SCOPED_TRACE("engine " + std::to_string(i));
    EXPECT_EQ(engines[i]->Wait(10), 2);
  }
  EXPECT_TRUE(engines[running]->Running());

  ASSERT_TRUE(receiver_->StartEngine());
  const bool delivered = WaitFor(
      [&] {
        return receiver_->Jobs("Inbox").size() == static_cast<size_t>(kMessages) &&
               sender_->Jobs("Sent").size() == static_cast<size_t>(kMessages) && sender_->Jobs("Outgoing").empty();
      },
      120);
  ASSERT_TRUE(delivered) << Engines() << engines[running]->Out() << engines[running]->Err();

  // Each message once in bob's Inbox, byte for byte.
  std::vector<std::string> received;
  for (const std::string& job : receiver_->Jobs("Inbox")) {
    const std::string jobDir = receiver_->Folder("Inbox") + "/" + job;
    const std::string filesDir = jobDir + "/files";
    // A job's directory stands in "Inbox" before its package has moved in (the move takes the
    // files one by one) and the package goes only once "files" holds everything: unpacked is
    // "files" there and the package gone.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(filesDir) && !fs::exists(jobDir + "/data"); }, 20)) << job;
    for (const auto& e : fs::directory_iterator(filesDir)) received.push_back(e2e::Slurp(e.path().string()));
  }
  std::sort(received.begin(), received.end());
  std::vector<std::string> sent = payloads;
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(received, sent);
  // The server: one job per message, every one received.
  EXPECT_EQ(server_->Query("SELECT COUNT(*) FROM jobs"), std::to_string(kMessages));
  EXPECT_EQ(server_->Query("SELECT COUNT(*) FROM receivers WHERE state = 1"), std::to_string(kMessages));
  EXPECT_EQ(server_->Query("SELECT COUNT(*) FROM jobs WHERE state = 2"), std::to_string(kMessages));
  EXPECT_EQ(engines[running]->Running(), true);
  engines[running]->Signal(SIGTERM);
  EXPECT_EQ(engines[running]->Wait(20), 0);
}

}  // namespace
