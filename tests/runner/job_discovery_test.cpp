/*
 * Tests how job directories on disk become running jobs, with a scripted SendFile and a worker
 * starter that just records the job it is given. A queued "Q" directory is announced through
 * SendFile, renamed to the id the server gave, then loaded into a slot of its account and passed
 * to the starter; other directories are loaded, repaired, set aside or removed according to their
 * info. The tests write directories with genuine info files, run a repair, a scan or an engine
 * pass, and then look at disk, slots and message boxes. Accounts, operation tables and sync flags
 * are globals, so SetUp and TearDown reset them around each test. One test puts the default
 * starter back to run a worker on its own thread.
 */
#include "runner/job_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "model/codes.h"
#include "model/globals.h"
#include "platform/file_layer.h"
#include "runner/engine_thread.h"
#include "runner/worker.h"
#include "store/build_lock.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "support/sandbox.h"
#include "transfer/web_address.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

constexpr char kAlice[] = "alice@example.com";
constexpr char kBob[] = "bob@example.com";

// The scripted control server and thread starter.
struct FakeLaunch {
  std::vector<int> sendResults;  // consumed in order; 1000 when empty
  int sendCalls = 0;
  std::string acceptedId = "555";
  std::string uid;
  // Points into the job slots of gUsers and owns nothing: once a slot is reset, the entry shows
  // the emptied job.
  std::vector<Job*> started;
  // Any value but 0 makes the starter fail, and the job is then not recorded.
  int startResult = 0;
};
// The fakes are free functions and reach the running test's script through this pointer.
FakeLaunch* gLaunch = nullptr;

// Call n gets entry n of sendResults, counted over the whole test unless sendCalls is reset; past
// the end every call is accepted. With two entries the third call returns KT_SVR_RET_OK. The job
// is filled in on acceptance only, so after a failure it still carries its "Q" id.
int FakeSendFile(const std::string& uid, const std::string&, Job* job, int& newAcct) {
  gLaunch->uid = uid;
  const size_t call = static_cast<size_t>(gLaunch->sendCalls++);
  const int rc = call < gLaunch->sendResults.size() ? gLaunch->sendResults[call] : KT_SVR_RET_OK;
  if (rc == KT_SVR_RET_OK) {
    job->jobId = gLaunch->acceptedId;
    job->dataRouterIp = "10.0.0.7";
    job->dataRouterPort = 8080;
    job->expireTime = "01-01-2099 00:00:00";
    newAcct = 0;
  }
  return rc;
}

// No thread runs the job, so its slot stays occupied until the test resets it. Tests rely on this
// to fill slots and to look at a job just as it was loaded.
int FakeStart(Job* job) {
  if (gLaunch->startResult == 0) gLaunch->started.push_back(job);
  return gLaunch->startResult;
}

struct Box {
  std::string text, caption;
};

class JobDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.Enter();
    // Must come before SetUser, which creates the account's folders below this root.
    KTRootDir = box_.path();
    SetUser(0, kAlice, "uidA");
    SetUser(1, kBob, "uidB");
    gUserCount = 2;
    gLaunch = &launch_;
    gJobLaunchOps.sendFile = FakeSendFile;
    gJobLaunchOps.startWorker = FakeStart;
    // The out-of-quota page is shown once per run of the process, so a mark left by an earlier
    // test would keep it from opening here.
    gQuotaPageShown = 0;
    gMsgNumChanged = 0;
    ClearNeedSync();
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, int) {
      boxes_.push_back({text, caption});
      return KT_IDOK;
    });
    SetOpenAddressHandler([this](const std::string& address) {
      opened_.push_back(address);
      return 0;
    });
  }
  void TearDown() override {
    gJobLaunchOps = DefaultJobLaunchOps();
    gWorkerOps = DefaultWorkerOps();
    // Both handlers capture the fixture, so they have to go before it is destroyed.
    SetMessageBoxHandler({});
    SetOpenAddressHandler({});
    for (User& user : gUsers) InitUser(&user);
    gUserCount = 0;
    ClearNeedSync();
    gLaunch = nullptr;
  }

  void SetUser(int slot, const std::string& email, const std::string& uid) {
    User& user = gUsers[slot];
    InitUser(&user);
    user.email = email;
    // Same form as the senderAcct that MakeJobDir writes. The two must match for a queued job to
    // be sent, which one test below breaks on purpose.
    user.userAcct = email + "/PC";
    user.uid = uid;
    user.password = "pw-" + uid;
    ASSERT_EQ(MakeAccountStore(KTRootDir, email), 0);
  }

  std::string Path(const char* email, const char* folder, const std::string& name) const {
    return KTRootDir + "/" + email + "/" + folder + "/" + name;
  }

  // A job directory with an info file from alice to the receivers; data of dataSize bytes when not
  // negative.
  std::string MakeJobDir(const char* email, const char* folder, const std::string& name,
                         const std::string& jobId, int32_t status = JOB_TRANSFER, int32_t fileSize = 10,
                         int dataSize = -1, std::vector<std::string> receivers = {kBob}) {
    // The directory name and the id in the info are separate arguments, so a test can build a
    // directory that names another job.
    const std::string dir = Path(email, folder, name);
    EXPECT_EQ(KTMkDir(dir, 0755), 0);
    Job job;
    InitJob(&job);
    job.jobId = jobId;
    job.senderAcct = std::string(kAlice) + "/PC";
    job.senderEmail = kAlice;
    job.nReceivers = static_cast<int32_t>(receivers.size());
    for (size_t i = 0; i < receivers.size(); ++i) {
      job.receiverEmail[i] = receivers[i];
      job.receiverAcct[i] = receivers[i] + "/PC";
    }
    // The announced package size, independent of the bytes written to data below. Passing 500 and
    // 499 gives a package one byte short; a dataSize of 0 gives an empty file and -1 none.
    job.fileSize = fileSize;
    job.expireTime = "01-01-2099 00:00:00";
    job.status = status;
    EXPECT_EQ(WriteJobInfo(&job, dir + "/info"), 0);
    if (dataSize >= 0) WriteFile(dir + "/data", std::string(static_cast<size_t>(dataSize), 'd'));
    return dir;
  }

  static std::string InfoJobId(const std::string& dir) {
    Job job;
    InitJob(&job);
    // Returned instead of failing, so a comparison with the expected id fails and shows the
    // reason.
    if (getJobFromFile(dir + "/info", &job) != 0) return "<unreadable>";
    return job.jobId;
  }

  Sandbox box_;
  FakeLaunch launch_;
  std::vector<Box> boxes_;
  std::vector<std::string> opened_;
};

