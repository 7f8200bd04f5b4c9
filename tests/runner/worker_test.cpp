/*
 * Runs WorkerThreadFunc directly on the test's thread, with the connection, the transfer steps,
 * the control commands and the one-second sleep replaced by scripted fakes, while job directories,
 * info files and packages are real files in a sandbox. A test loads a job into a global user slot,
 * fills the script in FakeNet and runs the worker; the fakes take their results from the script
 * and write a trace. The test then compares that trace, the folder the job ended in and the status
 * in its info file. The fakes find the script through gNet, and MakeJob must run before the worker
 * because it links the job to the script. A run that may end in a wait needs EndWait before its
 * trace is read.
 */
#include "runner/worker.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "codec/checksum.h"
#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "model/codes.h"
#include "model/globals.h"
#include "package/inbox_unpack.h"
#include "package/package_writer.h"
#include "platform/file_layer.h"
#include "store/folder_maps.h"
#include "store/job_info.h"
#include "store/letter.h"
#include "store/mail_store.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

constexpr char kAlice[] = "alice@example.com";
constexpr char kBob[] = "bob@example.com";
constexpr char kJobId[] = "1234567";
constexpr char kFuture[] = "01-01-2099 00:00:00";
constexpr char kPast[] = "01-01-2000 00:00:00";
// The sleep and step counters are raised before they are compared, so the first comparison sees 1
// and -1 matches none of them.
constexpr int kNoAction = -1;

// The scripted network: each list is consumed in order. Every call and every wait (consecutive
// one-second sleeps, with the status the info file on disk held when the wait began) is traced.
struct FakeNet {
  std::deque<int> connects;            // results of ConnectDataSock (0 when empty)
  // JOB_TRANSFERRED (50) completes the transfer, 0 asks for another step and the error codes break
  // the attempt off. The list must cover every step the worker takes, since NextStep fails the
  // test when it runs out.
  std::deque<int> steps;               // results of the transfer steps
  std::deque<std::string> deliveries;  // bytes a download step returning 50 appends to "data"
  std::deque<int> reports;             // results of the control commands (1000 when empty)
  int cancelAtSleep = kNoAction;       // sets cancelRequested at this sleep (counted from 1)
  // Sets the job's sleepLeft to 2 at this sleep, counted from 1 over the whole run.
  int checkNowAtSleep = kNoAction;
  int cancelAtStep = kNoAction;   // sets cancelRequested during this transfer step (counted from 1)
  int expireAtSleep = kNoAction;  // lets the job expire at this sleep
  // Scripted transfer steps taken so far, compared with cancelAtStep.
  int stepCalls = 0;              // lowers sleepLeft to 2 at this sleep, as CheckNow does
  // Set by MakeJob. FakeSleep and NextStep get no job argument and change the job through this
  // pointer.
  Job* job = nullptr;
  std::vector<std::string> trace;
  // Counts over the whole run, across separate waits, while waitSleeps covers the current wait and
  // returns to 0 when EndWait closes it.
  int sleeps = 0;
  int waitSleeps = 0;
  std::string reportedSubject;
};
FakeNet* gNet = nullptr;

// Completes the entry that FakeSleep opened: after 61 sleeps "@-530" becomes "wait 61@-530". The
// open entry is still the last one, because Note closes a wait before it adds anything. A second
// call changes nothing, as waitSleeps is 0 by then.
void EndWait() {
  if (gNet->waitSleeps > 0) {
    gNet->trace.back() = "wait " + std::to_string(gNet->waitSleeps) + gNet->trace.back();
    gNet->waitSleeps = 0;
  }
}

void Note(const std::string& what) {
  EndWait();
  gNet->trace.push_back(what);
}

// Reads the status back from the info file, not from memory, because the file is what a restarted
// engine would load. An unreadable file gives -99999, a value that no expected trace contains.
int DiskStatus(const Job* job) {
  Job onDisk;
  InitJob(&onDisk);
  if (getJobFromFile(job->jobDir + "/info", &onDisk) != 0) return -99999;
  return onDisk.status.load();
}

