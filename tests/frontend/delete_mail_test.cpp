// Delete Mail through the front-end helper: what happens to each kind of message, with and without
// an engine in the process, and that the engine's cancel path is the one taken for a live job.
#include "frontend/delete_mail.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "engine/engine_ops.h"
#include "engine/job_snapshot.h"
#include "model/codes.h"
#include "model/globals.h"
#include "platform/file_layer.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::WriteFile;

namespace {

constexpr char kAnn[] = "ann@example.net";

// Gives each test a root with one account, its entry in gUsers and a Drafts folder. No engine is
// started: gEngineRunning and a filled job slot take its place. Both are process-wide, so they
// must be put back before the next test.
class DeleteMailTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    root_ = sandbox_.Path("root");
    SetRootDir(root_);
    // Clearing the users first makes the added account land in gUsers[0], where LiveJob expects
    // it.
    LoadUsers(nullptr);
    ASSERT_EQ(AddUser(kAnn, std::string(kAnn) + "/PC", "pw", "7"), 0);
    KTMkDir(root_ + "/Drafts", 0755);
    sandbox_.Enter();
    // The counter is shared by the whole process, and one test compares it with 0.
    gMsgNumChanged = 0;
  }
  void TearDown() override {
    gEngineRunning = 0;
    LoadUsers(nullptr);
    LoggedTest::TearDown();
  }
  // Drafts sit directly under the root, while the other folders sit under the account's directory.
  std::string Dir(const std::string& folder, const std::string& name) {
    return folder == kFolderDrafts ? root_ + "/Drafts/" + name : root_ + "/" + kAnn + "/" + folder + "/" + name;
  }
  // A message directory with an info file of the given status and read flag.
  void Message(const std::string& folder, const std::string& name, int32_t status, bool read) {
    const std::string dir = Dir(folder, name);
    ASSERT_EQ(KTMkDir(dir, 0755), 0);
    WriteFile(dir + "/data", "package");
    Job job;
    InitJob(&job);
    job.jobId = name;
    job.senderAcct = std::string(kAnn) + "/PC";
    job.senderEmail = kAnn;
    job.status = status;
    // Bit 0 is the read flag. A message without it counts as unread, so deleting it must move
    // gMsgNumChanged.
    job.stateFlags = read ? 1u : 0u;
    ASSERT_EQ(WriteJobInfo(&job, dir + "/info"), 0);
  }
  int32_t StoredStatus(const std::string& folder, const std::string& name) {
    Job job;
    InitJob(&job);
    // The odd value makes an unreadable info file fail the comparison instead of passing for a
    // real status.
    if (getJobFromFile(Dir(folder, name) + "/info", &job) != 0) return -99999;
    return job.status.load();
  }
  // Fills a slot of the first account as an engine would hold a running transfer. The mutex is
  // held only while filling, so the caller must take it again to reset the slot.
  Job* LiveJob(const std::string& jobId) {
    std::lock_guard<std::mutex> lock(gJobSlotMutex);
    Job* job = &gUsers[0].jobs[1];
    ResetJob(job);
    job->jobId = jobId;
    job->uIndex = 1;
    job->status = JOB_TRANSFER;
    return job;
  }

  std::string root_;
};

TEST_F(DeleteMailTest, EachKindOfMessage) {
  struct Case {
    const char* name;
    const char* folder;
    const char* dirName;
    bool engine;  // an engine runs in this process
    bool live;    // its engine holds the job
    int want;
    bool dirStays;
    int32_t storedStatus;  // when the directory stays
  };
  // Three outcomes are covered. A job held by the engine only gets a cancel request and keeps its
  // directory and stored status. An announced job without an engine has the request written into
  // its info file. The others are removed at once, including a queued message, whose name starts
  // with Q, in the same Outgoing folder where the announced job 505 is merely marked.
  const Case cases[] = {
      {"a received message", kFolderInbox, "501", true, false, kMailRemoved, false, 0},
      {"a sent message", kFolderSent, "502", false, false, kMailRemoved, false, 0},
      {"a draft", kFolderDrafts, "T1700000000.1", false, false, kMailRemoved, false, 0},
      {"a running transfer", kFolderIncoming, "503", true, true, kMailCancelRequested, true, JOB_TRANSFER},
      {"a transfer waiting for a slot", kFolderIncoming, "504", true, false, kMailRemoved, false, 0},
      {"an announced job, no engine here", kFolderOutgoing, "505", false, false, kMailMarkedForCancel, true,
       JOB_CANCEL_REQUESTED},
      {"a queued message, no engine here", kFolderOutgoing, "Q1700000000.2", false, false, kMailRemoved, false, 0},
      {"a queued message, engine running", kFolderOutgoing, "Q1700000000.3", true, false, kMailRemoved, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gEngineRunning = c.engine ? 1 : 0;
    Message(c.folder, c.dirName, JOB_TRANSFER, false);
    Job* live = c.live ? LiveJob(c.dirName) : nullptr;
    // Read anew for each case, because the counter keeps growing through the loop.
    const int changed = gMsgNumChanged.load();
    // A draft lies outside the account directories, so it is addressed with an empty email.
    const std::string email = std::string(c.folder) == kFolderDrafts ? "" : kAnn;
    EXPECT_EQ(DeleteMessage(root_, email, c.folder, c.dirName), c.want);
    EXPECT_EQ(Exists(Dir(c.folder, c.dirName)), c.dirStays);
    if (c.dirStays) {
      EXPECT_EQ(StoredStatus(c.folder, c.dirName), c.storedStatus);
    }
    if (live != nullptr) {
      EXPECT_EQ(live->cancelRequested.load(), 1);
      // This lock ends with the if block. The mutex is not recursive, so still holding it when the
      // check below locks it again would deadlock.
      std::lock_guard<std::mutex> lock(gJobSlotMutex);
      // Frees the slot so that the later cases with a running engine find no live job.
      ResetJob(live);
    }
    EXPECT_EQ(gMsgNumChanged.load(), changed + 1) << "an unread message leaves the counts";
    std::lock_guard<std::mutex> lock(gJobSlotMutex);
    EXPECT_EQ(IsJobWithdrawnLocked(kAnn, c.dirName), 0) << "the withdrawal ended";
  }
}

TEST_F(DeleteMailTest, ReadMessageLeavesTheCounterAndBadInputChangesNothing) {
  Message(kFolderInbox, "601", JOB_REPORTED, true);
  EXPECT_EQ(DeleteMessage(root_, kAnn, kFolderInbox, "601"), kMailRemoved);
  // The message was already read, so its removal does not change the unread counts.
  EXPECT_EQ(gMsgNumChanged.load(), 0);

  // An unreadable info file: nothing is removed.
  const std::string broken = Dir(kFolderIncoming, "602");
  ASSERT_EQ(KTMkDir(broken, 0755), 0);
  WriteFile(broken + "/info", "not an info file");
  // The info file must be readable before anything is deleted; otherwise the error is returned and
  // the directory stays.
  EXPECT_EQ(DeleteMessage(root_, kAnn, kFolderIncoming, "602"), KT_ERROR_OPEN);
  EXPECT_TRUE(Exists(broken));

  // A name that climbs out of the folder and a folder that is not accepted both give -1 and leave
  // the counter alone.
  EXPECT_EQ(DeleteMessage(root_, kAnn, kFolderInbox, "../Sent"), -1);
  EXPECT_EQ(DeleteMessage(root_, kAnn, "Trash", "601"), -1);
  EXPECT_EQ(gMsgNumChanged.load(), 0);
}

}  // namespace