TEST_F(JobDiscoveryTest, FsckJobsRepairsOrRemoves) {
  struct Entry {
    const char* name;
    const char* folder;
    const char* kind;  // how the entry is made
    bool stays;
  };
  const Entry entries[] = {
      {"100", "Incoming", "partial download", true},
      {"101", "Incoming", "data longer than announced", false},
      {"102", "Incoming", "damaged info, good backup", true},
      {"103", "Incoming", "damaged info, no backup", false},
      {"104", "Incoming", "no info", false},
      {"105", "Incoming", "damaged info, damaged backup", false},
      {"stray", "Incoming", "a file", false},
      {"106.rm", "Incoming", "half-deleted job", false},
      {"200", "Outgoing", "complete package", true},
      {"201", "Outgoing", "package shorter than announced", false},
      {"T1700000000", "Outgoing", "no info", false},
      {"T1700000003", "Outgoing", "no info yet, a front end still writing it", true},
      {"Q1700000001", "Outgoing", "complete package", true},
      {"202", "Outgoing", "damaged info, good backup", true},
  };
  const std::string garbage = "this is no compressed info text";
  // Declared outside the loop because the lock must still be held when FsckJobs runs. It is what
  // separates T1700000003, which stays, from T1700000000, which has no info either and is removed.
  JobBuildLock frontEnd;
  for (const Entry& e : entries) {
    const std::string kind = e.kind;
    const std::string dir = Path(kBob, e.folder, e.name);
    if (kind == "a file") {
      WriteFile(dir, "junk");
    } else if (kind == "no info") {
      KTMkDir(dir, 0755);
    } else if (kind == "no info yet, a front end still writing it") {
      ASSERT_EQ(frontEnd.Begin(dir), 0);
      WriteFile(dir + "/letter", "half a message");
    } else if (kind == "half-deleted job") {
      // Info and package are complete, 500 of 500 bytes, so the ".rm" in the name is the one
      // reason to remove it.
      MakeJobDir(kBob, e.folder, e.name, "106", JOB_TRANSFER, 500, 500);
    } else if (kind == "partial download") {
      // 200 of 500 bytes is a normal state for a download, which can go on from there. An outgoing
      // package has to be complete, so 499 of 500 is enough to remove it.
      MakeJobDir(kBob, e.folder, e.name, e.name, JOB_TRANSFER, 500, 200);
    } else if (kind == "data longer than announced") {
      MakeJobDir(kBob, e.folder, e.name, e.name, JOB_TRANSFER, 500, 600);
    } else if (kind == "complete package") {
      MakeJobDir(kBob, e.folder, e.name, e.name, JOB_TRANSFER, 500, 500);
    } else if (kind == "package shorter than announced") {
      MakeJobDir(kBob, e.folder, e.name, e.name, JOB_TRANSFER, 500, 499);
    } else {
      // The kinds left over all have a damaged info. Each starts as a complete job, so that the
      // info alone decides its fate.
      MakeJobDir(kBob, e.folder, e.name, e.name, JOB_TRANSFER, 500, 500);
      if (kind != "damaged info, no backup") {
        // Has to run before the info is overwritten below, because the good backup is a copy of
        // the still readable info.
        WriteFile(dir + "/info.bak", kind == "damaged info, good backup" ? ReadFile(dir + "/info") : garbage);
      }
      WriteFile(dir + "/info", garbage);
    }
  }

  // The outgoing entries name alice as sender but lie in bob's account, and the complete ones
  // still stay: this pass does not ask whose job it is. LoadJob does.
  EXPECT_EQ(FsckJobs(&gUsers[1], kFolderIncoming), 0);
  EXPECT_EQ(FsckJobs(&gUsers[1], kFolderOutgoing), 0);

  for (const Entry& e : entries) {
    SCOPED_TRACE(std::string(e.name) + ": " + e.kind);
    const std::string dir = Path(kBob, e.folder, e.name);
    EXPECT_EQ(Exists(dir), e.stays);
    EXPECT_FALSE(Exists(dir + ".rm"));
    EXPECT_FALSE(Exists(dir + ".rm.rm"));
    // The directory still being written has no info yet, so there is no id to compare. It is
    // picked out by the words in its kind.
    if (e.stays && std::string(e.kind).find("still writing") == std::string::npos) {
      EXPECT_EQ(InfoJobId(dir), e.name) << "info readable";
    }
  }
}