int FakeConnect(Job* job) {
  Note("connect");
  int rc = 0;
  if (!gNet->connects.empty()) {
    rc = gNet->connects.front();
    gNet->connects.pop_front();
  }
  if (rc == 0) job->dataSocket = 77;
  return rc;
}

int NextStep(const char* name) {
  Note(name);
  if (gNet->steps.empty()) {
    ADD_FAILURE() << "no step scripted";
    // An unscripted step also requests a cancel, so that the worker gives up instead of retrying
    // against an empty script.
    gNet->job->cancelRequested = 1;
    return KT_ERROR_SOCKET;
  }
  int rc = gNet->steps.front();
  gNet->steps.pop_front();
  // The flag is raised while the step is still running, yet the step returns its scripted result;
  // the worker can notice the cancel only afterwards.
  if (++gNet->stepCalls == gNet->cancelAtStep) gNet->job->cancelRequested = 1;
  return rc;
}

int FakeUpload(Job*, int) {
  return NextStep("up");
}

int FakeDownload(Job* job, int) {
  int rc = NextStep("down");
  // Only a completed download delivers bytes; a step returning 0 or an error leaves "data" as it
  // was.
  if (rc == JOB_TRANSFERRED && !gNet->deliveries.empty()) {
    const std::string path = job->jobDir + "/data";
    std::string held = Exists(path) ? ReadFile(path) : "";
    // Appends to what is already there, as a resumed download would. If the worker kept a damaged
    // package for the retry, the next delivery would give the bad bytes followed by the good ones,
    // and the checksum would fail again.
    WriteFile(path, held + gNet->deliveries.front());
    gNet->deliveries.pop_front();
  }
  return rc;
}

void FakeClose(Job* job) {
  Note("close");
  job->dataSocket = -1;
}

// An exhausted script answers OK, so a test lists only the refusals it wants.
int NextReport(const std::string& name) {
  Note(name);
  if (gNet->reports.empty()) return KT_SVR_RET_OK;
  int rc = gNet->reports.front();
  gNet->reports.pop_front();
  return rc;
}

// The password must belong to the uid, which shows that the worker took both from the same user
// slot.
int FakeCancel(const std::string& uid, const std::string& password, const std::string&, bool isUpload) {
  EXPECT_EQ(password, uid == "uidA" ? "pwA" : "pwB");
  return NextReport(isUpload ? "cancel up" : "cancel down");
}
int FakeReceived(const std::string& uid, const std::string&, const std::string& jobId) {
  EXPECT_EQ(uid, "uidB");
  EXPECT_EQ(jobId, kJobId);
  return NextReport("received");
}
int FakeUploaded(const std::string& uid, const std::string&, const std::string&, const std::string& subject,
                 const std::string&) {
  EXPECT_EQ(uid, "uidA");
  gNet->reportedSubject = subject;
  return NextReport("uploaded");
}

// Stands for one second without waiting. The first sleep of a wait opens a trace entry with the
// status on disk at that moment; later ones only raise the count. The scripted events go by the
// total count, so sleep 5 may fall in a second or third wait.
void FakeSleep() {
  ++gNet->sleeps;
  if (gNet->waitSleeps == 0) gNet->trace.push_back("@" + std::to_string(DiskStatus(gNet->job)));
  ++gNet->waitSleeps;
  if (gNet->sleeps == gNet->cancelAtSleep) gNet->job->cancelRequested = 1;
  if (gNet->sleeps == gNet->checkNowAtSleep) gNet->job->sleepLeft = 2;
  if (gNet->sleeps == gNet->expireAtSleep) gNet->job->expireTime = kPast;
}

struct Box {
  std::string text, caption;
};

