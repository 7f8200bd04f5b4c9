// The seam between the engine's threads and a front end, with real worker threads and a scripted
// data router and control server:
//  - snapshots taken every millisecond while transfers start, run, are cancelled and finish (run
//    under ThreadSanitizer by the test command: no race may be reported);
//  - an engine thread that waits on a message box (a SendFile verdict of one account) blocks no
//    other account's transfer, and the front end's snapshot still answers meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_ops.h"
#include "engine/job_snapshot.h"
#include "engine/message_box.h"
#include "model/codes.h"
#include "model/globals.h"
#include "platform/file_layer.h"
#include "runner/job_discovery.h"
#include "runner/worker.h"
#include "runner/worker_ops.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::WriteFile;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kStep = 1000;  // bytes one scripted upload step confirms

std::atomic<int> gStepMicros{200};
std::atomic<int> gRunningWorkers{0};
std::atomic<int> gCancelReports{0};
std::atomic<int> gStarts{0};

// The scripted router: every step confirms kStep more bytes after a short pause.
int FakeConnect(Job* job) {
  job->dataSocket = 1;
  return 0;
}
int FakeUpload(Job* job, int) {
  std::this_thread::sleep_for(std::chrono::microseconds(gStepMicros.load()));
  const int32_t next = std::max(job->fileOffset.load(), 0) + kStep;
  if (next >= job->fileSize) {
    job->fileOffset = job->fileSize;
    return JOB_TRANSFERRED;
  }
  job->fileOffset = next;
  return 0;
}
int FakeVerify(Job*) {
  return JOB_VERIFIED;
}
void FakeClose(Job* job) {
  job->dataSocket = -1;
}
// The scripted control server accepts every report.
int FakeCancel(const std::string&, const std::string&, const std::string&, bool) {
  gCancelReports.fetch_add(1);
  return KT_SVR_RET_OK;
}
int FakeUploaded(const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&) {
  return KT_SVR_RET_OK;
}
void ShortSleep() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
// Real worker threads, counted so that the test waits for the last one.
int CountedStart(Job* job) {
  gStarts.fetch_add(1);
  gRunningWorkers.fetch_add(1);
  std::thread([job] {
    WorkerThreadFunc(job);
    gRunningWorkers.fetch_sub(1);
  }).detach();
  return 0;
}
int RefusedSendFile(const std::string&, const std::string&, Job*, int&) {
  return KT_SVR_RET_PASSWD_ERR;
}
// The scripted control server for registrations: accepts with job id 3002; the user deletes the
// message (the name gDeleteDuringSend) while the exchange runs.
std::string gDeleteDuringSend;
std::atomic<int> gSendFiles{0};
std::vector<std::string> gCancelledIds;
int AcceptingSendFile(const std::string&, const std::string&, Job* job, int&) {
  gSendFiles.fetch_add(1);
  if (!gDeleteDuringSend.empty()) WithdrawJob("ann@example.com", gDeleteDuringSend);
  job->jobId = "3002";
  job->expireTime = "01-01-2099 00:00:00";
  return KT_SVR_RET_OK;
}
int RecordingCancel(const std::string&, const std::string&, const std::string& jobId, bool isUpload) {
  gCancelledIds.push_back(jobId + (isUpload ? " upload" : " download"));
  return KT_SVR_RET_OK;
}

class FrontEndSeamTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    SetRootDir(sandbox_.Path("root"));
    LoadUsers(nullptr);
    WorkerOps ops = DefaultWorkerOps();
    ops.connectDataSock = FakeConnect;
    ops.uploadStep = FakeUpload;
    ops.verifyDownload = FakeVerify;
    ops.closeDataSock = FakeClose;
    ops.cancelJob = FakeCancel;
    ops.fileUploaded = FakeUploaded;
    ops.sleepOneSecond = ShortSleep;
    gWorkerOps = ops;
    gJobLaunchOps.startWorker = CountedStart;
    gRunningWorkers = 0;
    gCancelReports = 0;
    gStepMicros = 200;
    gStarts = 0;
    gSendFiles = 0;
    gDeleteDuringSend.clear();
    gCancelledIds.clear();
  }
  void TearDown() override {
    // No worker may outlive the test's scripted calls.
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (gRunningWorkers.load() > 0 && Clock::now() < end) ShortSleep();
    EXPECT_EQ(gRunningWorkers.load(), 0);
    SetMessageBoxHandler(nullptr);
    gWorkerOps = DefaultWorkerOps();
    gJobLaunchOps = DefaultJobLaunchOps();
    LoadUsers(nullptr);
    sandbox_.Enter();
    LoggedTest::TearDown();
  }

  void AddAccount(const std::string& email) {
    ASSERT_EQ(AddUser(email, email + "/PC", "pw", "uid-" + email), 0);
    sandbox_.Enter();  // the account store became the current directory; the log stays here
  }
  std::string Folder(const std::string& email, const std::string& folder) {
    return KTRootDir + "/" + email + "/" + folder;
  }
  // A registered outgoing job of email in its "Outgoing" folder (directory name = job id).
  void QueueJob(const std::string& email, const std::string& jobId, int32_t size) {
    const std::string dir = Folder(email, kFolderOutgoing) + "/" + jobId;
    ASSERT_EQ(KTMkDir(dir, 0755), 0);
    WriteFile(dir + "/data", std::string(static_cast<size_t>(size), 'd'));
    WriteFile(dir + "/letter", "Subject\nbody\n");
    Job job;
    InitJob(&job);
    job.jobId = jobId;
    job.senderAcct = email + "/PC";
    job.senderEmail = email;
    job.nReceivers = 1;
    job.receiverAcct[0] = "peer@example.net/PC";
    job.receiverEmail[0] = "peer@example.net";
    job.fileSize = size;
    job.expireTime = "01-01-2099 00:00:00";
    ASSERT_EQ(WriteJobInfo(&job, dir + "/info"), 0);
  }
  int Entries(const std::string& folder) {
    KTDir listing;
    if (listing.Open(folder) != 0) return -1;
    int n = 0;
    std::string name;
    while (listing.Next(&name) == 1) ++n;
    return n;
  }
};