TEST_F(JobDiscoveryTest, SendFileVerdicts) {
  // The KT_SVR_RET_DB_FAILED row spells this sentence differently and has another caption, so it
  // can't share the constant. The texts are compared letter by letter.
  const std::string network =
      "Sorry, Cargolane has encounted a network error. I will retry later, and you don't need to do "
      "anything.";
  const std::string restart = "Sorry, Cargolane is having a problem. Please exit and restart";
  const std::string sending =
      "Sorry, Cargolane is having a problem sending or receiving data. I will retry later, and you don't "
      "need "
      "to do anything.";
  struct Verdict {
    int rc;
    std::string text;
    const char* caption;
  };
  // An empty text means that no box may appear. KT_ERROR_OUT_OF_QUOTA is listed twice so that the
  // second time shows the page is not opened again.
  const Verdict verdicts[] = {
      {KT_SVR_RET_PASSWD_ERR, "alice@example.com account not activated or password error\n",
       "Server Message"},
      {KT_SVR_RET_AUTO_LOGOFF,
       "The account alice@example.com is being used on another machine. You can continue to use Cargolane on "
       "this machine only when there's no Cargolane activities on the other machine.\n",
       "Server Message"},
      {KT_ERROR_OUT_OF_QUOTA, "", ""},
      {KT_INVALID_SOCKET, network, "Error Message"},
      {KT_ERROR_SOCKET, network, "Error Message"},
      {KT_ERROR_COMPRESSION, restart, "Error Message"},
      {KT_ERROR_UNKNOWN_ERROR, restart, "Error Message"},
      {KT_ERROR_NETWORK_SENDING, sending, "Error Message"},
      {KT_ERROR_NETWORK_RECEIVING, sending, "Error Message"},
      {KT_SVR_RET_EXCEED_FILESIZE_LIMIT, "Sorry, you're over your limit. Please refer to FAQs for remedies",
       "Error Message"},
      {KT_SVR_RET_EXCEED_SEND_LIMIT,
       "Limit exceeded, you can't Cargolane others anymore though you can still receive.", "Error Message"},
      {KT_SVR_RET_DB_FAILED,
       "Sorry, Cargolane has encountered a network error. I will retry later, and you don't need to do "
       "anything.",
       "Server Message"},
      {KT_SVR_RET_NEED_SW_UPGRADE,
       "Sorry, there is a problem with your current version of Cargolane. Please visit " + WebSiteAddress() +
           " and reinstall",
       "Message"},
      {KT_ERROR_OUT_OF_QUOTA, "", ""},
  };
  // Failures on the way are offered again as soon as the service answers; refusals wait.
  const std::set<int> passing = {KT_INVALID_SOCKET, KT_ERROR_SOCKET, KT_ERROR_NETWORK_SENDING,
                                 KT_ERROR_NETWORK_RECEIVING, KT_SVR_RET_DB_FAILED};
  // One directory serves all rows: since no verdict removes or renames it, each scan finds it and
  // offers it again.
  const std::string dir = MakeJobDir(kAlice, kFolderOutgoing, "Q1700000000", "Q1700000000", JOB_FREE);
  // Drops a retry that an earlier test may have left noted, which would spoil the first row.
  TakeRegisterRetry();
  for (const Verdict& v : verdicts) {
    SCOPED_TRACE(v.rc);
    boxes_.clear();
    launch_.sendResults = {v.rc};
    // The script is indexed by this count, so it goes back to 0 together with the new one-entry
    // script.
    launch_.sendCalls = 0;
    SyncJobFolder(&gUsers[0], kFolderOutgoing);
    EXPECT_EQ(launch_.sendCalls, 1) << "a refused job is offered again at every scan";
    // Taking the retry also clears it. KT_ERROR_SOCKET is in the passing set and must leave one;
    // KT_SVR_RET_PASSWD_ERR is not and must leave none.
    EXPECT_EQ(TakeRegisterRetry(), passing.count(v.rc) == 1);
    EXPECT_FALSE(TakeRegisterRetry()) << "the retry is taken once";
    EXPECT_EQ(launch_.uid, "uidA");
    EXPECT_TRUE(Exists(dir));
    EXPECT_EQ(InfoJobId(dir), "Q1700000000");
    if (v.text.empty()) {
      EXPECT_TRUE(boxes_.empty());
    } else {
      ASSERT_EQ(boxes_.size(), 1u);
      EXPECT_EQ(boxes_[0].text, v.text);
      EXPECT_EQ(boxes_[0].caption, v.caption);
    }
  }
  ASSERT_EQ(opened_.size(), 1u) << "the out-of-quota page opens once per run";
  EXPECT_EQ(opened_[0], OutOfQuotaAddress(kAlice));
  // No failed announcement asks for a scan by itself, or the engine would offer the job over and
  // over without a pause.
  EXPECT_EQ(GetNeedSync(), 0);
  EXPECT_TRUE(launch_.started.empty());
}