// Puts a sender in slot 0 and a receiver in slot 1 of the global users, installs the fakes and
// builds one real package whose bytes and checksum the jobs announce.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.Enter();
    // Has to be set before SetUser, which creates the account stores below it.
    KTRootDir = box_.path();
    SetUser(0, kAlice, "uidA", "pwA");
    SetUser(1, kBob, "uidB", "pwB");
    gUserCount = 2;
    ClearNeedSync();
    gMsgNumChanged = 0;
    // Points at the member itself, so a test can assign a fresh FakeNet to net_ and the fakes go
    // on using it.
    gNet = &net_;
    WorkerOps ops = DefaultWorkerOps();
    ops.connectDataSock = FakeConnect;
    ops.uploadStep = FakeUpload;
    ops.downloadStep = FakeDownload;
    ops.closeDataSock = FakeClose;
    ops.cancelJob = FakeCancel;
    ops.fileReceived = FakeReceived;
    ops.fileUploaded = FakeUploaded;
    ops.sleepOneSecond = FakeSleep;
    gWorkerOps = ops;
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, int) {
      boxes_.push_back({text, caption});
      return KT_IDOK;
    });
    // The package: the letter and one attachment.
    KTMkDir(box_.Path("src"), 0755);
    WriteFile(box_.Path("src/letter"), "Quarterly\nthe numbers\n");
    WriteFile(box_.Path("src/report.txt"), "hello worker");
    std::string paths[2] = {box_.Path("src/letter"), box_.Path("src/report.txt")};
    int32_t sizes[2] = {0, 0};
    // A real package, because the worker checks its checksum and unpacks it. The letter goes in
    // first, followed by the attachment.
    ASSERT_GT(PackFiles(box_.Path("src/package"), 2, paths, sizes, nullptr, nullptr, nullptr), 0);
    package_ = ReadFile(box_.Path("src/package"));
    GetFileChecksum(box_.Path("src/package"), checksum_);
  }

  // Puts back the global state the next test would inherit. The message box handler and gNet refer
  // to this fixture and must not outlive it.
  void TearDown() override {
    gWorkerOps = DefaultWorkerOps();
    SetMessageBoxHandler({});
    gIncomingFolderMaps.reset();
    for (User& user : gUsers) InitUser(&user);
    gUserCount = 0;
    ClearNeedSync();
    gNet = nullptr;
  }

  void SetUser(int slot, const std::string& email, const std::string& uid, const std::string& password) {
    User& user = gUsers[slot];
    InitUser(&user);
    user.email = email;
    user.userAcct = email + "/PC";
    user.uid = uid;
    user.password = password;
    ASSERT_EQ(MakeAccountStore(KTRootDir, email), 0);
  }

  // A loaded job in slot 0 of the receiver (incoming) or the sender (outgoing), with its directory.
  Job* MakeJob(bool incoming, int32_t status, const char* expire = kFuture) {
    User& user = gUsers[incoming ? 1 : 0];
    Job* job = &user.jobs[0];
    // Clears whatever an earlier run left in the slot, which matters in the table test, where many
    // jobs pass through the same two slots.
    InitJob(job);
    job->jobId = kJobId;
    job->senderAcct = std::string(kAlice) + "/PC";
    job->senderEmail = kAlice;
    job->nReceivers = 1;
    job->receiverAcct[0] = std::string(kBob) + "/PC";
    job->receiverEmail[0] = kBob;
    job->checksum = checksum_;
    job->fileSize = static_cast<int32_t>(package_.size());
    job->dataRouterIp = "127.0.0.1";
    job->expireTime = expire;
    // Incoming jobs carry 1 and outgoing ones -1, in step with the folder chosen below.
    job->uIndex = incoming ? 1 : -1;
    job->status = status;
    job->jobDir = KTRootDir + "/" + user.email + (incoming ? "/Incoming/" : "/Outgoing/") + kJobId;
    EXPECT_EQ(KTMkDir(job->jobDir, 0755), 0);
    // An outgoing job starts with its package and letter. An incoming one starts with neither, so
    // whatever a test finds later came through FakeDownload.
    if (!incoming) {
      WriteFile(job->jobDir + "/data", package_);
      WriteFile(job->jobDir + "/letter", "Quarterly\nthe numbers\n");
    }
    // Written once the fields are filled in, because the traces quote the status from this file
    // and not the one in memory.
    EXPECT_EQ(WriteJobInfo(job, job->jobDir + "/info"), 0);
    net_.job = job;
    return job;
  }

  std::string Dir(const char* email, const char* folder) const {
    return KTRootDir + "/" + email + "/" + folder + "/" + kJobId;
  }

  int StatusIn(const std::string& dir) {
    Job job;
    InitJob(&job);
    if (getJobFromFile(dir + "/info", &job) != 0) return -99999;
    return job.status.load();
  }

  // Alice stands second in the list, after a comma and a space, and in capitals, so a match needs
  // splitting, trimming and a comparison that ignores case.
  void MapAlice() {
    gIncomingFolderMaps = std::make_unique<FolderMapList>();
    gIncomingFolderMaps->maps[0] = std::make_unique<FolderMap>();
    gIncomingFolderMaps->maps[0]->accounts = "Carol@example.com, ALICE@example.com";
    gIncomingFolderMaps->maps[0]->folder = box_.Path("mapped");
    gIncomingFolderMaps->count = 1;
  }

  Sandbox box_;
  FakeNet net_;
  std::vector<Box> boxes_;
  std::string package_;
  std::string checksum_;
};

