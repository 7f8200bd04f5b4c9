// The engine's job road against a real cargolane-server on loopback: a complete "Q" job in the
// sender's "Outgoing" is registered by a scan (SendFile), renamed to its job id, loaded and sent
// by a real worker thread, reported and moved to "Sent"; the receiver's keep-alive announces it,
// a scan loads it, and its worker downloads, verifies, reports and unpacks it into "Inbox".
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "control/account_commands.h"
#include "control/ctrl_test_env.h"
#include "control/keep_alive.h"
#include "engine/engine_ops.h"
#include "package/package_writer.h"
#include "platform/file_layer.h"
#include "runner/job_discovery.h"
#include "runner/worker.h"
#include "store/job_info.h"
#include "store/mail_store.h"

namespace {

using ctrl_test::CtrlTest;
using ctrl_test::ServerProcess;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr char kAlice[] = "alice@flow.test";
constexpr char kBob[] = "bob@flow.test";

// Waits (at most 30 s) until done() holds.
template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class JobFlowTest : public CtrlTest {
 protected:
  void SetUp() override {
    CtrlTest::SetUp();
    ASSERT_EQ(KTMkDir(sandbox_.Path("server"), 0700), 0);
    server_ = std::make_unique<ServerProcess>(sandbox_.Path("server"));
    ASSERT_EQ(server_->error(), "");
    UseAnchorFile(server_->trustAnchor());
    gCtrlPort = server_->controlPort();
    KTRootDir = sandbox_.Path("root");
    ASSERT_EQ(KTMkDir(KTRootDir, 0700), 0);
    SignUp(0, kAlice);
    SignUp(1, kBob);
    gUserCount = 2;
    gMsgNumChanged = 0;
  }
  void TearDown() override {
    // Every worker has ended once its slot is free and its last counter step is done.
    // The clean-up frees a slot under gJobMutex, so a free slot seen under it is finished with.
    WaitFor([] {
      std::lock_guard<std::mutex> lock(gJobMutex);
      for (int u = 0; u < 2; ++u) {
        for (const Job& job : gUsers[u].jobs) {
          if (job.status.load() != JOB_FREE) return false;
        }
      }
      return true;
    });
    gJobLaunchOps = DefaultJobLaunchOps();
    {
      std::lock_guard<std::mutex> lock(gJobMutex);
      for (User& user : gUsers) InitUser(&user);
    }
    gUserCount = 0;
    ClearNeedSync();
    server_.reset();
    CtrlTest::TearDown();
  }

  void SignUp(int slot, const std::string& email) {
    UserProfile p;
    p.email = email;
    p.account = email + "/PC";
    p.password = "pw-" + email;
    std::string uid;
    ASSERT_EQ(Register(p, uid), KT_SVR_RET_OK);
    User& user = gUsers[slot];
    InitUser(&user);
    user.email = email;
    user.userAcct = *p.account;
    user.uid = uid;
    user.password = *p.password;
    ASSERT_EQ(MakeAccountStore(KTRootDir, email), 0);
  }

  // The job as the front end leaves it: letter, package, info, then the "Q" name. Returns the
  // attachment's bytes.
  std::string QueueJob() {
    const std::string src = sandbox_.Path("src");
    EXPECT_EQ(KTMkDir(src, 0755), 0);
    const std::string attachment(150000, 'z');
    WriteFile(src + "/big file.bin", attachment);
    const std::string outgoing = KTRootDir + "/" + kAlice + "/Outgoing/";
    const std::string tDir = outgoing + "T1700000000.5";
    EXPECT_EQ(KTMkDir(tDir, 0755), 0);
    WriteFile(tDir + "/letter", "Flow\nthe whole road\n");
    std::string paths[2] = {tDir + "/letter", src + "/big file.bin"};
    int32_t sizes[2] = {0, 0};
    const int length = PackFiles(tDir + "/data", 2, paths, sizes, nullptr, nullptr, nullptr);
    EXPECT_GT(length, 0);
    Job job;
    InitJob(&job);
    job.jobId = "T1700000000.5";
    job.senderAcct = std::string(kAlice) + "/PC";
    job.senderEmail = kAlice;
    job.nReceivers = 1;
    job.receiverAcct[0] = std::string(kBob) + "/PC";
    job.receiverEmail[0] = kBob;
    job.fileSize = length;
    GetFileChecksum(tDir + "/data", job.checksum);
    job.uIndex = -1;
    EXPECT_EQ(WriteJobInfo(&job, tDir + "/info"), 0);
    EXPECT_EQ(KTRename(tDir, outgoing + "Q1700000000.5"), 0);
    return attachment;
  }

  std::unique_ptr<ServerProcess> server_;
};

TEST_F(JobFlowTest, QueuedJobTravelsFromOutgoingToInbox) {
  const std::string attachment = QueueJob();
  const std::string outgoing = KTRootDir + "/" + kAlice + "/Outgoing/";
  ASSERT_EQ(FsckJobs(&gUsers[0], kFolderOutgoing), 0);
  ASSERT_TRUE(Exists(outgoing + "Q1700000000.5")) << "a complete job survives the start-up check";

  // Registration, then loading (one scan may do both when the listing shows the new name).
  SyncDiskJobsWithMem(gUserCount.load());
  EXPECT_FALSE(Exists(outgoing + "Q1700000000.5"));
  SyncDiskJobsWithMem(gUserCount.load());
  std::string jobId;
  KTDir sent;
  ASSERT_TRUE(WaitFor([&] {
    if (sent.Open(KTRootDir + "/" + kAlice + "/Sent") != 0) return false;
    return sent.Next(&jobId) == 1;
  })) << LogText()
      << " status " << gUsers[0].jobs[0].status.load();
  sent.Close();
  const std::string sentDir = KTRootDir + "/" + kAlice + "/Sent/" + jobId;
  ASSERT_TRUE(WaitFor([&] { return Exists(sentDir + "/info"); }));
  EXPECT_FALSE(Exists(sentDir + "/data"));
  EXPECT_EQ(IsServerJobId(jobId), 1);

  // The receiver learns of the job and fetches it.
  ASSERT_EQ(KeepAlive(&gUsers[1], gUsers[1].uid, gUsers[1].password), KT_SVR_RET_OK);
  ASSERT_TRUE(Exists(KTRootDir + "/" + kBob + "/Incoming/" + jobId + "/info"));
  SyncDiskJobsWithMem(gUserCount.load());
  const std::string inbox = KTRootDir + "/" + kBob + "/Inbox/" + jobId;
  ASSERT_TRUE(WaitFor([&] { return Exists(inbox + "/files/big file.bin") && !Exists(inbox + "/data"); }))
      << LogText();
  EXPECT_EQ(ReadFile(inbox + "/files/big file.bin"), attachment);
  EXPECT_EQ(ReadFile(inbox + "/letter"), "Flow\nthe whole road\n");
  Job back;
  InitJob(&back);
  ASSERT_EQ(getJobFromFile(inbox + "/info", &back), 0);
  EXPECT_EQ(back.status.load(), JOB_REPORTED);
  Job sentBack;
  InitJob(&sentBack);
  ASSERT_EQ(getJobFromFile(sentDir + "/info", &sentBack), 0);
  EXPECT_EQ(sentBack.status.load(), JOB_REPORTED);
  EXPECT_TRUE(boxes().empty());
}

// The user cancels before the first step: the worker tells the server (CancelJob), the directory
// goes, and the receiver is never offered the job.
TEST_F(JobFlowTest, CancelledJobIsWithdrawn) {
  QueueJob();
  gJobLaunchOps.startWorker = [](Job* job) {
    job->cancelRequested = 1;
    return DefaultJobLaunchOps().startWorker(job);
  };
  SyncDiskJobsWithMem(gUserCount.load());  // registration (and perhaps loading)
  SyncDiskJobsWithMem(gUserCount.load());
  gJobLaunchOps = DefaultJobLaunchOps();
  const std::string outgoing = KTRootDir + "/" + kAlice + "/Outgoing";
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(gJobMutex);
    return CountDirEntries(outgoing) == 0 && gUsers[0].jobs[0].status.load() == 0;
  })) << LogText();
  EXPECT_EQ(CountDirEntries(KTRootDir + "/" + kAlice + "/Sent"), 0);
  ASSERT_EQ(KeepAlive(&gUsers[1], gUsers[1].uid, gUsers[1].password), KT_SVR_RET_OK);
  EXPECT_EQ(CountDirEntries(KTRootDir + "/" + kBob + "/Incoming"), 0) << "a withdrawn job is not announced";
  EXPECT_NE(LogText().find("Cleanup Job: it's a CANCELLED job\n"), std::string::npos);
}

}  // namespace