TEST_F(JobDiscoveryTest, AcceptedJobIsRenamedThenLoaded) {
  const std::string qDir = MakeJobDir(kAlice, kFolderOutgoing, "Q1700000000", "Q1700000000", JOB_FREE);
  const std::string tDir = Path(kAlice, kFolderOutgoing, "T1700000009");
  KTMkDir(tDir, 0755);

  SyncJobFolder(&gUsers[0], kFolderOutgoing);

  EXPECT_EQ(launch_.sendCalls, 1);
  EXPECT_FALSE(Exists(qDir));
  const std::string jobDir = Path(kAlice, kFolderOutgoing, "555");
  EXPECT_EQ(InfoJobId(jobDir), "555");
  EXPECT_TRUE(Exists(tDir)) << "a directory being built is left alone";
  // The rename asks for another scan, since it is a scan that finds the directory under its new
  // name and loads it.
  EXPECT_NE(GetNeedSync(), 0);
  EXPECT_EQ(gMsgNumChanged.load(), 1);

  // The renamed directory is loaded by the next scan (or already by this one, when the listing
  // showed the new name).
  SyncJobFolder(&gUsers[0], kFolderOutgoing);
  ASSERT_EQ(launch_.started.size(), 1u);
  Job* job = launch_.started[0];
  EXPECT_EQ(job, &gUsers[0].jobs[0]);
  EXPECT_EQ(job->uIndex, -1);
  EXPECT_EQ(job->status.load(), JOB_TRANSFER);
  EXPECT_EQ(job->jobDir, jobDir);
  // MakeJobDir sets no port, so 8080 can only come from the SendFile answer: it was written to the
  // info before the rename and read back by the load.
  EXPECT_EQ(job->dataRouterPort, 8080);
  EXPECT_EQ(launch_.sendCalls, 1);

  SyncJobFolder(&gUsers[0], kFolderOutgoing);
  EXPECT_EQ(launch_.started.size(), 1u) << "a running job is not loaded twice";
}

TEST_F(JobDiscoveryTest, FailedRenameIsRetriedWithoutRegisteringAgain) {
  const std::string qDir = MakeJobDir(kAlice, kFolderOutgoing, "Q1700000000", "Q1700000000", JOB_FREE);
  // Something already holds the server's name: the rename after the accepted SendFile fails.
  const std::string blocker = Path(kAlice, kFolderOutgoing, "555");
  KTMkDir(blocker, 0755);
  // A POSIX rename may replace an empty directory. With a file in it the target can't be replaced,
  // and the file's survival is checked below.
  WriteFile(blocker + "/leftover", "x");

  SyncJobFolder(&gUsers[0], kFolderOutgoing);
  EXPECT_EQ(launch_.sendCalls, 1);
  EXPECT_TRUE(Exists(qDir));
  // This is what prevents a second announcement: the next scan reads an id that is no longer the
  // "Q" name and only has to repeat the rename.
  EXPECT_EQ(InfoJobId(qDir), "555") << "the accepted job id is kept in the info";
  EXPECT_EQ(ReadFile(blocker + "/leftover"), "x") << "an existing directory is never replaced";

  RemoveTree(blocker);
  SyncJobFolder(&gUsers[0], kFolderOutgoing);
  EXPECT_EQ(launch_.sendCalls, 1) << "the receivers must not get the message twice";
  EXPECT_FALSE(Exists(qDir));
  EXPECT_EQ(InfoJobId(blocker), "555");
}