// An empty trace gives "", which is how a test states that the worker made no call and never
// slept.
std::string Join(const std::vector<std::string>& trace) {
  std::string out;
  for (const std::string& t : trace) out += (out.empty() ? "" : ", ") + t;
  return out;
}

std::string Repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (out.empty() ? "" : ", ") + part;
  return out;
}

// One run of the worker: the job's direction and starting status, the script, and what must be
// left behind. cancelAtSleep counts from 1, and needSync is the expected state of the
// resynchronisation flag afterwards.
struct TransitionCase {
  const char* name;
  bool incoming;
  int32_t startStatus;
  std::vector<int> connects;
  std::vector<int> steps;
  std::vector<int> reports;
  int cancelAtSleep;
  std::string trace;
  const char* endFolder;  // where the job directory ends: "Inbox", "Sent", "Incoming", "" (deleted)
  int32_t endStatus;      // in the info file of endFolder (not for a deleted job)
  bool needSync;
};

// In the expected traces "wait 61@-160" means 61 sleeps with status -160 in the info file. A
// failed transfer waits 61 sleeps before it is tried again, a refused report or cancel 3601. A
// cancel requested in a transfer's retry wait ends that wait at once, while one requested in a
// report's wait is ignored and the job is still reported.
TEST_F(WorkerTest, StatusTransitions) {
  // Twenty refusals exhaust the attempts. The last one is still followed by a full wait; then a
  // refused report ends as JOB_REPORT_FAILED in Inbox, and a refused cancel deletes the job
  // anyway.
  const std::vector<int> refused20(20, KT_SVR_RET_DB_FAILED);
  const TransitionCase cases[] = {
      {"upload in steps",
       false,
       JOB_TRANSFER,
       {},
       {0, 0, 50},
       {},
       kNoAction,
       "connect, up, up, up, uploaded, close",
       "Sent",
       JOB_REPORTED,
       true},
      {"download with a retry",
       true,
       JOB_TRANSFER,
       {},
       {0, KT_ERROR_NETWORK_RECEIVING, 0, 50},
       {},
       kNoAction,
       "connect, down, down, close, wait 61@-160, connect, down, down, received, close",
       "Inbox",
       JOB_REPORTED,
       true},
      {"connection refused twice",
       false,
       JOB_TRANSFER,
       {-1, -1},
       {50},
       {},
       kNoAction,
       "connect, wait 61@-530, connect, wait 61@-530, connect, up, uploaded, close",
       "Sent",
       JOB_REPORTED,
       true},
      {"cancel in the retry wait",
       true,
       JOB_TRANSFER,
       {},
       {KT_ERROR_SOCKET},
       {},
       5,
       "connect, down, close, wait 5@-530, cancel down",
       "",
       0,
       false},
      {"cancel of an upload in the retry wait",
       false,
       JOB_TRANSFER,
       {},
       {KT_ERROR_DISK_WRITE},
       {},
       1,
       "connect, up, close, wait 1@-250, cancel up",
       "",
       0,
       false},
      {"restart with cancel requested",
       false,
       JOB_CANCEL_REQUESTED,
       {},
       {},
       {},
       kNoAction,
       "cancel up",
       "",
       0,
       true},
      {"report refused once",
       true,
       JOB_VERIFIED,
       {},
       {},
       {KT_SVR_RET_DB_FAILED},
       kNoAction,
       "received, wait 3601@60, received",
       "Inbox",
       JOB_REPORTED,
       true},
      {"report refused twenty times",
       true,
       JOB_VERIFIED,
       {},
       {},
       refused20,
       kNoAction,
       Repeat("received, wait 3601@60", 20),
       "Inbox",
       JOB_REPORT_FAILED,
       true},
      {"cancel refused twenty times",
       true,
       JOB_CANCEL_REQUESTED,
       {},
       {},
       refused20,
       kNoAction,
       Repeat("cancel down, wait 3601@80", 20),
       "",
       0,
       true},
      {"a cancel in the report wait is not seen",
       true,
       JOB_VERIFIED,
       {},
       {},
       {-1},
       3,
       "received, wait 3601@60, received",
       "Inbox",
       JOB_REPORTED,
       false},
      {"final status goes straight to clean-up",
       false,
       JOB_REPORT_FAILED,
       {},
       {},
       {},
       kNoAction,
       "",
       "Sent",
       JOB_REPORT_FAILED,
       true},
      {"failure code on restart stays put",
       true,
       KT_ERROR_SOCKET,
       {},
       {},
       {},
       kNoAction,
       "",
       "Incoming",
       KT_ERROR_SOCKET,
       true},
  };
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty trace and counters at 0. It also drops the job pointer, which
    // MakeJob sets again below.
    net_ = FakeNet{};
    boxes_.clear();
    // The cases share one job id, so a directory left by an earlier case would look like this
    // one's result. Outgoing and Temp can stay, as no case leaves its job there.
    RemoveTree(Dir(kAlice, "Sent"));
    RemoveTree(Dir(kBob, "Inbox"));
    RemoveTree(Dir(kBob, "Incoming"));
    Job* job = MakeJob(c.incoming, c.startStatus);
    net_.connects.assign(c.connects.begin(), c.connects.end());
    net_.steps.assign(c.steps.begin(), c.steps.end());
    net_.reports.assign(c.reports.begin(), c.reports.end());
    net_.cancelAtSleep = c.cancelAtSleep;
    if (c.incoming) net_.deliveries = {package_};
    ClearNeedSync();
    const int changed = gMsgNumChanged.load();

    WorkerThreadFunc(job);

    // Some cases end in a wait, such as the one with twenty refused reports, and their last entry
    // would otherwise stay a bare "@60".
    EndWait();
    EXPECT_EQ(Join(net_.trace), c.trace);
    EXPECT_EQ(job->status.load(), JOB_FREE) << "the slot is free";
    // Leftover entries mean that the worker stopped earlier than the script foresaw.
    EXPECT_TRUE(net_.steps.empty());
    EXPECT_TRUE(net_.reports.empty());
    const char* email = c.incoming ? kBob : kAlice;
    const std::string end = c.endFolder;
    for (const char* folder : {"Inbox", "Sent", "Temp", "Incoming", "Outgoing"}) {
      // The job must be in the expected folder and in no other; the empty name of a deleted job
      // matches none of the five.
      EXPECT_EQ(Exists(Dir(email, folder)), end == folder) << folder;
    }
    if (!end.empty()) {
      EXPECT_EQ(StatusIn(Dir(email, c.endFolder)), c.endStatus);
    }
    // A deleted job and one with a final status change the message count by one, while a job kept
    // for a later load leaves it alone. The difference is taken because the counter runs on from
    // case to case.
    const bool finished = end.empty() || IsFinalStatus(c.endStatus) != 0;
    EXPECT_EQ(gMsgNumChanged.load() - changed, finished ? 1 : 0);
    // The table expects no resynchronisation just where the test raises cancelRequested during the
    // run. A job loaded with JOB_CANCEL_REQUESTED still asks for one.
    EXPECT_EQ(GetNeedSync() != 0, c.needSync);
    EXPECT_TRUE(boxes_.empty());
  }
}