TEST_F(FrontEndSeamTest, SnapshotsEveryMillisecondWhileTransfersStartCancelAndFinish) {
  const std::vector<std::string> accounts = {"ann@example.com", "ben@example.com", "cat@example.com"};
  constexpr int kJobsEach = 8;  // more than the five slots: slots are freed and filled again
  std::set<std::string> queued;
  for (size_t a = 0; a < accounts.size(); ++a) {
    AddAccount(accounts[a]);
    for (int k = 0; k < kJobsEach; ++k) {
      const std::string id = std::to_string(1000 + 10 * a + k);
      QueueJob(accounts[a], id, 60 * kStep + 17 * k);
      queued.insert(accounts[a] + "/" + id);
    }
  }

  // Two front-end threads: the list, which only takes snapshots (so that nothing but the
  // snapshot's own lock orders its reads against the engine's writes), and the user, who looks
  // jobs up and deletes every job ending in 3 while it runs.
  gStepMicros = 500;  // a job runs 30 ms or more: many snapshots see each one
  std::atomic<bool> stop{false};
  std::atomic<int> snapshots{0};
  std::set<std::string> seen;
  std::vector<std::string> bad;
  std::thread list([&] {
    std::vector<JobSnapshot> jobs;
    while (!stop.load()) {
      SnapshotJobs(&jobs);
      snapshots.fetch_add(1);
      for (const JobSnapshot& j : jobs) {
        const std::string key = j.email + "/" + j.jobId;
        seen.insert(key);
        const bool sane = queued.count(key) == 1 && j.outgoing && j.status != JOB_FREE &&
                          j.fileOffset <= j.fileSize && j.fileOffset >= -1;
        if (!sane) bad.push_back(key + " status " + std::to_string(j.status) + " offset " +
                                 std::to_string(j.fileOffset) + "/" + std::to_string(j.fileSize));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::string> lookups;
  std::thread user([&] {
    size_t next = 0;
    const std::vector<std::string> all(queued.begin(), queued.end());
    while (!stop.load()) {
      // A job ending in 3 is deleted once a third of it is through.
      for (size_t a = 0; a < accounts.size(); ++a) {
        const std::string id = std::to_string(1000 + 10 * a + 3);
        JobSnapshot one;
        if (SnapshotJob(accounts[a], id, &one) == 1 && one.fileOffset >= 20 * kStep) RequestJobCancel(accounts[a], id);
      }
      const std::string& key = all[next++ % all.size()];
      const std::string email = key.substr(0, key.find('/'));
      const std::string id = key.substr(key.find('/') + 1);
      JobSnapshot one;
      if (SnapshotJob(email, id, &one) == 1 && (one.jobId != id || one.email != email)) lookups.push_back(key);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // The engine thread's part: scans until every job has left "Outgoing" and its worker ended.
  const auto end = Clock::now() + std::chrono::seconds(60);
  bool done = false;
  while (!done && Clock::now() < end) {
    SyncDiskJobsWithMem(gUserCount.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    done = gRunningWorkers.load() == 0;
    for (const std::string& email : accounts) done = done && Entries(Folder(email, kFolderOutgoing)) == 0;
  }
  stop = true;
  list.join();
  user.join();

  ASSERT_TRUE(done) << "jobs still queued or running";
  EXPECT_GT(snapshots.load(), 50);
  EXPECT_TRUE(bad.empty()) << bad.front();
  EXPECT_TRUE(lookups.empty()) << lookups.front();
  // Every job was seen live at least once: the snapshots overlapped every transfer.
  EXPECT_EQ(seen, queued);
  int sent = 0;
  for (const std::string& email : accounts) sent += Entries(Folder(email, kFolderSent));
  EXPECT_EQ(sent + gCancelReports.load(), static_cast<int>(queued.size()));
  EXPECT_GE(gCancelReports.load(), 1) << "no delete reached a running job";
}

TEST_F(FrontEndSeamTest, EngineThreadWaitingOnABoxBlocksNoOtherAccountsTransfer) {
  const std::string ann = "ann@example.com";
  const std::string ben = "ben@example.com";
  AddAccount(ann);
  AddAccount(ben);
  // Ben uploads a large package, slowly enough that it runs for the whole test.
  gStepMicros = 1000;
  QueueJob(ben, "2001", 4000 * kStep);
  SyncJobFolder(&gUsers[1], kFolderOutgoing);
  JobSnapshot before;
  const auto end = Clock::now() + std::chrono::seconds(30);
  while ((SnapshotJob(ben, "2001", &before) == 0 || before.fileOffset < kStep) && Clock::now() < end) ShortSleep();
  ASSERT_GE(before.fileOffset, kStep) << "Ben's upload did not start";

  // Ann's queued message is refused by the control server: the scan shows the verdict in a box
  // (with gJobMutex released) and waits until the user closes it.
  const std::string qDir = Folder(ann, kFolderOutgoing) + "/Q1700000000.1";
  ASSERT_EQ(KTMkDir(qDir, 0755), 0);
  {
    Job job;
    InitJob(&job);
    job.jobId = "Q1700000000.1";
    job.senderAcct = ann + "/PC";
    job.senderEmail = ann;
    job.nReceivers = 1;
    job.receiverAcct[0] = "peer@example.net/PC";
    job.receiverEmail[0] = "peer@example.net";
    ASSERT_EQ(WriteJobInfo(&job, qDir + "/info"), 0);
  }
  gJobLaunchOps.sendFile = RefusedSendFile;
  std::mutex boxMutex;
  std::condition_variable boxChanged;
  bool boxOpen = false;
  bool boxClosed = false;
  std::string boxText;
  SetMessageBoxHandler([&](const std::string& text, const std::string&, int) {
    std::unique_lock<std::mutex> lock(boxMutex);
    boxText = text;
    boxOpen = true;
    boxChanged.notify_all();
    boxChanged.wait(lock, [&] { return boxClosed; });
    return KT_IDOK;
  });
  std::thread engine([&] { SyncJobFolder(&gUsers[0], kFolderOutgoing); });
  {
    std::unique_lock<std::mutex> lock(boxMutex);
    ASSERT_TRUE(boxChanged.wait_for(lock, std::chrono::seconds(30), [&] { return boxOpen; }));
  }
  EXPECT_EQ(boxText, ann + " account not activated or password error\n");

  // While the box stays open, Ben's transfer goes on and the snapshot answers.
  JobSnapshot start;
  ASSERT_EQ(SnapshotJob(ben, "2001", &start), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  JobSnapshot later;
  ASSERT_EQ(SnapshotJob(ben, "2001", &later), 1);
  EXPECT_GE(later.fileOffset - start.fileOffset, 20 * kStep) << "Ben's upload stalled behind Ann's box";
  EXPECT_EQ(later.status, JOB_TRANSFER);
  {
    std::lock_guard<std::mutex> lock(boxMutex);
    EXPECT_FALSE(boxClosed);
  }

  // The user closes the box; Ben's job is then cancelled so that the test ends quickly.
  {
    std::lock_guard<std::mutex> lock(boxMutex);
    boxClosed = true;
  }
  boxChanged.notify_all();
  engine.join();
  EXPECT_TRUE(Exists(qDir)) << "a refused message stays queued";
  EXPECT_EQ(RequestJobCancel(ben, "2001"), 1);
  const auto gone = Clock::now() + std::chrono::seconds(30);
  while (gRunningWorkers.load() > 0 && Clock::now() < gone) ShortSleep();
  EXPECT_FALSE(Exists(Folder(ben, kFolderOutgoing) + "/2001"));
}

TEST_F(FrontEndSeamTest, MessageBeingDeletedIsNeitherLoadedNorAnnounced) {
  const std::string ann = "ann@example.com";
  AddAccount(ann);
  gJobLaunchOps.sendFile = AcceptingSendFile;
  gJobLaunchOps.cancelJob = RecordingCancel;
  QueueJob(ann, "3001", 10 * kStep);
  const std::string queued = Folder(ann, kFolderOutgoing) + "/Q1700000000.7";
  ASSERT_EQ(KTMkDir(queued, 0755), 0);
  {
    Job job;
    InitJob(&job);
    job.jobId = "Q1700000000.7";
    job.senderAcct = ann + "/PC";
    job.senderEmail = ann;
    job.nReceivers = 1;
    job.receiverAcct[0] = "peer@example.net/PC";
    job.receiverEmail[0] = "peer@example.net";
    ASSERT_EQ(WriteJobInfo(&job, queued + "/info"), 0);
  }

  // While the front end removes them, a scan neither loads the job nor announces the message.
  ASSERT_EQ(WithdrawJob(ann, "3001"), 0);
  ASSERT_EQ(WithdrawJob(ann, "Q1700000000.7"), 0);
  SyncJobFolder(&gUsers[0], kFolderOutgoing);
  EXPECT_EQ(gStarts.load(), 0);
  EXPECT_EQ(gSendFiles.load(), 0);
  EndJobWithdrawal(ann, "3001");
  EndJobWithdrawal(ann, "Q1700000000.7");

  // A delete that comes while SendFile runs: the announcement is withdrawn at once and the
  // directory does not take the job id.
  gDeleteDuringSend = "Q1700000000.7";
  SyncJobFolder(&gUsers[0], kFolderOutgoing);
  EXPECT_EQ(gStarts.load(), 1) << "job 3001 loads once it is no longer being deleted";
  EXPECT_EQ(gSendFiles.load(), 1);
  EXPECT_EQ(gCancelledIds, std::vector<std::string>{"3002 upload"});
  EXPECT_FALSE(Exists(Folder(ann, kFolderOutgoing) + "/3002"));
  EndJobWithdrawal(ann, "Q1700000000.7");
}

}  // namespace