TEST_F(JobDiscoveryTest, LoadJobRules) {
  struct Case {
    const char* name;
    const char* email;
    const char* folder;
    // The first three characters also name the directory, so "309/../../x" lies in directory 309
    // with an info that does not match it.
    std::string jobId;
    // The status stored in the info. KT_ERROR_SOCKET and JOB_FREE are loaded as JOB_TRANSFER, so
    // the transfer starts again, while verified, reported and cancel-requested jobs keep theirs
    // and go on from that point.
    int32_t status;
    std::vector<std::string> receivers;
    bool garbleInfo;
    bool loaded;
    bool dirStays;
    int32_t loadedStatus;
    // The account's place among the receivers, counted from 1: with carol first and bob second,
    // bob gets 2. The sender's own job has -1. Rows that are not loaded leave the value unchecked.
    int32_t uIndex;
  };
  const Case cases[] = {
      {"incoming download",
       kBob,
       "Incoming",
       "300",
       KT_ERROR_SOCKET,
       {kBob},
       false,
       true,
       true,
       JOB_TRANSFER,
       1},
      {"second receiver",
       kBob,
       "Incoming",
       "301",
       JOB_FREE,
       {"carol@example.com", kBob},
       false,
       true,
       true,
       JOB_TRANSFER,
       2},
      {"report status kept",
       kBob,
       "Incoming",
       "302",
       JOB_VERIFIED,
       {kBob},
       false,
       true,
       true,
       JOB_VERIFIED,
       1},
      {"final status kept",
       kBob,
       "Incoming",
       "303",
       JOB_REPORTED,
       {kBob},
       false,
       true,
       true,
       JOB_REPORTED,
       1},
      {"cancel kept",
       kAlice,
       "Outgoing",
       "304",
       JOB_CANCEL_REQUESTED,
       {kBob},
       false,
       true,
       true,
       JOB_CANCEL_REQUESTED,
       -1},
      {"own job in Incoming", kAlice, "Incoming", "305", JOB_TRANSFER, {kBob}, false, false, false, 0, 0},
      {"foreign job in Outgoing", kBob, "Outgoing", "306", JOB_TRANSFER, {kBob}, false, false, false, 0, 0},
      {"unreadable info", kBob, "Incoming", "307", JOB_TRANSFER, {kBob}, true, false, false, 0, 0},
      {"receiver not named",
       kBob,
       "Incoming",
       "308",
       JOB_TRANSFER,
       {"carol@example.com"},
       false,
       false,
       true,
       0,
       0},
      // An info that names another job than its directory does is repaired at once, never retried.
      {"job id that is no directory name",
       kBob,
       "Incoming",
       "309/../../x",
       JOB_TRANSFER,
       {kBob},
       false,
       false,
       false,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User* user = std::string(c.email) == kAlice ? &gUsers[0] : &gUsers[1];
    // Each loaded row expects slot 0, which the row before may still occupy because no worker runs
    // to free it.
    for (Job& job : user->jobs) ResetJob(&job);
    launch_.started.clear();
    const std::string name = c.jobId.substr(0, 3);
    const std::string dir = MakeJobDir(c.email, c.folder, name, c.jobId, c.status, 10, -1, c.receivers);
    if (c.garbleInfo) WriteFile(dir + "/info", "garbage");

    // 0 covers each way of not loading: directory removed, set aside or left in place. The checks
    // below tell them apart.
    EXPECT_EQ(LoadJob(user, c.folder, dir, dir + "/info"), c.loaded ? 1 : 0);

    EXPECT_EQ(Exists(dir), c.dirStays);
    // An info that does not expand sets its directory aside, package and all; nothing is deleted.
    EXPECT_EQ(Exists(dir + ".bad"), c.garbleInfo);
    if (c.garbleInfo) {
      EXPECT_EQ(ReadFile(dir + ".bad/info"), "garbage");
    }
    ASSERT_EQ(launch_.started.size(), c.loaded ? 1u : 0u);
    if (c.loaded) {
      Job* job = launch_.started[0];
      EXPECT_EQ(job, &user->jobs[0]);
      EXPECT_EQ(job->status.load(), c.loadedStatus);
      EXPECT_EQ(job->uIndex, c.uIndex);
      EXPECT_EQ(job->jobDir, dir);
      EXPECT_EQ(job->dataSocket, -1);
      // Socket and offset must be -1 and not 0, since 0 is a valid descriptor and a valid position
      // in a file.
      EXPECT_EQ(job->fileOffset.load(), -1);
    } else {
      // A job that is turned down must not leave a slot claimed, or the account would run out of
      // slots.
      EXPECT_EQ(user->jobs[0].status.load(), JOB_FREE);
    }
  }
}

// The worker of a job in a slot rewrites its info without gJobMutex (the clean-up of a finished
// incoming job lists its attachments in it), and a front end may rewrite the info of any job,
// while the scan runs. The scan leaves the job in the slot alone, and loads a job whose info is
// being rewritten from a whole info; a job directory is never lost.
TEST_F(JobDiscoveryTest, ScanDuringInfoRewritesNeverLosesTheJob) {
  const std::string dir = MakeJobDir(kBob, kFolderIncoming, "700", "700");
  const std::string info = dir + "/info";
  Job* held = &gUsers[1].jobs[0];
  // Id and status are all that is set here, which is enough for the scan to see that directory 700
  // is already taken.
  held->jobId = "700";
  held->status = JOB_TRANSFER;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Job copy;
    InitJob(&copy);
    // The writer works on its own copy, read once, so resetting the slot later does not change
    // what it writes.
    if (getJobFromFile(info, &copy) != 0) return;
    while (!stop.load()) WriteJobInfo(&copy, info);
    FreeJob(&copy);
  });
  int lost = 0;
  // Repeated because a clash with the rewriting is a matter of timing; it stops at the first loss.
  for (int i = 0; i < 300 && lost == 0; ++i) {
    SyncJobFolder(&gUsers[1], kFolderIncoming);
    if (!Exists(dir)) ++lost;
  }
  EXPECT_EQ(lost, 0) << "the scan removed the directory of a job in a slot";
  EXPECT_TRUE(launch_.started.empty());

  // The slot frees; the info is still being rewritten: the next scans load the job, whole.
  {
    std::lock_guard<std::mutex> slotLock(gJobSlotMutex);
    ResetJob(held);
  }
  for (int i = 0; i < 300 && lost == 0; ++i) {
    SyncJobFolder(&gUsers[1], kFolderIncoming);
    if (!Exists(dir)) ++lost;
    // Each load is checked and the slot freed at once, so the next pass has to load the job again.
    // That gives up to 300 loads against an info that keeps changing.
    if (!launch_.started.empty()) {
      ASSERT_EQ(launch_.started.size(), 1u);
      EXPECT_EQ(launch_.started[0]->jobId, "700");
      // Checked along with the id to show that further fields of the info arrived as well.
      EXPECT_EQ(launch_.started[0]->expireTime, "01-01-2099 00:00:00");
      std::lock_guard<std::mutex> slotLock(gJobSlotMutex);
      ResetJob(launch_.started[0]);
      launch_.started.clear();
    }
  }
  // The thread uses stop and info by reference, so it must be joined before they go out of scope.
  // The checks that follow then look at a directory nobody writes to.
  stop = true;
  writer.join();
  EXPECT_EQ(lost, 0);
  EXPECT_FALSE(Exists(dir + ".bad"));

  // A directory set aside is never loaded, repaired or removed again.
  const std::string aside = MakeJobDir(kBob, kFolderIncoming, "701.bad", "701");
  WriteFile(aside + "/info", "garbage");
  SyncJobFolder(&gUsers[1], kFolderIncoming);
  FsckJobs(&gUsers[1], kFolderIncoming);
  EXPECT_EQ(ReadFile(aside + "/info"), "garbage");
  EXPECT_FALSE(Exists(aside + ".bad"));
}