TEST_F(WorkerTest, FinishedDownloadIsUnpackedIntoInbox) {
  Job* job = MakeJob(true, JOB_TRANSFER);
  net_.steps = {50};
  net_.deliveries = {package_};
  WorkerThreadFunc(job);
  const std::string inbox = Dir(kBob, "Inbox");
  EXPECT_EQ(ReadFile(inbox + "/files/report.txt"), "hello worker");
  EXPECT_FALSE(Exists(inbox + "/data")) << "the package goes once it is unpacked";
  // MakeJob writes no letter for an incoming job, so this one was unpacked from the package.
  EXPECT_EQ(ReadFile(inbox + "/letter"), "Quarterly\nthe numbers\n");
  Job back;
  InitJob(&back);
  ASSERT_EQ(getJobFromFile(inbox + "/info", &back), 0);
  ASSERT_TRUE(back.attachments.has_value());
  // Two files were packed, but the letter does not count as an attachment.
  ASSERT_EQ(back.attachments->count, 1);
  EXPECT_EQ(back.attachments->names[0], "report.txt");
}

TEST_F(WorkerTest, UploadReportsTheLetterAndMarksTheSentCopyRead) {
  Job* job = MakeJob(false, JOB_TRANSFER);
  net_.steps = {50};
  WorkerThreadFunc(job);
  // The first line of the letter, without its line break.
  EXPECT_EQ(net_.reportedSubject, "Quarterly");
  const std::string sent = Dir(kAlice, "Sent");
  EXPECT_FALSE(Exists(sent + "/data"));
  EXPECT_EQ(ReadFile(sent + "/info.state"), "1");
}

