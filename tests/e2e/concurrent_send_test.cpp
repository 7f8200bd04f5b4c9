// Several `send` commands started at the same moment on one mail store: each message gets a
// draft and an outgoing job directory of its own, and every one of them is queued.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace {

class ConcurrentSendTest : public e2e::E2eTest {};

TEST_F(ConcurrentSendTest, TenSendsAtOnceAreAllQueued) {
  StartAll(false);
  if (HasFatalFailure()) return;
  constexpr int kSends = 10;
  std::vector<std::unique_ptr<e2e::Child>> sends;
  for (int i = 0; i < kSends; ++i) {
    const std::string file = sandbox_.Path("file" + std::to_string(i) + ".txt");
    std::ofstream(file) << "message " << i << "\n";
    sends.push_back(std::make_unique<e2e::Child>());
  }
  // Started back to back, before any has had time to finish.
  for (int i = 0; i < kSends; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(sends[i]->Start(sender_->Args({"send", "--to", receiver_->email(), "--subject", "Parallel " + n,
                                               "--message", "m", sandbox_.Path("file" + n + ".txt")}),
                                {}, sandbox_.Path("send" + n + ".out")));
  }
  for (int i = 0; i < kSends; ++i) {
    EXPECT_EQ(sends[i]->Wait(60), 0) << "send " << i << ": " << sends[i]->Err();
  }

  // Ten complete queued jobs, each with its own subject; no draft and no half-built job left.
  const std::vector<std::string> jobs = sender_->Jobs("Outgoing");
  EXPECT_EQ(jobs.size(), static_cast<size_t>(kSends));
  std::set<std::string> subjects;
  for (const std::string& job : jobs) {
    EXPECT_EQ(job[0], 'Q') << job;
    const std::string letter = e2e::Slurp(sender_->Folder("Outgoing") + "/" + job + "/letter");
    subjects.insert(letter.substr(0, letter.find('\n')));
    EXPECT_TRUE(std::filesystem::exists(sender_->Folder("Outgoing") + "/" + job + "/data")) << job;
  }
  EXPECT_EQ(subjects.size(), static_cast<size_t>(kSends));
  std::error_code ec;
  size_t drafts = 0;
  for (auto it = std::filesystem::directory_iterator(sender_->MailRoot() + "/Drafts", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++drafts;
  }
  EXPECT_EQ(drafts, 0u);
}

}  // namespace