TEST_F(JobDiscoveryTest, SlotsAndThreadFailures) {
  // One job more than there are slots: with five slots, six directories named 400 to 405.
  for (int i = 0; i < MAX_JOBS_PER_QUEUE + 1; ++i) {
    MakeJobDir(kBob, kFolderIncoming, std::to_string(400 + i), std::to_string(400 + i));
  }
  SyncJobFolder(&gUsers[1], kFolderIncoming);
  EXPECT_EQ(launch_.started.size(), 5u) << "five slots per account";
  // The order of a directory listing is not fixed, so the test can't say which job waits. Neither
  // the first nor the last may be removed, whichever it is.
  EXPECT_EQ(Exists(Path(kBob, kFolderIncoming, "400")) + Exists(Path(kBob, kFolderIncoming, "405")), 2);

  // A slot frees: the waiting job is loaded into it at the next scan.
  Job* freed = &gUsers[1].jobs[2];
  // The directory of the job that held this slot is still there, so two jobs now compete for it.
  // The test therefore checks which slot is filled, not by which job.
  ResetJob(freed);
  launch_.started.clear();
  SyncJobFolder(&gUsers[1], kFolderIncoming);
  ASSERT_EQ(launch_.started.size(), 1u);
  EXPECT_EQ(launch_.started[0], freed);

  // No thread: the slot stays free and the job waits on disk.
  ResetJob(freed);
  launch_.startResult = -1;
  launch_.started.clear();
  SyncJobFolder(&gUsers[1], kFolderIncoming);
  // The slot has to be given back when the start fails; otherwise it would stay occupied by a job
  // that nobody runs.
  EXPECT_EQ(freed->status.load(), JOB_FREE);
  EXPECT_TRUE(freed->jobId.empty());
}

