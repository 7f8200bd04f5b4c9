/*
 * Puts jobs straight into the slots of gUsers and checks the functions that copy live jobs out,
 * cancel them, or withdraw a job name before it is live. Jobs are found by account email and job
 * id together, and a slot counts only while its status is not JOB_FREE. Slot changes made through
 * Live and Free hold gJobSlotMutex. IsJobWithdrawnLocked is called with that mutex held, whereas
 * the snapshot, cancel and withdraw functions are called without it.
 */
#include "engine/job_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_ops.h"
#include "model/codes.h"
#include "model/globals.h"
#include "support/logged_test.h"

namespace {

constexpr char kAnn[] = "ann@example.com";
constexpr char kBen[] = "ben@example.com";

class JobSnapshotTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    SetRootDir(sandbox_.Path("root"));
    LoadUsers(nullptr);
    // The order of these calls fixes the slots: ann is user 0 and ben is user 1, which the user
    // argument of Live relies on.
    ASSERT_EQ(AddUser(kAnn, std::string(kAnn) + "/PC", "pw", "1"), 0);
    ASSERT_EQ(AddUser(kBen, std::string(kBen) + "/PC", "pw", "2"), 0);
    sandbox_.Enter();
  }
  void TearDown() override {
    LoadUsers(nullptr);
    LoggedTest::TearDown();
  }
  // Puts a live job into a slot as the loader does (under the slot lock).
  Job* Live(int user, int slot, const std::string& jobId, int32_t uIndex, int32_t status, int32_t offset,
            int32_t size) {
    std::lock_guard<std::mutex> lock(gJobSlotMutex);
    Job* job = &gUsers[user].jobs[slot];
    // The reset comes first so that fields not set below, such as cancelRequested, do not keep the
    // value of an earlier job.
    ResetJob(job);
    job->jobId = jobId;
    job->uIndex = uIndex;
    job->status = status;
    job->fileOffset = offset;
    job->fileSize = size;
    // Points at the slot itself, not at a copy, so a test can go on changing or watching the job.
    return job;
  }
  void Free(Job* job) {
    std::lock_guard<std::mutex> lock(gJobSlotMutex);
    ResetJob(job);
  }
};

// The jobs go in out of order, with ben's first, so the expected order can come only from walking
// users and then slots. A uIndex of -1 makes a job outgoing; 1 and 2 make it incoming.
TEST_F(JobSnapshotTest, CopiesEveryLiveJobInSlotOrder) {
  Live(1, 4, "300", 2, JOB_TRANSFER, 10, 500);
  Live(0, 2, "100", -1, JOB_TRANSFER, -1, 700);
  Live(0, 3, "200", 1, JOB_VERIFIED, 900, 900);
  std::vector<JobSnapshot> jobs;
  ASSERT_EQ(SnapshotJobs(&jobs), 3);
  struct Want {
    const char* email;
    const char* jobId;
    bool outgoing;
    int32_t status, offset, size;
  };
  const Want want[] = {
      {kAnn, "100", true, JOB_TRANSFER, -1, 700},
      {kAnn, "200", false, JOB_VERIFIED, 900, 900},
      {kBen, "300", false, JOB_TRANSFER, 10, 500},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].jobId);
    EXPECT_EQ(jobs[i].email, want[i].email);
    EXPECT_EQ(jobs[i].jobId, want[i].jobId);
    EXPECT_EQ(jobs[i].outgoing, want[i].outgoing);
    EXPECT_EQ(jobs[i].status, want[i].status);
    EXPECT_EQ(jobs[i].fileOffset, want[i].offset);
    EXPECT_EQ(jobs[i].fileSize, want[i].size);
    EXPECT_EQ(jobs[i].bytesPerSecond, -1) << "no rate from a first look";
  }

  JobSnapshot one;
  EXPECT_EQ(SnapshotJob(kBen, "300", &one), 1);
  EXPECT_EQ(one.fileOffset, 10);
  EXPECT_EQ(SnapshotJob(kAnn, "300", &one), 0) << "another account's job";
  EXPECT_EQ(SnapshotJob("nobody@example.com", "100", &one), 0);
}

