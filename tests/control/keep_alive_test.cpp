#include "control/keep_alive.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "control/account_commands.h"
#include "control/job_commands.h"
#include "ctrl_test_env.h"
#include "model/codes.h"
#include "model/job.h"
#include "platform/file_layer.h"
#include "store/job_info.h"
#include "store/mail_store.h"

namespace {

using ctrl_test::CtrlTest;
using ctrl_test::ReplyFrame;
using ctrl_test::ScriptedPeer;
using ctrl_test::WithServer;
using testing_support::Exists;

// The same value that CtrlTest::SetUp puts into gMachineId; the two must stay equal for the
// request comparison to hold.
const char kMachine[] = "{0123ABCD-0000-0000-0000-000000000001}";

// One announced job as it stands in a reply. Blocks follow each other without a separator, and
// JobId is the last line of each, so a block that lacks it is incomplete.
std::string Block(const std::string& jobId, const std::string& sender = "sender@example.test/PC") {
  return "SenderAcct: " + sender +
         "\nDataRouterIP: 127.0.0.1\nDataRouterPort: 8081\nChecksum: 4242\nFileSize: 1000\n"
         "BeginTime: 18-12-2026 10:00:00\nExpireTime: 25-12-2099 10:00:00\nEncryptAlg: 1\n"
         "EncryptKey: QUJDREVGR0hJSktMTU5PUA==\nJobId: " +
         jobId + "\n";
}

// The client's side of one account, with its store below the test's mail root.
class KeepAliveTest : public CtrlTest {
 protected:
  void SetUp() override {
    // Has to come first: it enters the sandbox in which the mail root is placed. The root in turn
    // must be set before ResetUser creates the account's folders there.
    CtrlTest::SetUp();
    KTRootDir = sandbox_.Path("root");
    // These are globals and would otherwise still hold the counts of an earlier test.
    gNeedSync = 0;
    gMsgNumChanged = 0;
    ResetUser("reader@example.test/PC", "reader@example.test");
  }
  void TearDown() override {
    KTRootDir.clear();
    CtrlTest::TearDown();
  }
  // Starts over with a new User, whose startFlag is 1 and quota -1 until a reply changes them. The
  // folders are named after email and not after acct, and they may already exist, since tests call
  // this repeatedly. A failed assertion here ends this function, not the calling test.
  void ResetUser(const std::string& acct, const std::string& email) {
    user_ = std::make_unique<User>();
    user_->userAcct = acct;
    user_->email = email;
    ASSERT_EQ(MakeAccountStore(KTRootDir, email), 0);
  }
  std::string JobDir(const char* folder, const std::string& jobId) {
    return KTRootDir + "/" + user_->email + "/" + folder + "/" + jobId;
  }
  // Returns the entry names in sorted order, because a directory yields them in no particular one.
  // A folder that cannot be opened gives an empty list, just like an empty folder.
  std::vector<std::string> Listing(const char* folder) {
    std::vector<std::string> names;
    KTDir dir;
    if (dir.Open(KTRootDir + "/" + user_->email + "/" + folder) != 0) return names;
    std::string name;
    while (dir.Next(&name) == 1) {
      if (name != "." && name != "..") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs one keep-alive against a peer answering reply; returns its code.
  int KeepAliveWith(const std::string& replyText, std::string* request = nullptr) {
    // The peer lives for this one call, so its request is copied out before the return. replyText
    // is plain text and gets a correct frame here; tests of broken frames have to run a peer of
    // their own.
    ScriptedPeer peer({ReplyFrame(replyText)});
    gCtrlPort = peer.port();
    const int rc = KeepAlive(user_.get(), "5", "pw");
    if (request != nullptr) *request = peer.lastRequest();
    return rc;
  }

  std::unique_ptr<User> user_;
};

TEST_F(KeepAliveTest, RequestLinesAndStartFlag) {
  std::string request;
  ASSERT_EQ(KeepAliveWith("-1040\n", &request), KT_SVR_RET_TASK_BUSY);
  ASSERT_GT(gDiskSpaceKB.load(), 0u);
  // The free space depends on the machine, so the expected line takes it from gDiskSpaceKB after
  // the call instead of a fixed number.
  const std::string tail = "Password: pw\nMachineID: " + std::string(kMachine) +
                           "\nClientType: 0\nDiskSpace: " + std::to_string(gDiskSpaceKB.load()) + "\n";
  EXPECT_EQ(request, "1.8 KeepAlive\nUID: 5\nStart: 1\n" + tail);
  EXPECT_EQ(user_->startFlag.load(), 1);  // a refusal keeps it

  ASSERT_EQ(KeepAliveWith("1000\nQuota: 500\nnMail: 0\n", &request), KT_SVR_RET_OK);
  EXPECT_EQ(user_->startFlag.load(), 0);
  EXPECT_EQ(user_->quota.load(), 500);
  EXPECT_TRUE(Listing(kFolderIncoming).empty());
  EXPECT_EQ(gNeedSync.load(), 0);

  // Once a success has cleared startFlag, the line is left out altogether rather than sent as
  // "Start: 0".
  ASSERT_EQ(KeepAliveWith("1000\nnMail: 0\n", &request), KT_SVR_RET_OK);
  EXPECT_EQ(request.find("Start:"), std::string::npos) << request;
}

TEST_F(KeepAliveTest, Verdicts) {
  // Built from the same settings as the message itself. Port 80 is left out of the address,
  // another port is appended after a colon.
  const std::string site =
      "http://" + gWebHost + (gWebPort.load() == 80 ? "" : ":" + std::to_string(gWebPort));
  struct Case {
    const char* name;
    int code;
    const char* logLine;
    std::string box;  // empty: no box
    const char* caption;
  };
  // Codes from -1010 to -1050 reach the user in a box, network and socket codes go to the log
  // alone, and an unlisted code such as 77 gets a general text under another caption.
  const std::vector<Case> cases = {
      {"in use elsewhere", -1050, "KeepAlive: KT_SVR_RET_AUTO_LOGOFF\n",
       "The account reader@example.test is being used on another machine. You can continue to use Cargolane "
       "on this machine only when there's no Cargolane activities on the other machine.\n",
       "Server Message"},
      {"task busy", -1040, "KeepAlive: KT_SVR_RET_TASK_BUSY\n",
       "reader@example.test has a task busy on another machine\n", "Server Message"},
      {"password", -1030, "KeepAlive: KT_SVR_RET_PASSWD_ERR\n",
       "reader@example.test account not activated or password error.\n", "Server Message"},
      {"database", -1020, "KeepAlive: KT_SVR_RET_DB_FAILED\n",
       "Sorry, Cargolane has encountered a database error. Please try again later", "Server Message"},
      {"upgrade", -1010, "KeepAlive: KT_SVR_RET_NEED_SW_UPGRADE\n",
       "Good news, there's a new and improved version of Cargolane available. Please go to " + site +
           " for your upgrade\n",
       "Server Message"},
      {"socket", -530, "KeepAlive: KT_ERROR_SOCKET\n", "", ""},
      {"unknown error", -10, "KeepAlive: KT_ERROR_UNKNOWN_ERROR\n", "", ""},
      {"sending", -150, "KeepAlive: KT_ERROR_NETWORK_SENDING\n", "", ""},
      {"receiving", -160, "KeepAlive: KT_ERROR_NETWORK_RECEIVING\n", "", ""},
      {"invalid socket", -1, "KeepAlive: KT_INVALID_SOCKET\n", "", ""},
      {"unknown code", 77, "KeepAlive: Unknown retCode = 77\n",
       "Sorry, there is a problem with your current version of Cargolane. Please visit " + site +
           " and reinstall",
       "Message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Boxes pile up over the loop, so each case compares with the count before its call: one more,
    // or the same number where no box is due.
    const size_t before = boxes().size();
    // The refusal carries a complete job block. It must be ignored, which the empty Incoming
    // folder confirms below.
    EXPECT_EQ(KeepAliveWith(std::to_string(c.code) + "\nnMail: 1\n" + Block("100")), c.code);
    EXPECT_NE(LogText().find(c.logLine), std::string::npos);
    const std::vector<ctrl_test::Box> now = boxes();
    if (c.box.empty()) {
      EXPECT_EQ(now.size(), before);
    } else {
      ASSERT_EQ(now.size(), before + 1);
      EXPECT_EQ(now.back().text, c.box);
      EXPECT_EQ(now.back().caption, c.caption);
    }
    EXPECT_EQ(user_->startFlag.load(), 1);
    EXPECT_TRUE(Listing(kFolderIncoming).empty());
  }
}

// Broken replies: the described code, no message, and the store exactly as it was.
TEST_F(KeepAliveTest, BrokenRepliesLeaveTheStore) {
  ASSERT_EQ(KeepAliveWith("1000\nnMail: 1\n" + Block("51")), KT_SVR_RET_OK);
  // Stands for a download in progress, which a failed keep-alive must not disturb.
  testing_support::WriteFile(JobDir(kFolderIncoming, "51") + "/data", "partial download");
  const std::string info = testing_support::ReadFile(JobDir(kFolderIncoming, "51") + "/info");
  // The successful call above has cleared the flag. Setting both fields to known values lets the
  // loop notice a broken reply that changes either of them.
  user_->startFlag = 1;
  user_->quota = 9;
  // Starts as a proper reply with job 52 and becomes too long through the 8193 bytes at its end.
  // The job at the front must not be stored either, so nothing may be taken from a text that does
  // not unpack completely.
  const std::string oversize = "1000\nnMail: 1\n" + Block("52") + std::string(8193, 'p');
  std::string oversizeZip;
  {
    // n goes in as the room available and comes back as the packed size; without the second resize
    // the frame would carry unused bytes.
    uLongf n = compressBound(oversize.size());
    oversizeZip.resize(n);
    compress(reinterpret_cast<Bytef*>(oversizeZip.data()), &n,
             reinterpret_cast<const Bytef*>(oversize.data()), oversize.size());
    oversizeZip.resize(n);
  }
  struct Case {
    const char* name;
    std::string reply;
    int rc;
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"bad checksum", ctrl_test::RawFrame("x", 1, false), KT_ERROR_UNKNOWN_ERROR, "checksum failed\n"},
      {"zipLen 0", ctrl_test::RawFrame("", 0), KT_ERROR_UNKNOWN_ERROR, "zipLen(0) error!\n"},
      {"zipLen 8193", ctrl_test::RawFrame(std::string(64, 'x'), 8193), KT_ERROR_UNKNOWN_ERROR,
       "zipLen(8193) error!\n"},
      {"text over 8192 bytes", ctrl_test::RawFrame(oversizeZip, static_cast<uint32_t>(oversizeZip.size())),
       KT_ERROR_UNKNOWN_ERROR, "uncompress failed: -5\n"},
      {"no first line", ReplyFrame("1000"), KT_ERROR_NETWORK_RECEIVING, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({c.reply});
    gCtrlPort = peer.port();
    EXPECT_EQ(KeepAlive(user_.get(), "5", "pw"), c.rc);
    if (c.logLine != nullptr) {
      EXPECT_NE(LogText().find(c.logLine), std::string::npos);
    }
    EXPECT_TRUE(boxes().empty());
    // An exchange that fails on the client's side leaves no verdict line, although
    // KT_ERROR_UNKNOWN_ERROR sent by the server as its code does produce one.
    EXPECT_EQ(LogText().find("KeepAlive: "), std::string::npos);
    EXPECT_EQ(Listing(kFolderIncoming), std::vector<std::string>{"51"});
    EXPECT_EQ(testing_support::ReadFile(JobDir(kFolderIncoming, "51") + "/info"), info);
    EXPECT_EQ(testing_support::ReadFile(JobDir(kFolderIncoming, "51") + "/data"), "partial download");
    EXPECT_EQ(user_->startFlag.load(), 1);
    EXPECT_EQ(user_->quota.load(), 9);
  }
}

TEST_F(KeepAliveTest, AnnouncedJobIsStoredWithItsInfo) {
  ASSERT_EQ(KeepAliveWith("1000\nQuota: 77\nnMail: 1\n" + Block("2026121800001")), KT_SVR_RET_OK);
  ASSERT_EQ(Listing(kFolderIncoming), std::vector<std::string>{"2026121800001"});
  // Storing a job raises both: gNeedSync asks for a synchronisation and gMsgNumChanged counts the
  // change, here from 0 to 1.
  EXPECT_EQ(gNeedSync.load(), 1);
  EXPECT_EQ(gMsgNumChanged.load(), 1);
  EXPECT_NE(LogText().find("got a new job 2026121800001\n"), std::string::npos);
  Job job;
  InitJob(&job);
  ASSERT_EQ(getJobFromFile(JobDir(kFolderIncoming, "2026121800001") + "/info", &job), 0);
  EXPECT_EQ(job.jobId, "2026121800001");
  EXPECT_EQ(job.senderAcct, "sender@example.test/PC");
  EXPECT_EQ(job.dataRouterIp, "127.0.0.1");
  EXPECT_EQ(job.dataRouterPort, 8081);
  EXPECT_EQ(job.checksum, "4242");
  EXPECT_EQ(job.fileSize, 1000);
  EXPECT_EQ(job.issueTime, "18-12-2026 10:00:00");
  EXPECT_EQ(job.expireTime, "25-12-2099 10:00:00");
  EXPECT_EQ(job.encalg, 1);
  EXPECT_EQ(job.enckey, "QUJDREVGR0hJSktMTU5PUA==");
  // The reply names no receiver. The account itself is entered as the single one, and its address
  // is the part of the account name before the slash.
  EXPECT_EQ(job.nReceivers, 1);
  EXPECT_EQ(job.receiverAcct[0], "reader@example.test/PC");
  EXPECT_EQ(job.receiverEmail[0], "reader@example.test");
  EXPECT_EQ(job.uIndex, 1);
  FreeJob(&job);
  // The key belongs in the info file; it must not appear in the log.
  EXPECT_EQ(LogText().find("QUJDREVGR0hJSktMTU5PUA=="), std::string::npos);
}

TEST_F(KeepAliveTest, ReplyShapes) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> stored;
    int quota;
  };
  // The nMail line divides the reply: Quota counts before it, job blocks after it. Its number is
  // an upper limit, so surplus blocks are ignored and missing ones are no error. An overlong line
  // ends the reading, which loses job 20 but keeps 19. An id that is unfit as a directory name
  // costs just its own block: 21 is stored after three bad ones. A quota of -1 means that no Quota
  // line was read.
  const std::vector<Case> cases = {
      {"second block without JobId",
       "1000\nnMail: 2\n" + Block("11") + "SenderAcct: x\nChecksum: 1\n",
       {"11"},
       -1},
      {"lines before nMail are ignored", "1000\nJobId: 99\nQuota: 3\nnMail: 1\n" + Block("12"), {"12"}, 3},
      {"quota after nMail is not read", "1000\nnMail: 1\nQuota: 8\n" + Block("13"), {"13"}, -1},
      {"fewer blocks than announced", "1000\nnMail: 3\n" + Block("14") + Block("15"), {"14", "15"}, -1},
      {"more blocks than announced", "1000\nnMail: 1\n" + Block("16") + Block("17"), {"16"}, -1},
      {"no nMail line", "1000\nQuota: 1\n" + Block("18"), {}, 1},
      {"1023-character line in a block",
       "1000\nnMail: 2\n" + Block("19") + std::string(1023, 'q') + "\n" + Block("20"),
       {"19"},
       -1},
      {"job id that is a path",
       "1000\nnMail: 4\n" + Block("../../escaped") + Block("..") + Block("a/b") + Block("21"),
       {"21"},
       -1},
      {"NUL inside a job id", "1000\nnMail: 2\n" + Block("22") + Block(std::string("23\0/x", 5)), {"22"}, -1},
      {"job id cut to its field",
       "1000\nnMail: 1\n" + Block(std::string(150, '9')),
       {std::string(kJobIdCap, '9')},
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new User brings the quota back to -1, and the emptied Incoming folder keeps one case's
    // jobs from showing up in the next.
    ResetUser("reader@example.test/PC", "reader@example.test");
    RemoveTree(KTRootDir + "/reader@example.test/" + kFolderIncoming);
    ASSERT_EQ(KTMkDir(KTRootDir + "/reader@example.test/" + kFolderIncoming, 0755), 0);
    EXPECT_EQ(KeepAliveWith(c.reply), KT_SVR_RET_OK);
    EXPECT_EQ(Listing(kFolderIncoming), c.stored);
    EXPECT_EQ(user_->quota.load(), c.quota);
  }
  // From Incoming, "../../escaped" would lead to the mail root. The second check covers the
  // account's own folder, one level below it.
  EXPECT_FALSE(Exists(KTRootDir + "/escaped"));
  EXPECT_FALSE(Exists(KTRootDir + "/reader@example.test/escaped"));
  EXPECT_NE(LogText().find("in ReadOneJob, readline retur NULL\n"), std::string::npos);
}

TEST_F(KeepAliveTest, JobAlreadyInInboxOrIncomingIsNotStoredAgain) {
  ASSERT_EQ(KeepAliveWith("1000\nnMail: 1\n" + Block("31")), KT_SVR_RET_OK);
  const std::string info = testing_support::ReadFile(JobDir(kFolderIncoming, "31") + "/info");
  ASSERT_FALSE(info.empty());
  testing_support::WriteFile(JobDir(kFolderIncoming, "31") + "/data", "partial download");
  // A bare directory with the job's id is enough for the message to count as present in the Inbox.
  ASSERT_EQ(KTMkDir(JobDir(kFolderInbox, "32"), 0755), 0);
  // Storing job 31 has raised both values, so they are cleared to make the zeros at the end
  // meaningful.
  gMsgNumChanged = 0;
  gNeedSync = 0;

  // Job 31 arrives with another sender this time. The info file must stay byte for byte the same,
  // so an announcement does not update a job that is already held.
  ASSERT_EQ(KeepAliveWith("1000\nnMail: 2\n" + Block("31", "changed@example.test/PC") + Block("32")),
            KT_SVR_RET_OK);
  EXPECT_EQ(Listing(kFolderIncoming), std::vector<std::string>{"31"});
  EXPECT_EQ(testing_support::ReadFile(JobDir(kFolderIncoming, "31") + "/info"), info);
  EXPECT_EQ(testing_support::ReadFile(JobDir(kFolderIncoming, "31") + "/data"), "partial download");
  EXPECT_EQ(Listing(kFolderInbox), std::vector<std::string>{"32"});
  EXPECT_EQ(gMsgNumChanged.load(), 0);
  EXPECT_EQ(gNeedSync.load(), 0);
}

TEST_F(KeepAliveTest, LinkAtTheMessagesPlaceInInboxIsFetchedIntoAFreshDirectory) {
  // A directory away from the account's folders. Its single file shows at the end whether anything
  // was written or removed through a link.
  const std::string outside = KTRootDir + "/outside";
  ASSERT_EQ(KTMkDir(outside, 0755), 0);
  testing_support::WriteFile(outside + "/keep", "keep");
  // A link standing at Inbox/41, and a real Inbox/42 whose "files" is a link.
  ASSERT_EQ(symlink(outside.c_str(), JobDir(kFolderInbox, "41").c_str()), 0);
  ASSERT_EQ(KTMkDir(JobDir(kFolderInbox, "42"), 0755), 0);
  // The link need not be the message directory itself; one inside it is enough for the message to
  // be fetched again.
  ASSERT_EQ(symlink(outside.c_str(), (JobDir(kFolderInbox, "42") + "/files").c_str()), 0);

  ASSERT_EQ(KeepAliveWith("1000\nnMail: 2\n" + Block("41") + Block("42")), KT_SVR_RET_OK);
  EXPECT_EQ(Listing(kFolderIncoming), (std::vector<std::string>{"41", "42"}));
  EXPECT_NE(LogText().find("[" + JobDir(kFolderInbox, "41") + "] is a link or holds one, not the message"),
            std::string::npos);

  // The finished job's move sets the link aside and fills a fresh directory.
  testing_support::WriteFile(JobDir(kFolderIncoming, "41") + "/letter", "Hello");
  ASSERT_EQ(MoveJob("41", JobDir(kFolderIncoming, "41"), kFolderInbox, 0), 0);
  KTStatInfo st;
  // KTLstat reports on the entry itself and not on what a link points to, so a link to a directory
  // cannot pass for the fresh directory expected here.
  ASSERT_EQ(KTLstat(JobDir(kFolderInbox, "41"), &st), 0);
  EXPECT_TRUE(st.isDir && !st.isLink);
  EXPECT_TRUE(testing_support::Exists(JobDir(kFolderInbox, "41") + "/info"));
  ASSERT_EQ(KTLstat(JobDir(kFolderInbox, "41") + ".aside", &st), 0);
  EXPECT_TRUE(st.isLink);
  // The path climbs out of the account's folder to the mail root, where the outside directory
  // lies.
  EXPECT_EQ(Listing("../outside"), std::vector<std::string>{"keep"});
}

TEST_F(KeepAliveTest, AccountWithoutSlashAndMissingFolder) {
  ResetUser("plainname", "reader@example.test");
  ASSERT_EQ(KeepAliveWith("1000\nnMail: 1\n" + Block("41")), KT_SVR_RET_OK);
  Job job;
  InitJob(&job);
  ASSERT_EQ(getJobFromFile(JobDir(kFolderIncoming, "41") + "/info", &job), 0);
  // Without a slash there is no address to split off, so the whole account name serves as the
  // address too. The folder still follows the User's email.
  EXPECT_EQ(job.receiverAcct[0], "plainname");
  EXPECT_EQ(job.receiverEmail[0], "plainname");
  FreeJob(&job);

  // Without its Incoming folder nothing can be stored: nothing is announced to the front end
  // and the job is stored by a later keep-alive.
  RemoveTree(KTRootDir + "/reader@example.test/" + kFolderIncoming);
  gMsgNumChanged = 0;
  gNeedSync = 0;
  // The code is still the server's success, so a failure to store shows in the counters and the
  // log and not in the return value.
  ASSERT_EQ(KeepAliveWith("1000\nnMail: 1\n" + Block("42")), KT_SVR_RET_OK);
  EXPECT_EQ(gMsgNumChanged.load(), 0);
  EXPECT_EQ(gNeedSync.load(), 0);
  EXPECT_EQ(LogText().find("got a new job 42"), std::string::npos);
  ASSERT_EQ(KTMkDir(KTRootDir + "/reader@example.test/" + kFolderIncoming, 0755), 0);
  ASSERT_EQ(KeepAliveWith("1000\nnMail: 1\n" + Block("42")), KT_SVR_RET_OK);
  EXPECT_EQ(Listing(kFolderIncoming), std::vector<std::string>{"42"});
}

// Against a running cargolane-server: a job sent to the account is stored once.
class KeepAliveServerTest : public WithServer<KeepAliveTest> {
 protected:
  // Registers an account and returns its uid. The server is shared by the suite, so each test
  // needs addresses of its own.
  static std::string SignUp(const std::string& email, const std::string& password) {
    UserProfile p;
    p.email = email;
    p.account = email + "/PC";
    p.password = password;
    std::string uid;
    EXPECT_EQ(Register(p, uid), KT_SVR_RET_OK);
    return uid;
  }
};

TEST_F(KeepAliveServerTest, AnnouncedJobsStoredOnce) {
  const std::string senderUid = SignUp("ka-sender@example.test", "spw");
  const std::string uid = SignUp("ka-reader@example.test", "rpw");
  ResetUser("ka-reader@example.test/PC", "ka-reader@example.test");

  ASSERT_EQ(KeepAlive(user_.get(), uid, "rpw"), KT_SVR_RET_OK);
  EXPECT_EQ(user_->startFlag.load(), 0);
  EXPECT_GT(user_->quota.load(), 0);
  EXPECT_TRUE(Listing(kFolderIncoming).empty());

  Job sent;
  InitJob(&sent);
  sent.uIndex = -1;
  // An empty package lets FileUploaded succeed without any data having been sent to the router.
  sent.fileSize = 0;
  sent.checksum = "0";
  sent.nReceivers = 1;
  sent.receiverAcct[0] = "ka-reader@example.test/PC";
  int newAcct = 0;
  ASSERT_EQ(SendFile(senderUid, "spw", &sent, newAcct), KT_SVR_RET_OK);
  // Depends on SendFile having filled in sent.jobId. The job is then announced to the receiver by
  // the next keep-alive.
  ASSERT_EQ(FileUploaded(senderUid, "spw", sent.jobId, "Subject", "Body"), KT_SVR_RET_OK);

  ASSERT_EQ(KeepAlive(user_.get(), uid, "rpw"), KT_SVR_RET_OK);
  ASSERT_EQ(Listing(kFolderIncoming), std::vector<std::string>{sent.jobId});
  Job got;
  InitJob(&got);
  ASSERT_EQ(getJobFromFile(JobDir(kFolderIncoming, sent.jobId) + "/info", &got), 0);
  // Router, expiry and key are compared with what SendFile gave the sender: both sides must end up
  // with the same values for the transfer to work.
  EXPECT_EQ(got.senderAcct, "ka-sender@example.test/PC");
  EXPECT_EQ(got.dataRouterIp, sent.dataRouterIp);
  EXPECT_EQ(got.dataRouterPort, sent.dataRouterPort);
  EXPECT_EQ(got.expireTime, sent.expireTime);
  EXPECT_EQ(got.enckey, sent.enckey);
  EXPECT_EQ(got.encalg, 1);
  EXPECT_EQ(got.uIndex, 1);
  // Remembers the count after the first storing; the two repeated listings below must leave it
  // there.
  const int changes = gMsgNumChanged.load();

  // Listed again: not stored again, neither while downloading nor once in the Inbox.
  const std::string info = testing_support::ReadFile(JobDir(kFolderIncoming, sent.jobId) + "/info");
  ASSERT_EQ(KeepAlive(user_.get(), uid, "rpw"), KT_SVR_RET_OK);
  EXPECT_EQ(testing_support::ReadFile(JobDir(kFolderIncoming, sent.jobId) + "/info"), info);
  // Plays the end of a download. The job is now gone from Incoming, so the last keep-alive has to
  // find it in the Inbox to leave it alone.
  ASSERT_EQ(MoveJob(sent.jobId, JobDir(kFolderIncoming, sent.jobId), kFolderInbox, 0), 0);
  ASSERT_EQ(KeepAlive(user_.get(), uid, "rpw"), KT_SVR_RET_OK);
  EXPECT_TRUE(Listing(kFolderIncoming).empty());
  EXPECT_EQ(Listing(kFolderInbox), std::vector<std::string>{sent.jobId});
  EXPECT_EQ(gMsgNumChanged.load(), changes);
  FreeJob(&sent);
  FreeJob(&got);
}

TEST_F(KeepAliveServerTest, ServerVerdicts) {
  const std::string uid = SignUp("ka-verdict@example.test", "vpw");
  ResetUser("ka-verdict@example.test/PC", "ka-verdict@example.test");
  EXPECT_EQ(KeepAlive(user_.get(), uid, "wrong"), KT_SVR_RET_PASSWD_ERR);
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, "ka-verdict@example.test account not activated or password error.\n");
  EXPECT_EQ(user_->startFlag.load(), 1);

  ASSERT_EQ(KeepAlive(user_.get(), uid, "vpw"), KT_SVR_RET_OK);
  gMachineId = "{0123ABCD-0000-0000-0000-000000000002}";  // the same account from another machine
  EXPECT_EQ(KeepAlive(user_.get(), uid, "vpw"), KT_SVR_RET_AUTO_LOGOFF);
  ASSERT_EQ(boxes().size(), 2u);
  EXPECT_EQ(boxes()[1].caption, "Server Message");
  EXPECT_NE(LogText().find("KeepAlive: KT_SVR_RET_AUTO_LOGOFF\n"), std::string::npos);

  // An upload announced from the first machine makes the account busy there.
  gMachineId = kMachine;
  Job job;
  InitJob(&job);
  job.fileSize = 10;
  job.checksum = "1";
  job.nReceivers = 1;
  job.receiverAcct[0] = "ka-other@example.test/PC";
  int newAcct = 0;
  ASSERT_EQ(SendFile(uid, "vpw", &job, newAcct), KT_SVR_RET_OK);
  FreeJob(&job);
  // The receiver has no account: the sender is warned.
  ASSERT_EQ(boxes().size(), 3u);
  EXPECT_EQ(boxes()[2].text, UnknownReceiversText({"ka-other@example.test"}));
  gMachineId = "{0123ABCD-0000-0000-0000-000000000002}";
  EXPECT_EQ(KeepAlive(user_.get(), uid, "vpw"), KT_SVR_RET_TASK_BUSY);
  ASSERT_EQ(boxes().size(), 4u);
  EXPECT_EQ(boxes()[3].text, "ka-verdict@example.test has a task busy on another machine\n");
  EXPECT_EQ(user_->startFlag.load(), 0);  // cleared by the success before
}

}  // namespace