TEST_F(JobDiscoveryTest, ScanOfAllAccounts) {
  MakeJobDir(kBob, kFolderIncoming, "500", "500");
  MakeJobDir(kAlice, kFolderOutgoing, "501", "501");
  KTMkDir(Path(kBob, kFolderIncoming, "502"), 0755);   // abnormal: no info; left alone while running
  MakeJobDir(kBob, kFolderIncoming, "503.rm", "503");  // a deletion under way is no job
  // Set to 0 so that the recent time checked at the end can only come from this scan.
  gLastSyncTime = 0;
  EXPECT_EQ(SyncDiskJobsWithMem(gUserCount.load()), 0);
  EXPECT_EQ(launch_.started.size(), 2u);
  EXPECT_EQ(gUsers[1].jobs[0].jobId, "500");
  EXPECT_EQ(gUsers[0].jobs[0].jobId, "501");
  // FsckJobs removes such a directory, as entry 104 above shows; the running scan must not,
  // because someone may be about to write the info.
  EXPECT_TRUE(Exists(Path(kBob, kFolderIncoming, "502")));
  EXPECT_TRUE(Exists(Path(kBob, kFolderIncoming, "503.rm")));
  EXPECT_GE(gLastSyncTime.load(), EngineNow() - 5);
}

// A real worker thread: it waits for the scan to release gJobMutex, then cleans up a finished job.
TEST_F(JobDiscoveryTest, LoadedWorkerRunsOnItsOwnThread) {
  // Only the starter goes back to the default; SendFile stays scripted.
  gJobLaunchOps.startWorker = DefaultJobLaunchOps().startWorker;
  // JOB_REPORTED is a final status, so the worker has nothing left to transfer and goes on to the
  // clean-up without needing a server.
  MakeJobDir(kAlice, kFolderOutgoing, "600", "600", JOB_REPORTED, 10, 10);
  SyncJobFolder(&gUsers[0], kFolderOutgoing);
  const std::string sent = Path(kAlice, kFolderSent, "600");
  // The clean-up frees the slot under gJobMutex: a free slot seen under it is finished with.
  auto running = [] {
    std::lock_guard<std::mutex> lock(gJobMutex);
    return gUsers[0].jobs[0].status.load() != JOB_FREE;
  };
  // Waits at most 500 times 10 ms, about 5 s. It needs both conditions: the slot free and the
  // directory already in "Sent".
  for (int i = 0; i < 500 && (running() || !Exists(sent)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Exists(sent));
  EXPECT_FALSE(Exists(Path(kAlice, kFolderOutgoing, "600")));
  EXPECT_FALSE(Exists(sent + "/data"));
  // The worker's last steps follow the clean-up; give them a moment before the globals are reset.
  for (int i = 0; i < 500 && gMsgNumChanged.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(gMsgNumChanged.load(), 1);
}

TEST_F(JobDiscoveryTest, QueuedJobOfAnAccountNotSignedInWaits) {
  const std::string dir = MakeJobDir(kAlice, kFolderOutgoing, "Q1700000000", "Q1700000000", JOB_FREE);
  gUsers[0].userAcct = "alice@example.com/Other";
  SyncJobFolder(&gUsers[0], kFolderOutgoing);
  EXPECT_EQ(launch_.sendCalls, 0) << "no SendFile without the sender's credentials";
  EXPECT_TRUE(Exists(dir));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, std::string(kAlice) + " account not activated or password error\n");
  EXPECT_EQ(boxes_[0].caption, "Server Message");

  // Told once: later scans wait without a word, also while the account has a slot but no password.
  SyncJobFolder(&gUsers[0], kFolderOutgoing);
  gUsers[0].userAcct = std::string(kAlice) + "/PC";
  // The other way to be without credentials: the account matches again, but there is no password
  // to sign in with.
  gUsers[0].password.clear();
  SyncJobFolder(&gUsers[0], kFolderOutgoing);
  EXPECT_EQ(launch_.sendCalls, 0);
  EXPECT_EQ(boxes_.size(), 1u);

  // Signed in again: the message goes out at the next scan.
  gUsers[0].password = "pw-uidA";
  SyncJobFolder(&gUsers[0], kFolderOutgoing);
  EXPECT_EQ(launch_.sendCalls, 1);
  EXPECT_EQ(launch_.uid, "uidA");
  EXPECT_FALSE(Exists(dir));
  EXPECT_TRUE(Exists(Path(kAlice, kFolderOutgoing, "555")));
  EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(JobDiscoveryTest, ScanRepairsDirectoriesNamingAnotherJob) {
  // Announced as 555 already, and 555 is there: the "Q" directory is a duplicate and goes.
  const std::string dup = MakeJobDir(kAlice, kFolderOutgoing, "Q1700000000", "555", JOB_FREE);
  MakeJobDir(kAlice, kFolderOutgoing, "555", "555", JOB_TRANSFER);
  // A job directory whose info names another job, which is nowhere: renamed and loaded.
  MakeJobDir(kAlice, kFolderOutgoing, "600", "601", JOB_TRANSFER);

  SyncJobFolder(&gUsers[0], kFolderOutgoing);
  // The first scan may do no more than rename 600 to 601; the second is sure to find the new name.
  // A job already loaded is not started twice.
  SyncJobFolder(&gUsers[0], kFolderOutgoing);
  // Neither info carries a "Q" id any more, so both jobs count as announced and must not be sent
  // again.
  EXPECT_EQ(launch_.sendCalls, 0);
  EXPECT_FALSE(Exists(dup));
  EXPECT_FALSE(Exists(Path(kAlice, kFolderOutgoing, "600")));
  EXPECT_EQ(InfoJobId(Path(kAlice, kFolderOutgoing, "601")), "601");
  std::vector<std::string> started;
  for (Job* job : launch_.started) started.push_back(job->jobId + " in " + job->jobDir);
  // Sorted because the listing order, and with it the order of starting, is not fixed.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"555 in " + Path(kAlice, kFolderOutgoing, "555"),
                                               "601 in " + Path(kAlice, kFolderOutgoing, "601")}));
}

