// A status change that cannot be written to the job's info file: SaveJobStatus logs and returns
// the failure and leaves the record at the stored status; the worker ends its run there, keeping
// the directory, and a later run from the stored status finishes the job.
//
// The failures are real: the mail root lies on a small file system of its own (a tmpfs, which needs
// root) that is made read-only or filled up; without root a read-only job directory stands in for
// the first case and the full file system is skipped.
#include "runner/worker.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine_ops.h"
#include "model/codes.h"
#include "model/globals.h"
#include "platform/file_layer.h"
#include "runner/job_cleanup.h"
#include "runner/job_discovery.h"
#include "runner/worker_ops.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::WriteFile;

namespace {

constexpr char kAlice[] = "alice@example.com";
constexpr char kBob[] = "bob@example.com";
constexpr char kJobId[] = "4242";

enum class Failure { kReadOnly, kFull };

struct Case {
  const char* name;
  Failure failure;
};
const Case kCases[] = {
    {"read-only job directory", Failure::kReadOnly},
    {"full file system", Failure::kFull},
};

int gUploads = 0;
int gReports = 0;
Job* gStarted = nullptr;

int FakeConnect(Job* job) {
  job->dataSocket = 7;
  return 0;
}
int FakeUpload(Job* job, int) {
  ++gUploads;
  job->fileOffset = job->fileSize;
  return JOB_TRANSFERRED;
}
int FakeVerify(Job*) {
  return JOB_VERIFIED;
}
void FakeClose(Job* job) {
  job->dataSocket = -1;
}
int FakeUploaded(const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&) {
  ++gReports;
  return KT_SVR_RET_OK;
}
void NoSleep() {}
int RecordStart(Job* job) {
  gStarted = job;
  return 0;
}

class SaveStatusTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    root_ = sandbox_.Path("root");
    ASSERT_EQ(KTMkDir(root_, 0755), 0);
    if (geteuid() == 0) {
      mounted_ = mount("cargolane-test", root_.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
    }
    SetRootDir(root_);
    LoadUsers(nullptr);
    AddUser(kAlice, std::string(kAlice) + "/PC", "pw", "77");
    ASSERT_EQ(chdir(sandbox_.Path(".").c_str()), 0);
    jobDir_ = root_ + "/" + kAlice + "/Outgoing/" + kJobId;
    PrepareJob();
    gUploads = 0;
    gReports = 0;
    gStarted = nullptr;
    WorkerOps ops = DefaultWorkerOps();
    ops.connectDataSock = FakeConnect;
    ops.uploadStep = FakeUpload;
    ops.verifyDownload = FakeVerify;
    ops.closeDataSock = FakeClose;
    ops.fileUploaded = FakeUploaded;
    ops.sleepOneSecond = NoSleep;
    gWorkerOps = ops;
    gJobLaunchOps.startWorker = RecordStart;
    ClearNeedSync();
  }
  void TearDown() override {
    MakeWritable();
    gWorkerOps = DefaultWorkerOps();
    gJobLaunchOps = DefaultJobLaunchOps();
    LoadUsers(nullptr);
    if (chdir(sandbox_.Path(".").c_str()) != 0) ADD_FAILURE() << "chdir";
    if (mounted_) umount2(root_.c_str(), MNT_DETACH);
    LoggedTest::TearDown();
  }

  // The queued outgoing job 4242 with status 40 and its package.
  void PrepareJob() {
    ASSERT_EQ(KTMkDir(jobDir_, 0755), 0);
    WriteFile(jobDir_ + "/data", std::string(5000, 'p'));
    WriteFile(jobDir_ + "/letter", "Subject\nbody\n");
    Job job;
    InitJob(&job);
    job.jobId = kJobId;
    job.senderAcct = std::string(kAlice) + "/PC";
    job.senderEmail = kAlice;
    job.nReceivers = 1;
    job.receiverAcct[0] = std::string(kBob) + "/PC";
    job.receiverEmail[0] = kBob;
    job.fileSize = 5000;
    job.expireTime = "01-01-2099 00:00:00";
    job.status = JOB_TRANSFER;
    ASSERT_EQ(WriteJobInfo(&job, jobDir_ + "/info"), 0);
  }

