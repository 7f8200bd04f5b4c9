// No engine thread holds gJobMutex while it waits on the network, a person or a package: another
// account's worker saves its status meanwhile. Every wait here has a time limit, so a lock held
// across it shows as a failure, not a hang.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "engine/engine_ops.h"
#include "engine/job_snapshot.h"
#include "engine/message_box.h"
#include "model/codes.h"
#include "model/globals.h"
#include "platform/file_layer.h"
#include "runner/job_cleanup.h"
#include "runner/job_discovery.h"
#include "runner/worker.h"
#include "runner/worker_ops.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "store/paths.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::Sandbox;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(5);
constexpr char kAnn[] = "ann@example.com";
constexpr char kBen[] = "ben@example.com";

// Ben's running job, whose worker saves a status while Ann's scan or clean-up waits.
Job* gOther = nullptr;

// Saves a status of Ben's job on a thread of its own; true when the save (which takes gJobMutex)
// ended within kLimit. The thread is handed back to be joined once the waiting side has let go.
bool OtherSaveEndsInTime(std::thread* saver) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  *saver = std::thread([ended] {
    SaveJobStatus(gOther, JOB_TRANSFER);
    ended->set_value();
  });
  return done.wait_for(kLimit) == std::future_status::ready;
}

// What the scripted SendFile and CancelJob do, and what they saw.
enum class Wait { kNone, kInSendFile, kInCancel };
Wait gWaitIn = Wait::kNone;
int gSendResult = KT_SVR_RET_OK;
bool gDeleteDuringSend = false;
int gWaits = 0;
bool gAllInTime = true;
std::thread gSaver;

void WaitForOtherSave() {
  ++gWaits;
  if (!OtherSaveEndsInTime(&gSaver)) gAllInTime = false;
}

int ScriptedSendFile(const std::string&, const std::string&, Job* job, int& newAcct) {
  if (gWaitIn == Wait::kInSendFile) WaitForOtherSave();
  if (gDeleteDuringSend) WithdrawJob(kAnn, "Q1700000000.1");
  if (gSendResult == KT_SVR_RET_OK) {
    job->jobId = "5001";
    job->dataRouterIp = "10.0.0.7";
    job->dataRouterPort = 8080;
    job->expireTime = "01-01-2099 00:00:00";
    newAcct = 0;
  }
  return gSendResult;
}

int ScriptedCancel(const std::string&, const std::string&, const std::string&, bool) {
  if (gWaitIn == Wait::kInCancel) WaitForOtherSave();
  return KT_SVR_RET_OK;
}

int NoWorker(Job*) {
  return 0;
}

void NoConnection(Job* job) {
  job->dataSocket = -1;
}

class EngineLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.Enter();
    KTRootDir = box_.path();
    SetUser(0, kAnn, "pw-ann");
    SetUser(1, kBen, "pw-ben");
    gUserCount = 2;
    gQuotaPageShown = 1;  // no page opened for an out-of-quota verdict
    // Ben's job in its own directory, as its worker holds it.
    InitJob(&other_);
    other_.jobId = "900";
    other_.senderAcct = std::string(kBen) + "/PC";
    other_.senderEmail = kBen;
    other_.uIndex = -1;
    other_.status = JOB_TRANSFER;
    ASSERT_EQ(MakeJobPath(KTRootDir, kBen, kFolderOutgoing, "900", other_.jobDir), 0);
    ASSERT_EQ(KTMkDir(other_.jobDir, 0755), 0);
    gOther = &other_;
    gWaitIn = Wait::kNone;
    gSendResult = KT_SVR_RET_OK;
    gDeleteDuringSend = false;
    gWaits = 0;
    gAllInTime = true;
    gJobLaunchOps.sendFile = ScriptedSendFile;
    gJobLaunchOps.cancelJob = ScriptedCancel;
    gJobLaunchOps.startWorker = NoWorker;
    gWorkerOps.closeDataSock = NoConnection;
  }
  void TearDown() override {
    if (gSaver.joinable()) gSaver.join();
    EndJobWithdrawal(kAnn, "Q1700000000.1");
    gJobLaunchOps = DefaultJobLaunchOps();
    gWorkerOps = DefaultWorkerOps();
    SetMessageBoxHandler({});
    for (User& user : gUsers) InitUser(&user);
    gUserCount = 0;
    gOther = nullptr;
    FreeJob(&other_);
  }

  void SetUser(int slot, const std::string& email, const std::string& password) {
    User& user = gUsers[slot];
    InitUser(&user);
    user.email = email;
    user.userAcct = email + "/PC";
    user.uid = "uid-" + email;
    user.password = password;
    ASSERT_EQ(MakeAccountStore(KTRootDir, email), 0);
  }

  // Ann's complete message waiting in "Outgoing" for its registration.
  std::string QueueMessage() {
    const std::string dir = KTRootDir + "/" + kAnn + "/" + kFolderOutgoing + "/Q1700000000.1";
    EXPECT_EQ(KTMkDir(dir, 0755), 0);
    Job job;
    InitJob(&job);
    job.jobId = "Q1700000000.1";
    job.senderAcct = std::string(kAnn) + "/PC";
    job.senderEmail = kAnn;
    job.nReceivers = 1;
    job.receiverAcct[0] = "peer@example.net/PC";
    job.receiverEmail[0] = "peer@example.net";
    EXPECT_EQ(WriteJobInfo(&job, dir + "/info"), 0);
    return dir;
  }

  Sandbox box_;
  Job other_;
};