// A message whose SendFile failed on the way (the service away) is offered again as soon as a
// keep-alive is answered, not only at the next resynchronisation 500 s later.
int gKeepAliveResult = KT_ERROR_SOCKET;
std::vector<uint32_t>* gScans = nullptr;

TEST_F(JobDiscoveryTest, AnnouncementThatFailedOnTheWayIsOfferedAgainOnceTheServiceAnswers) {
  std::vector<uint32_t> scans;
  gScans = &scans;
  gKeepAliveResult = KT_ERROR_SOCKET;
  gEngineLoopOps = DefaultEngineLoopOps();
  gEngineLoopOps.keepAlive = [](User*, const std::string&, const std::string&) { return gKeepAliveResult; };
  gEngineLoopOps.syncDiskJobs = [](int count) {
    gScans->push_back(EngineNow());
    gLastSyncTime.store(EngineNow());
    return SyncDiskJobsWithMem(count);
  };
  const std::string qDir = MakeJobDir(kAlice, kFolderOutgoing, "Q1700000000", "Q1700000000", JOB_FREE);
  TakeRegisterRetry();
  launch_.sendResults = {KT_ERROR_SOCKET, KT_ERROR_SOCKET};
  SetNeedSync();
  gUsers[0].nextCheck.store(0);
  // Puts bob's keep-alive far in the future, so only alice's answer can bring the retry about.
  gUsers[1].nextCheck.store(EngineNow() + 100000);
  EngineLoopPass(EngineNow());  // the scan fails to announce it; the keep-alive fails too
  EXPECT_EQ(launch_.sendCalls, 1);
  EXPECT_EQ(GetNeedSync(), 0) << "no scan while the service stays away";

  gUsers[0].nextCheck.store(0);
  gKeepAliveResult = KT_SVR_RET_OK;
  EngineLoopPass(EngineNow());  // the keep-alive is answered: a scan is asked for at once
  // The pass that gets the answer only asks for the scan; the next pass runs it and makes the
  // second SendFile call.
  EXPECT_NE(GetNeedSync(), 0);
  EngineLoopPass(EngineNow());
  EXPECT_EQ(launch_.sendCalls, 2) << "offered again long before the next resynchronisation";
  // The second scripted result is a failure too, so the job keeps its "Q" name and is still there
  // for the refusal below.
  EXPECT_TRUE(Exists(qDir));

  // A refusal is not retried early: it waits for the described schedule.
  launch_.sendResults = {KT_ERROR_SOCKET, KT_ERROR_SOCKET, KT_SVR_RET_EXCEED_SEND_LIMIT};
  // The second failure noted a retry of its own. Left in place, it would bring a scan that has
  // nothing to do with the refusal. The script now has three entries because two calls are already
  // counted.
  TakeRegisterRetry();
  SetNeedSync();
  gUsers[0].nextCheck.store(0);
  EngineLoopPass(EngineNow());
  EXPECT_EQ(launch_.sendCalls, 3);
  gUsers[0].nextCheck.store(0);
  // The keep-alive is answered again, but a refusal has left no retry to take, so no scan is asked
  // for and the count stays at 3.
  EngineLoopPass(EngineNow());
  EXPECT_EQ(GetNeedSync(), 0);
  EXPECT_EQ(launch_.sendCalls, 3);
  // TearDown does not restore these operations, and the replaced scan writes through gScans into a
  // vector local to this test, so both are put back here.
  gEngineLoopOps = DefaultEngineLoopOps();
  gScans = nullptr;
}

}  // namespace