TEST_F(WorkerTest, MappedSenderGoesToTempPacked) {
  MapAlice();
  Job* job = MakeJob(true, JOB_TRANSFER);
  net_.steps = {50};
  net_.deliveries = {package_};
  WorkerThreadFunc(job);
  const std::string temp = Dir(kBob, "Temp");
  EXPECT_EQ(ReadFile(temp + "/data"), package_);
  EXPECT_FALSE(Exists(temp + "/files"));
  EXPECT_FALSE(Exists(Dir(kBob, "Inbox")));
}

// No step is scripted, so an attempt to transfer would show in the trace and fail in NextStep. The
// job still moves to Inbox, with JOB_EXPIRED as its status, though nothing was downloaded.
TEST_F(WorkerTest, ExpiredJobIsNeverTransferred) {
  Job* job = MakeJob(true, JOB_TRANSFER, kPast);
  WorkerThreadFunc(job);
  EXPECT_EQ(Join(net_.trace), "");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, std::string("job ") + kJobId + " expired");
  EXPECT_EQ(boxes_[0].caption, "Client Message");
  EXPECT_EQ(StatusIn(Dir(kBob, "Inbox")), JOB_EXPIRED);
}

TEST_F(WorkerTest, RetryLimitGivesOneAttemptPerLoad) {
  Job* job = MakeJob(true, JOB_TRANSFER);
  // With the waits used up, the first failure is final for this load: no sleep follows, and the
  // job stays in Incoming with the error as its status.
  job->retryTimes = kMaxRetryWaits;
  net_.steps = {KT_ERROR_DISK_FULL};
  WorkerThreadFunc(job);
  EndWait();
  EXPECT_EQ(Join(net_.trace), "connect, down, close");
  EXPECT_EQ(StatusIn(Dir(kBob, "Incoming")), KT_ERROR_DISK_FULL);
  EXPECT_NE(GetNeedSync(), 0);
}

