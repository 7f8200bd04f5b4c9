// A package damaged on its way from the router (one byte flipped once, the packet checksum made to
// match, so that only the package checksum can tell) is fetched again, not reported as received.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace {

using e2e::WaitFor;

class DamagedPackageTest : public e2e::E2eTest {};

TEST_F(DamagedPackageTest, ADamagedDownloadIsFetchedAgainAndArrivesWhole) {
  StartAll(true);
  if (HasFatalFailure()) return;
  const std::string src = sandbox_.Path("cargo.bin");
  e2e::WriteNoise(src, 400000, 23);
  ASSERT_FALSE(Send({src}).empty());
  relay_->CorruptNextDownload();

  ASSERT_TRUE(sender_->StartEngine());
  ASSERT_TRUE(receiver_->StartEngine());
  std::string jobId;
  const bool arrived = WaitFor(
      [&] {
        jobId = OnlyJob(*receiver_, "Inbox");
        return !jobId.empty() && e2e::InfoStatus(receiver_->Folder("Inbox") + "/" + jobId) == JOB_REPORTED;
      },
      45);
  EXPECT_EQ(sender_->StopEngine(), 0);
  EXPECT_EQ(receiver_->StopEngine(), 0);
  ASSERT_TRUE(arrived) << Engines();
  EXPECT_TRUE(relay_->Corrupted());
  EXPECT_EQ(e2e::Slurp(receiver_->Folder("Inbox") + "/" + jobId + "/files/cargo.bin"), e2e::Slurp(src));
  EXPECT_EQ(receiver_->engine()->Err().find("arrived damaged"), std::string::npos)
      << receiver_->engine()->Err();

  // The first download ran to its end; the package was then fetched again from offset 0 (a
  // download that merely resumes would start at the length already held).
  std::vector<e2e::RouterRelay::Connection> downloads;
  for (const auto& c : relay_->Connections()) {
    if (!c.sender && !c.requests.empty()) downloads.push_back(c);
  }
  ASSERT_GE(downloads.size(), 2u);
  int32_t firstEnd = 0;
  for (const auto& r : downloads.front().requests) firstEnd = std::max(firstEnd, r.offset);
  EXPECT_GE(firstEnd, 400000);
  EXPECT_EQ(downloads.front().requests.front().offset, 0);
  EXPECT_EQ(downloads.back().requests.front().offset, 0);
}

}  // namespace