// Each wait of a scan's registration: the SendFile exchange, the box of its verdict, the box of an
// account without credentials, and the withdrawal of an announcement whose message was deleted
// during SendFile. Another account's status save goes through meanwhile.
TEST_F(EngineLocksTest, ScanWaitsOnNetworkAndBoxesWithoutTheJobMutex) {
  struct Case {
    const char* name;
    Wait waitIn;
    bool boxWaits;
    int sendResult;
    const char* password;
    bool deleteDuringSend;
    const char* box;  // the box shown, "" for none
    bool renamed;     // the directory takes the job id
  };
  const std::string refused = std::string(kAnn) + " account not activated or password error\n";
  const Case cases[] = {
      {"accepted SendFile", Wait::kInSendFile, false, KT_SVR_RET_OK, "pw-ann", false, "", true},
      {"verdict box", Wait::kNone, true, KT_SVR_RET_PASSWD_ERR, "pw-ann", false, refused.c_str(), false},
      {"no credentials box", Wait::kNone, true, KT_SVR_RET_OK, "", false, refused.c_str(), false},
      {"withdrawal after a delete", Wait::kInCancel, false, KT_SVR_RET_OK, "pw-ann", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUser(0, kAnn, c.password);
    const std::string dir = QueueMessage();
    gWaitIn = c.waitIn;
    gSendResult = c.sendResult;
    gDeleteDuringSend = c.deleteDuringSend;
    gWaits = 0;
    gAllInTime = true;
    std::string shown;
    SetMessageBoxHandler([&](const std::string& text, const std::string&, int) {
      shown = text;
      if (c.boxWaits) WaitForOtherSave();
      return KT_IDOK;
    });
    SyncJobFolder(&gUsers[0], kFolderOutgoing);
    if (gSaver.joinable()) gSaver.join();
    EXPECT_EQ(gWaits, 1);
    EXPECT_TRUE(gAllInTime) << "the scan held gJobMutex while it waited";
    EXPECT_EQ(shown, c.box);
    const std::string renamed = KTRootDir + "/" + kAnn + "/" + kFolderOutgoing + "/5001";
    EXPECT_EQ(Exists(renamed), c.renamed);
    EXPECT_EQ(Exists(dir), !c.renamed);
    EndJobWithdrawal(kAnn, "Q1700000000.1");
    RemoveTree(dir);
    RemoveTree(renamed);
  }
}

// Opens the writing end of fifo once a reader has opened it; -1 when stop() turns true first or
// no reader comes within twice kLimit.
template <typename Stop>
int OpenWriterWhenRead(const std::string& fifo, Stop stop) {
  const auto end = Clock::now() + kLimit + kLimit;
  while (Clock::now() < end && !stop()) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENXIO) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// Lets every later reader of fifo through to an end of file until stop() turns true (a writer
// that comes and goes releases a reader waiting in open), for four times kLimit at most.
template <typename Stop>
void ReleaseReaders(const std::string& fifo, Stop stop) {
  const auto end = Clock::now() + 4 * kLimit;
  while (Clock::now() < end && !stop()) {
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The clean-up of a received job reads the letter and the attachment list out of the package.
// The package here is a pipe that gives nothing until the test lets it, like a slow disk: another
// account's status save goes through while the clean-up waits on it.
TEST_F(EngineLocksTest, CleanupReadsThePackageWithoutTheJobMutex) {
  Job* job = &gUsers[0].jobs[0];
  job->jobId = "4711";
  job->senderAcct = "peer@example.net/PC";
  job->senderEmail = "peer@example.net";
  job->nReceivers = 1;
  job->receiverAcct[0] = std::string(kAnn) + "/PC";
  job->receiverEmail[0] = kAnn;
  job->uIndex = 1;
  job->expireTime = "01-01-2099 00:00:00";
  ASSERT_EQ(MakeJobPath(KTRootDir, kAnn, kFolderIncoming, "4711", job->jobDir), 0);
  ASSERT_EQ(KTMkDir(job->jobDir, 0755), 0);
  ASSERT_EQ(WriteJobInfo(job, job->jobDir + "/info"), 0);
  const std::string fifo = job->jobDir + "/data";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  job->status = JOB_REPORTED;

  std::atomic<bool> ended{false};
  std::thread cleanup([&] {
    CleanupJobEx(job, 0);
    ended = true;
  });
  // The clean-up opens the package for the letter, then for the attachment list, and reads only an
  // end of file. The first read is held until Ben's save is through.
  const auto stop = [&] { return ended.load(); };
  const int fd = OpenWriterWhenRead(fifo, stop);
  const bool reading = fd >= 0;
  const bool inTime = reading && OtherSaveEndsInTime(&gSaver);
  if (fd >= 0) close(fd);
  ReleaseReaders(fifo, stop);
  cleanup.join();
  if (gSaver.joinable()) gSaver.join();
  EXPECT_TRUE(reading) << "the clean-up never read the package";
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(inTime) << "the clean-up held gJobMutex while it read the package";
  EXPECT_TRUE(Exists(KTRootDir + "/" + kAnn + "/" + kFolderInbox + "/4711/info"));
  EXPECT_FALSE(Exists(KTRootDir + "/" + kAnn + "/" + kFolderIncoming + "/4711"));
  EXPECT_EQ(job->status.load(), JOB_FREE);
}

}  // namespace
