// Engines killed with SIGKILL in the middle of a transfer resume from the confirmed offsets: the
// sender from what the router holds, the receiver from the length of its "data" file; once with a
// service that names a router window (each engine dies with a window of requests in flight), once
// with one that does not (one request at a time). The relay slows the transfer and shows where
// each connection's requests start and how far they run ahead of the replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "store/job_info.h"
#include "transfer/cipher.h"

namespace {

using e2e::RouterRelay;
using e2e::WaitFor;

class CrashResumeTest : public e2e::E2eTest {
 protected:
  // The requests of the connections of one side accepted from index first on.
  std::vector<RouterRelay::Request> RequestsSince(size_t first, bool sender) {
    std::vector<RouterRelay::Request> out;
    auto all = relay_->Connections();
    for (size_t i = first; i < all.size(); ++i) {
      if (all[i].sender == sender) out.insert(out.end(), all[i].requests.begin(), all[i].requests.end());
    }
    return out;
  }
  // Waits until a size stops changing for half a second.
  template <typename F>
  static long Settled(F size) {
    long last = size();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      long now = size();
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  // Runs the delivery with both kills; window: whether the service names a router window.
  void KillAndResume(bool window);
};

void CrashResumeTest::KillAndResume(bool window) {
  if (!window) serverArgs_ = {"--router-window", "0"};
  StartAll(true);
  if (HasFatalFailure()) return;
  const std::string src = sandbox_.Path("cargo.bin");
  e2e::WriteNoise(src, 1200000, 3);
  ASSERT_FALSE(Send({src}).empty());
  relay_->SetRate(150000);

  // The sender dies while the router holds part of the package.
  ASSERT_TRUE(sender_->StartEngine());
  const std::string jobId = WaitRegistered(20);
  ASSERT_FALSE(jobId.empty()) << Engines();
  const std::string outgoing = sender_->Folder("Outgoing") + "/" + jobId;
  const long size = e2e::FileSize(outgoing + "/data");
  // The package as the router must end up holding it: ciphered by package position.
  const std::string package = e2e::Slurp(outgoing + "/data");
  std::string ciphered = package;
  {
    Job job;
    InitJob(&job);
    ASSERT_EQ(getJobFromFile(outgoing + "/info", &job), 0);
    if (window) {
      EXPECT_GT(job.routerWindow, 1);
    } else {
      EXPECT_EQ(job.routerWindow, 0);
    }
    job.fileOffset = 0;
    ASSERT_EQ(PayloadEncrypt(&job, ciphered.data(), ciphered.size()), 0);
    FreeCipherState(&job);
    FreeJob(&job);
  }
  ASSERT_TRUE(WaitFor([&] { return server_->HeldBytes(jobId) > 150000; }, 20)) << Engines();
  sender_->engine()->Kill();
  const long held = Settled([&] { return server_->HeldBytes(jobId); });
  ASSERT_LT(held, size) << "the upload was not caught midway";
  ASSERT_EQ(e2e::FileSize(outgoing + "/data"), size);
  // The sender's connections before the kill (a step may have opened more than one).
  size_t upAhead = 0;
  for (const auto& c : relay_->Connections()) {
    if (c.sender) upAhead = std::max(upAhead, c.mostAhead);
  }
  if (window) {
    EXPECT_GT(upAhead, 1u) << "the upload ran without a window";
  } else {
    EXPECT_EQ(upAhead, 1u) << "the upload ran ahead without a window";
  }
  EXPECT_EQ(e2e::Slurp(server_->PackagePath(jobId)), ciphered.substr(0, static_cast<size_t>(held)));

  // Restarted, it asks where to resume and sends its first chunk at exactly the router's length.
  size_t mark = relay_->Connections().size();
  ASSERT_TRUE(sender_->StartEngine());
  ASSERT_TRUE(WaitFor([&] { return RequestsSince(mark, true).size() >= 2; }, 20)) << Engines();
  auto resumed = RequestsSince(mark, true);
  EXPECT_EQ(resumed[0].offset, -1);
  EXPECT_EQ(resumed[0].size, 0);
  EXPECT_EQ(resumed[1].offset, held);
  EXPECT_GT(resumed[1].size, 0);
  ASSERT_TRUE(WaitFor([&] { return OnlyJob(*sender_, "Sent") == jobId; }, 30)) << Engines();
  EXPECT_EQ(server_->HeldBytes(jobId), size);
  EXPECT_EQ(e2e::Slurp(server_->PackagePath(jobId)), ciphered);
  EXPECT_EQ(server_->Query("SELECT held_bytes FROM jobs WHERE job_id = '" + jobId + "'"),
            std::to_string(size));

  // The receiver dies with part of the package in its "data".
  ASSERT_TRUE(receiver_->StartEngine());
  const std::string data = receiver_->Folder("Incoming") + "/" + jobId + "/data";
  ASSERT_TRUE(WaitFor([&] { return e2e::FileSize(data) > 150000; }, 30)) << Engines();
  receiver_->engine()->Kill();
  const long local = Settled([&] { return e2e::FileSize(data); });
  ASSERT_LT(local, size) << "the download was not caught midway";
  EXPECT_EQ(e2e::Slurp(data), package.substr(0, static_cast<size_t>(local)));
  size_t mostAhead = 0;
  for (const auto& c : relay_->Connections()) {
    if (!c.sender) mostAhead = std::max(mostAhead, c.mostAhead);
  }
  if (window) {
    EXPECT_GT(mostAhead, 1u) << "the download ran without a window";
  } else {
    EXPECT_EQ(mostAhead, 1u) << "the download ran ahead without a window";
  }

  // Restarted, its first request asks for the bytes after those it holds.
  mark = relay_->Connections().size();
  ASSERT_TRUE(receiver_->StartEngine());
  ASSERT_TRUE(WaitFor([&] { return !RequestsSince(mark, false).empty(); }, 20)) << Engines();
  EXPECT_EQ(RequestsSince(mark, false)[0].offset, local);
  relay_->SetRate(0);
  const bool arrived = WaitInboxReported(jobId, 30);
  EXPECT_EQ(sender_->StopEngine(), 0);
  EXPECT_EQ(receiver_->StopEngine(), 0);
  ASSERT_TRUE(arrived) << Engines();
  EXPECT_EQ(e2e::Slurp(receiver_->Folder("Inbox") + "/" + jobId + "/files/cargo.bin"), e2e::Slurp(src));
}

TEST_F(CrashResumeTest, KilledSenderAndReceiverFinishFromTheConfirmedOffsets) {
  KillAndResume(true);
}

// A service without the window line: the same kills and resumes, one request at a time.
TEST_F(CrashResumeTest, KilledOneStepSenderAndReceiverFinishFromTheConfirmedOffsets) {
  KillAndResume(false);
}

}  // namespace