  // Makes writes into the job directory fail; false (with the test skipped) when this machine
  // cannot show the case.
  bool MakeFailing(Failure failure) {
    failure_ = failure;
    if (failure == Failure::kFull) {
      if (!mounted_) return false;
      std::FILE* f = std::fopen((root_ + "/filler").c_str(), "wb");
      if (f == nullptr) return false;
      const std::string block(4096, 'f');
      for (int i = 0; i < 1024 && std::fwrite(block.data(), 1, block.size(), f) == block.size(); ++i) {
      }
      std::fclose(f);
      // Also the last partial block.
      f = std::fopen((root_ + "/filler2").c_str(), "wb");
      if (f != nullptr) {
        for (int i = 0; i < 4096 && std::fputc('f', f) != EOF; ++i) {
        }
        std::fclose(f);
      }
      return true;
    }
    if (mounted_) return mount(nullptr, root_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    return chmod(jobDir_.c_str(), 0555) == 0;
  }
  void MakeWritable() {
    if (failure_ == Failure::kFull) {
      std::remove((root_ + "/filler").c_str());
      std::remove((root_ + "/filler2").c_str());
    } else if (mounted_) {
      mount(nullptr, root_.c_str(), nullptr, MS_REMOUNT, nullptr);
    } else {
      chmod(jobDir_.c_str(), 0755);
    }
  }

  int StoredStatus() {
    Job onDisk;
    InitJob(&onDisk);
    if (getJobFromFile(jobDir_ + "/info", &onDisk) != 0) return -99999;
    return onDisk.status.load();
  }

  // The job loaded into its slot as the engine's scan does; the worker is not started.
  Job* Load() {
    std::lock_guard<std::mutex> lock(gJobMutex);
    if (LoadJob(&gUsers[0], kFolderOutgoing, jobDir_, jobDir_ + "/info") != 1) return nullptr;
    return gStarted;
  }

  std::string root_;
  std::string jobDir_;
  bool mounted_ = false;
  Failure failure_ = Failure::kReadOnly;
};

TEST_F(SaveStatusTest, FailedWriteIsLoggedReturnedAndTheRecordKeepsTheStoredStatus) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Job* job = Load();
    ASSERT_NE(job, nullptr);
    if (!MakeFailing(c.failure)) {
      CleanupJob(job);
      GTEST_SKIP() << "needs root for " << c.name;
    }
    EXPECT_LT(SaveJobStatus(job, JOB_TRANSFERRED), 0);
    EXPECT_EQ(GetJobStatus(job), JOB_TRANSFER) << "the record runs ahead of the disk";
    EXPECT_TRUE(Logged("can't save status 50 of job 4242"));
    MakeWritable();
    EXPECT_EQ(StoredStatus(), JOB_TRANSFER);
    CleanupJob(job);
    EXPECT_TRUE(Exists(jobDir_ + "/info"));
  }
}

TEST_F(SaveStatusTest, WorkerStopsWhereTheDiskStandsAndTheNextRunFinishes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Job* job = Load();
    ASSERT_NE(job, nullptr);
    if (!MakeFailing(c.failure)) {
      CleanupJob(job);
      GTEST_SKIP() << "needs root for " << c.name;
    }
    gUploads = 0;
    gReports = 0;
    ClearNeedSync();
    WorkerThreadFunc(job);
    // The upload finished, but its status could not be stored: no report, the job stays queued
    // with the stored status, the slot is free and no scan was asked for at once.
    EXPECT_EQ(gUploads, 1);
    EXPECT_EQ(gReports, 0);
    EXPECT_EQ(gUsers[0].jobs[0].status.load(), JOB_FREE);
    EXPECT_EQ(GetNeedSync(), 0);
    EXPECT_TRUE(Logged("job 4242 stops with its stored status 40"));
    MakeWritable();
    EXPECT_EQ(StoredStatus(), JOB_TRANSFER);
    ASSERT_TRUE(Exists(jobDir_ + "/data"));

    // The next run from the stored status resumes the transfer and finishes the job.
    job = Load();
    ASSERT_NE(job, nullptr);
    WorkerThreadFunc(job);
    EXPECT_EQ(gReports, 1);
    EXPECT_FALSE(Exists(jobDir_));
    EXPECT_TRUE(Exists(root_ + "/" + kAlice + "/Sent/" + kJobId + "/info"));
    // The job again for the next case.
    RemoveTree(root_ + "/" + kAlice + "/Sent/" + kJobId);
    PrepareJob();
  }
}

}  // namespace
