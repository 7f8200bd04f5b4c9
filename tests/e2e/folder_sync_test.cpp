// Folder maps at both ends: a folder dropped into ann's mapped outgoing folder (and still written
// to for a while) is sent once it has settled and then removed; bob's incoming map for ann
// extracts it into his mapped folder and the job ends in "Inbox".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/e2e_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using e2e::WaitFor;

class FolderSyncTest : public e2e::E2eTest {};

TEST_F(FolderSyncTest, ADroppedFolderIsSentWhenSettledAndFiledInTheMappedFolder) {
  StartAll(false);
  if (HasFatalFailure()) return;
  const std::string dropBox = sandbox_.Path("to bob");
  const std::string landing = sandbox_.Path("from ann");
  fs::create_directories(dropBox);
  fs::create_directories(landing);
  std::string out;
  std::string err;
  ASSERT_EQ(sender_->Run({"map", "add", "--out", "--accounts", receiver_->email(), "--folder", dropBox}, &out,
                         &err),
            0)
      << err;
  ASSERT_EQ(receiver_->Run({"map", "add", "--in", "--accounts", "ANN@example.NET", "--folder", landing}, &out,
                           &err),
            0)
      << err;
  // Built outside and moved in whole, then one of its files grows for two more seconds.
  const std::string staging = sandbox_.Path("staging/batch");
  fs::create_directories(staging + "/sub");
  std::ofstream(staging + "/notes.txt", std::ios::binary) << "first line\n";
  e2e::WriteNoise(staging + "/sub/cargo.bin", 60000, 9);
  fs::rename(staging, dropBox + "/batch");
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ofstream(dropBox + "/batch/notes.txt", std::ios::binary | std::ios::app) << "line " << i << "\n";
  }
  const auto lastWrite = Clock::now();
  const auto expected = e2e::Tree(dropBox + "/batch");
  // The engine's first scan meets the folder while it is still fresh.
  ASSERT_TRUE(sender_->StartEngine());
  ASSERT_TRUE(receiver_->StartEngine());

  // Nothing is queued before the folder has been left alone for 8 seconds.
  Clock::time_point queued{};
  const bool sent = WaitFor(
      [&] {
        if (queued == Clock::time_point{} &&
            (!sender_->Jobs("Outgoing").empty() || !sender_->Jobs("Sent").empty())) {
          queued = Clock::now();
        }
        return !OnlyJob(*sender_, "Sent").empty();
      },
      45);
  ASSERT_TRUE(sent) << Engines();
  EXPECT_GE(queued - lastWrite, std::chrono::seconds(7));
  EXPECT_FALSE(fs::exists(dropBox + "/batch"));

  std::string jobId;
  const bool filed = WaitFor(
      [&] {
        jobId = OnlyJob(*receiver_, "Inbox");
        return !jobId.empty() && receiver_->Jobs("Temp").empty() && e2e::Tree(landing + "/batch") == expected;
      },
      30);
  ASSERT_TRUE(filed) << Engines();
  EXPECT_EQ(jobId, OnlyJob(*sender_, "Sent"));
  EXPECT_EQ(e2e::InfoStatus(receiver_->Folder("Inbox") + "/" + jobId), JOB_REPORTED);
  EXPECT_EQ(e2e::Slurp(landing + "/batch/notes.txt"), "first line\nline 0\nline 1\nline 2\nline 3\n");

  // Sent once.
  EXPECT_EQ(sender_->StopEngine(), 0);
  EXPECT_EQ(receiver_->StopEngine(), 0);
  EXPECT_TRUE(sender_->Jobs("Outgoing").empty());
  EXPECT_EQ(sender_->Jobs("Sent").size(), 1u);
  EXPECT_EQ(receiver_->Jobs("Inbox").size(), 1u);
}

}  // namespace