TEST_F(WorkerTest, CheckNowShortensTheWait) {
  Job* job = MakeJob(false, JOB_TRANSFER);
  net_.steps = {KT_ERROR_SEEK, 50};
  // The first sleep sets sleepLeft to 2 and two more follow, so the wait takes 3 sleeps instead of
  // 61.
  net_.checkNowAtSleep = 1;
  WorkerThreadFunc(job);
  EndWait();
  EXPECT_EQ(Join(net_.trace), "connect, up, close, wait 3@-470, connect, up, uploaded, close");
}

TEST_F(WorkerTest, MissingCredentialsLeaveTheReportForTheNextLoad) {
  // No slot matches the receiver's account any more, so there is no uid or password to report
  // with. The job's directory is named after the email and stays where it was.
  gUsers[1].userAcct = "someone-else@example.com/PC";
  Job* job = MakeJob(true, JOB_VERIFIED);
  WorkerThreadFunc(job);
  EXPECT_EQ(Join(net_.trace), "");
  EXPECT_EQ(StatusIn(Dir(kBob, "Incoming")), JOB_VERIFIED);
  EXPECT_EQ(job->status.load(), JOB_FREE);
}

TEST_F(WorkerTest, DamagedPackageIsDownloadedAgain) {
  std::string bad = package_;
  // One changed bit with the length kept, so the checksum has to find it.
  bad[bad.size() / 2] ^= 0x01;
  Job* job = MakeJob(true, JOB_TRANSFER);
  net_.steps = {50, 50};
  net_.deliveries = {bad, package_};
  WorkerThreadFunc(job);
  EndWait();
  // The damaged copy is not reported: "received" appears only after the second download.
  EXPECT_EQ(Join(net_.trace), "connect, down, close, wait 61@40, connect, down, received, close");
  const std::string inbox = Dir(kBob, "Inbox");
  EXPECT_EQ(ReadFile(inbox + "/files/report.txt"), "hello worker");
  EXPECT_EQ(StatusIn(inbox), JOB_REPORTED);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(WorkerTest, PackageDamagedThreeTimesIsReportedAndShown) {
  MapAlice();  // a damaged package is not handed to a mapped folder
  std::string bad = package_;
  // Damages the last byte, and the letter packed at the front can still be read for the message
  // and for Inbox.
  bad[bad.size() - 1] ^= 0x40;
  Job* job = MakeJob(true, JOB_TRANSFER);
  net_.steps = {50, 50, 50};
  net_.deliveries = {bad, bad, bad};
  WorkerThreadFunc(job);
  EndWait();
  // The first two damaged copies are each followed by a wait and a new download; the third is
  // reported without another wait.
  EXPECT_EQ(
      Join(net_.trace),
      "connect, down, close, wait 61@40, connect, down, close, wait 61@40, connect, down, received, close");
  const std::string inbox = Dir(kBob, "Inbox");
  // The status is the same as for a good message, so the damage shows only in the state flags
  // checked below.
  EXPECT_EQ(StatusIn(inbox), JOB_REPORTED);
  EXPECT_FALSE(Exists(Dir(kBob, "Temp")));
  EXPECT_EQ(ReadFile(inbox + "/letter"), "Quarterly\nthe numbers\n");
  // Marked damaged, never unpacked, its untrustworthy package gone.
  EXPECT_EQ(ReadJobStateFlags(inbox) & (kJobStateDamaged | kJobStateNotUnpacked), kJobStateDamaged);
  EXPECT_FALSE(Exists(inbox + "/files"));
  EXPECT_FALSE(Exists(inbox + "/data"));
  ASSERT_EQ(boxes_.size(), 1u);
  // A match at position 0 tests how the text begins and leaves the rest of the wording open.
  EXPECT_EQ(boxes_[0].text.rfind(std::string("The message \"Quarterly\" from ") + kAlice + " arrived damaged (job " +
                                     kJobId + ")",
                                 0),
            0u)
      << boxes_[0].text;
  EXPECT_EQ(boxes_[0].caption, "Client Message");
  // Nothing unpacks it later either.
  EXPECT_EQ(UnpackInboxJob(inbox, nullptr), JOB_CHECKSUM_FAILED);
  EXPECT_FALSE(Exists(inbox + "/files"));
}

TEST_F(WorkerTest, DamagedPackageCancelledInTheWait) {
  // One byte too many counts as damage as well, not only a changed one.
  std::string bad = package_ + "x";
  Job* job = MakeJob(true, JOB_TRANSFER);
  net_.steps = {50};
  net_.deliveries = {bad};
  net_.cancelAtSleep = 2;
  WorkerThreadFunc(job);
  EndWait();
  EXPECT_EQ(Join(net_.trace), "connect, down, close, wait 2@40, cancel down");
  EXPECT_FALSE(Exists(Dir(kBob, "Incoming")));
  EXPECT_FALSE(Exists(Dir(kBob, "Inbox")));
}

TEST_F(WorkerTest, CancelDuringAStepTakesEffectAtTheNextStep) {
  Job* job = MakeJob(true, JOB_TRANSFER);
  net_.steps = {0};
  net_.cancelAtStep = 1;
  WorkerThreadFunc(job);
  EndWait();
  // The cancel goes out while the data connection is still open, unlike a cancel in a retry wait,
  // where the close comes first.
  EXPECT_EQ(Join(net_.trace), "connect, down, cancel down, close");
  EXPECT_FALSE(Exists(Dir(kBob, "Incoming")));
  EXPECT_EQ(GetNeedSync(), 0);
}

TEST_F(WorkerTest, ChangedLocalPackageIsStillReported) {
  Job* job = MakeJob(false, JOB_TRANSFER);
  // Overwritten after MakeJob wrote the info file, so the size and checksum recorded there no
  // longer fit the data.
  WriteFile(job->jobDir + "/data", package_ + "tail");
  net_.steps = {50};
  WorkerThreadFunc(job);
  EndWait();
  EXPECT_EQ(Join(net_.trace), "connect, up, uploaded, close");
  EXPECT_EQ(StatusIn(Dir(kAlice, "Sent")), JOB_REPORTED);
  EXPECT_TRUE(boxes_.empty()) << "only a received package counts as damaged";
}

TEST_F(WorkerTest, ExpiryWhileReportingEndsWithoutFinalStatus) {
  Job* job = MakeJob(true, JOB_VERIFIED);
  net_.reports = {KT_SVR_RET_DB_FAILED};
  net_.expireAtSleep = 10;
  WorkerThreadFunc(job);
  EndWait();
  // The job expires at the 10th sleep, but the wait runs its full 3601 before the worker notices.
  // A second report would have been answered OK and would appear here.
  EXPECT_EQ(Join(net_.trace), "received, wait 3601@60");
  EXPECT_EQ(StatusIn(Dir(kBob, "Incoming")), JOB_VERIFIED) << "reported again at the next load";
  EXPECT_EQ(gMsgNumChanged.load(), 0);
  EXPECT_NE(GetNeedSync(), 0);
}

}  // namespace
