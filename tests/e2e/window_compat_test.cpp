// The router window end to end: a service that names it ("RouterWindow: N") and one that does
// not (--router-window 0, as a service that does not know the line) both deliver byte-identical
// packages; the window the client learnt is kept in the job's info file only where it was named,
// and only then do the client's requests run ahead of the router's replies.
// The proxy form (one request per POST) is shown by proxy_test.cpp against the same service.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "model/router_window.h"
#include "store/job_info.h"

namespace {

using e2e::WaitFor;

// The router window the job's info file holds (0 without one), or -1 when it cannot be read.
int32_t InfoWindow(const std::string& jobDir) {
  Job job;
  InitJob(&job);
  if (getJobFromFile(jobDir + "/info", &job) != 0) return -1;
  const int32_t window = job.routerWindow;
  FreeJob(&job);
  return window;
}

class WindowCompatTest : public e2e::E2eTest {
 protected:
  // Sends a package through the service and checks that it arrives whole; window is what both
  // sides' info files should hold while the job is live (0: no window).
  void Deliver(int32_t window) {
    StartAll(true);
    if (HasFatalFailure()) return;
    const std::string src = sandbox_.Path("cargo.bin");
    e2e::WriteNoise(src, 900000, 11);
    ASSERT_FALSE(Send({src}).empty());
    relay_->SetRate(300000);  // slow enough to find the live jobs' info files
    ASSERT_TRUE(sender_->StartEngine());
    const std::string jobId = WaitRegistered(20);
    ASSERT_FALSE(jobId.empty()) << Engines();
    const int32_t outWindow = InfoWindow(sender_->Folder("Outgoing") + "/" + jobId);
    ASSERT_TRUE(WaitFor([&] { return OnlyJob(*sender_, "Sent") == jobId; }, 30)) << Engines();
    ASSERT_TRUE(receiver_->StartEngine());
    int32_t inWindow = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
          inWindow = InfoWindow(receiver_->Folder("Incoming") + "/" + jobId);
          return inWindow >= 0;
        },
        30))
        << Engines();
    relay_->SetRate(0);
    const bool arrived = WaitInboxReported(jobId, 30);
    EXPECT_EQ(sender_->StopEngine(), 0);
    EXPECT_EQ(receiver_->StopEngine(), 0);
    ASSERT_TRUE(arrived) << Engines();
    EXPECT_EQ(e2e::Slurp(receiver_->Folder("Inbox") + "/" + jobId + "/files/cargo.bin"), e2e::Slurp(src));
    EXPECT_EQ(outWindow, window);
    EXPECT_EQ(inWindow, window);
    // With a window the requests run ahead of the replies; without one never more than one.
    for (bool sender : {true, false}) {
      SCOPED_TRACE(sender ? "upload" : "download");
      size_t mostAhead = 0;
      for (const auto& c : relay_->Connections()) {
        if (c.sender == sender) mostAhead = std::max(mostAhead, c.mostAhead);
      }
      if (window > 0) {
        EXPECT_GT(mostAhead, 1u);
      } else {
        EXPECT_EQ(mostAhead, 1u);
      }
    }
  }
};

TEST_F(WindowCompatTest, ServiceThatNamesAWindowDelivers) {
  Deliver(kRouterWindowMax);
}

// The window a service of the first windowed release named, which is also what a client of that
// release takes of any larger window.
TEST_F(WindowCompatTest, ServiceThatNamesTheFirstReleasesWindowDelivers) {
  serverArgs_ = {"--router-window", "256"};
  Deliver(256);
}

TEST_F(WindowCompatTest, ServiceWithoutTheWindowLineDeliversOneStepAtATime) {
  serverArgs_ = {"--router-window", "0"};
  Deliver(0);
}

}  // namespace