TEST_F(JobSnapshotTest, FreedSlotIsNoLongerLiveEvenWithItsOldJobId) {
  Job* job = Live(0, 0, "100", -1, JOB_TRANSFER, 5, 50);
  {
    // A slot released without its fields cleared still holds no live job.
    std::lock_guard<std::mutex> lock(gJobSlotMutex);
    // Only the status changes, so the slot still holds the id "100"; a lookup that compared ids
    // alone would find it.
    job->status = JOB_FREE;
  }
  std::vector<JobSnapshot> jobs;
  EXPECT_EQ(SnapshotJobs(&jobs), 0);
  JobSnapshot one;
  EXPECT_EQ(SnapshotJob(kAnn, "100", &one), 0);
  EXPECT_EQ(RequestJobCancel(kAnn, "100"), 0);
  EXPECT_EQ(job->cancelRequested.load(), 0);
}

// Both accounts have a job "100", so the request must match the email as well as the id.
TEST_F(JobSnapshotTest, CancelRequestReachesOnlyTheNamedLiveJob) {
  Job* a = Live(0, 0, "100", -1, JOB_TRANSFER, 5, 50);
  Job* b = Live(1, 0, "100", 1, JOB_TRANSFER, 5, 50);
  EXPECT_EQ(RequestJobCancel(kBen, "100"), 1);
  EXPECT_EQ(b->cancelRequested.load(), 1);
  EXPECT_EQ(a->cancelRequested.load(), 0);
  EXPECT_EQ(RequestJobCancel(kBen, "999"), 0);
}

// WithdrawJob returns 1 when it finds a live job, which it flags for cancelling. Otherwise it
// returns 0 and holds the name for that account until EndJobWithdrawal.
TEST_F(JobSnapshotTest, WithdrawnNameIsHeldUntilEndedAndALiveJobIsCancelledInstead) {
  Job* live = Live(0, 0, "100", -1, JOB_TRANSFER, 5, 50);
  EXPECT_EQ(WithdrawJob(kAnn, "100"), 1);
  EXPECT_EQ(live->cancelRequested.load(), 1);
  EXPECT_EQ(WithdrawJob(kAnn, "Q1700000000.5"), 0);
  {
    std::lock_guard<std::mutex> lock(gJobSlotMutex);
    EXPECT_EQ(IsJobWithdrawnLocked(kAnn, "Q1700000000.5"), 1);
    EXPECT_EQ(IsJobWithdrawnLocked(kBen, "Q1700000000.5"), 0);
    EXPECT_EQ(IsJobWithdrawnLocked(kAnn, "100"), 0) << "a live job is not withdrawn";
  }
  EndJobWithdrawal(kAnn, "Q1700000000.5");
  std::lock_guard<std::mutex> lock(gJobSlotMutex);
  EXPECT_EQ(IsJobWithdrawnLocked(kAnn, "Q1700000000.5"), 0);
}

TEST_F(JobSnapshotTest, RateIsTheBytesConfirmedOverTheLastSecondsAndStartsAgainWithANewJob) {
  Job* job = Live(0, 0, "100", -1, JOB_TRANSFER, 0, 100000000);
  JobSnapshot s;
  // This first look gives no rate but serves as the starting point for the next one, so the clock
  // is read right after it.
  ASSERT_EQ(SnapshotJob(kAnn, "100", &s), 1);
  EXPECT_EQ(s.bytesPerSecond, -1);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  job->fileOffset = 600000;
  ASSERT_EQ(SnapshotJob(kAnn, "100", &s), 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double expected = 600000 / seconds;
  // With exactly 1.2 seconds between looks, 600000 bytes would give 500000 per second, and the 15%
  // margin allows 75000 either way for timing differences.
  EXPECT_NEAR(s.bytesPerSecond, expected, expected * 0.15);

  // The slot now holds another job: its rate is not known yet.
  Free(job);
  // The offset is above the old job's 600000. If the earlier look were still used for this slot,
  // the difference of 100000 bytes would appear as a rate instead of -1.
  Live(0, 0, "101", -1, JOB_TRANSFER, 700000, 100000000);
  ASSERT_EQ(SnapshotJob(kAnn, "101", &s), 1);
  EXPECT_EQ(s.bytesPerSecond, -1);
}

}  // namespace
