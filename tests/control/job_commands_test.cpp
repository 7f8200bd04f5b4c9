/*
 * Checks the sender's and receiver's job commands from both ends of the wire. The JobServerTest
 * suites run them against a real server process, where accounts are registered first and jobs keep
 * their state from one call to the next. The JobScriptTest cases use a peer with canned replies
 * instead, which lets them compare the exact request text and feed replies that are refused,
 * damaged or too long. In both, a job is prepared by OutgoingJob, changed by SendFile and given
 * back with FreeJob.
 */
#include "control/job_commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/account_commands.h"
#include "ctrl_test_env.h"
#include "model/codes.h"
#include "model/job.h"
#include "store/base64.h"

namespace {

using ctrl_test::CtrlTest;
using ctrl_test::ReplyFrame;
using ctrl_test::ScriptedPeer;
using ctrl_test::WithServer;

// What a command needs to act for a user: acct is how others address them as a receiver, uid and
// password are what the user's own commands send.
struct Account {
  std::string acct;
  std::string uid;
  std::string password;
};

// Registers email with the account name email + "/PC" and returns the uid that Register filled in.
// A failure is only an EXPECT, since ASSERT cannot be used in a function that returns a value; the
// test then goes on and its later commands fail too.
Account SignUp(const std::string& email, const std::string& password) {
  UserProfile p;
  p.email = email;
  p.account = email + "/PC";
  p.password = password;
  Account a{email + "/PC", "", password};
  EXPECT_EQ(Register(p, a.uid), KT_SVR_RET_OK) << email;
  return a;
}

// Resets job and fills in what SendFile reports about the package. No package file exists behind
// it: size and the checksum "0" are just claims. The caller must call FreeJob afterwards.
void OutgoingJob(Job* job, int32_t size, const std::vector<std::string>& receivers) {
  InitJob(job);
  job->uIndex = -1;
  job->fileSize = size;
  job->checksum = "0";
  job->nReceivers = static_cast<int32_t>(receivers.size());
  for (size_t i = 0; i < receivers.size(); ++i) job->receiverAcct[i] = receivers[i];
}

// The server lives for the whole suite, so accounts made by one test are still there in the next.
// That is why each test signs up addresses of its own.
class JobServerTest : public WithServer<CtrlTest> {};

TEST_F(JobServerTest, SendFileFillsTheJob) {
  const Account s = SignUp("sender1@example.test", "spw");
  const Account r = SignUp("receiver1@example.test", "rpw");
  Job job;
  OutgoingJob(&job, 4096, {r.acct, "nobody-yet@example.test/PC"});
  int newAcct = 0;
  ASSERT_EQ(SendFile(s.uid, s.password, &job, newAcct), KT_SVR_RET_OK);
  // One of the two receivers has no account, hence 1.
  EXPECT_EQ(newAcct, 1);
  // The sender is warned of the receiver without an account, by address; the known one is not named.
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].caption, "Cargolane");
  // This expectation is built with the same function as the message itself, so the next line
  // checks the wording on its own.
  EXPECT_EQ(boxes()[0].text, UnknownReceiversText({"nobody-yet@example.test"}));
  EXPECT_NE(boxes()[0].text.find("no account for nobody-yet@example.test."), std::string::npos);
  EXPECT_EQ(job.encalg, 1);
  EXPECT_EQ(IsServerJobId(job.jobId), 1) << job.jobId;
  EXPECT_FALSE(job.dataRouterIp.empty());
  EXPECT_EQ(job.dataRouterPort, server_->routerPort());
  int d, mo, y, h, mi, se;
  // A count of 6 proves only the shape of the time; that the expiry lies ahead is left to
  // IsJobExpired below.
  EXPECT_EQ(std::sscanf(job.expireTime.c_str(), "%02d-%02d-%04d %02d:%02d:%02d", &d, &mo, &y, &h, &mi, &se),
            6)
      << job.expireTime;
  EXPECT_EQ(std::sscanf(job.issueTime.c_str(), "%02d-%02d-%04d %02d:%02d:%02d", &d, &mo, &y, &h, &mi, &se), 6)
      << job.issueTime;
  EXPECT_EQ(IsJobExpired(&job), 0);
  std::string key;
  ASSERT_EQ(Base64DecodeText(job.enckey, 64, &key), 1) << job.enckey;
  EXPECT_EQ(key.size(), 16u);
  // Whoever has the key can decode the package, so it must not appear in the log.
  EXPECT_EQ(LogText().find(job.enckey), std::string::npos);
  FreeJob(&job);
}

TEST_F(JobServerTest, SendFileRefusalsLeaveTheJob) {
  const Account s = SignUp("sender2@example.test", "spw");
  const Account r = SignUp("receiver2@example.test", "rpw");
  struct Case {
    const char* name;
    std::string password;
    int32_t size;
    int rc;
  };
  const Case cases[] = {
      {"wrong password", "nope", 10, KT_SVR_RET_PASSWD_ERR},
      {"negative size", s.password, -5, KT_SVR_RET_EXCEED_FILESIZE_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    OutgoingJob(&job, c.size, {r.acct});
    // Values the server would not send, so that any field overwritten by a refused request shows
    // up below.
    job.jobId = "Q20261218";
    job.dataRouterIp = "kept";
    job.enckey = "kept";
    int newAcct = 0;
    EXPECT_EQ(SendFile(s.uid, c.password, &job, newAcct), c.rc);
    EXPECT_EQ(job.jobId, "Q20261218");
    EXPECT_EQ(job.dataRouterIp, "kept");
    EXPECT_EQ(job.enckey, "kept");
    // OutgoingJob sets no port, so 80 is what InitJob left there.
    EXPECT_EQ(job.dataRouterPort, 80);
    EXPECT_EQ(newAcct, 0);
    FreeJob(&job);
  }
}

TEST_F(JobServerTest, UploadReceiptAndCancellation) {
  const Account s = SignUp("sender3@example.test", "spw");
  const Account r = SignUp("receiver3@example.test", "rpw");
  const Account x = SignUp("stranger3@example.test", "xpw");
  // empty has no bytes, so it can be reported as uploaded without anything being sent to the
  // router. big claims 100 bytes that never get there, and other is kept for the receiver's
  // withdrawal.
  Job empty, big, other;
  OutgoingJob(&empty, 0, {r.acct});
  OutgoingJob(&big, 100, {r.acct});
  OutgoingJob(&other, 0, {r.acct});
  int newAcct = 0;
  ASSERT_EQ(SendFile(s.uid, s.password, &empty, newAcct), KT_SVR_RET_OK);
  ASSERT_EQ(SendFile(s.uid, s.password, &big, newAcct), KT_SVR_RET_OK);
  ASSERT_EQ(SendFile(s.uid, s.password, &other, newAcct), KT_SVR_RET_OK);

  struct Step {
    const char* name;
    std::function<int()> run;
    int rc;
  };
  // The order matters, because the steps share the three jobs: the same receipt for empty is
  // refused before the upload step and accepted after it. A wrong password, an unknown job and an
  // account that has no part in the job all get KT_SVR_RET_PASSWD_ERR, so the code alone does not
  // tell them apart.
  const std::vector<Step> steps = {
      {"receipt before the upload", [&] { return FileReceived(r.uid, r.password, empty.jobId); },
       KT_SVR_RET_PASSWD_ERR},
      {"upload of a package the router has not got",
       [&] { return FileUploaded(s.uid, s.password, big.jobId, "Subject", "Body"); }, KT_SVR_RET_TASK_BUSY},
      {"upload by another account", [&] { return FileUploaded(x.uid, x.password, empty.jobId, "S", "B"); },
       KT_SVR_RET_PASSWD_ERR},
      {"upload", [&] { return FileUploaded(s.uid, s.password, empty.jobId, "Subject", "Body\n100%"); },
       KT_SVR_RET_OK},
      {"receipt by a stranger", [&] { return FileReceived(x.uid, x.password, empty.jobId); },
       KT_SVR_RET_PASSWD_ERR},
      {"receipt", [&] { return FileReceived(r.uid, r.password, empty.jobId); }, KT_SVR_RET_OK},
      {"receipt with a wrong password", [&] { return FileReceived(r.uid, "bad", empty.jobId); },
       KT_SVR_RET_PASSWD_ERR},
      {"receipt of an unknown job", [&] { return FileReceived(r.uid, r.password, "999"); },
       KT_SVR_RET_PASSWD_ERR},
      {"receiver cancels as sender", [&] { return CancelJob(r.uid, r.password, big.jobId, true); },
       KT_SVR_RET_PASSWD_ERR},
      {"sender cancels", [&] { return CancelJob(s.uid, s.password, big.jobId, true); }, KT_SVR_RET_OK},
      {"receiver withdraws", [&] { return CancelJob(r.uid, r.password, other.jobId, false); }, KT_SVR_RET_OK},
      {"stranger withdraws", [&] { return CancelJob(x.uid, x.password, other.jobId, false); },
       KT_SVR_RET_PASSWD_ERR},
  };
  // A failed step does not stop the loop, so one early failure can make later steps fail as well;
  // look at the first one reported.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.run(), step.rc);
  }
  FreeJob(&empty);
  FreeJob(&big);
  FreeJob(&other);
}

// A server with a small quota and send limit.
class JobLimitsServerTest : public JobServerTest {
 protected:
  // Hides the inherited set-up, so this suite's server starts with its own options. server_ is the
  // same static member that JobServerTest uses; this works because suites run one after another
  // and the tear-down of each resets it.
  static void SetUpTestSuite() { StartServer({"--quota-kb", "4", "--send-limit", "2"}); }
};

TEST_F(JobLimitsServerTest, QuotaAndSendLimit) {
  const Account s = SignUp("limited@example.test", "spw");
  const Account r = SignUp("limited-reader@example.test", "rpw");
  struct Case {
    const char* name;
    int32_t size;
    int rc;
  };
  // 8192 bytes exceed the quota of 4 KB. The refused job does not count as a send: two more are
  // accepted and only the fourth try meets the limit of 2. Those jobs have size 0, so the quota
  // plays no part in that last refusal.
  const Case cases[] = {
      {"over the quota", 8192, KT_ERROR_OUT_OF_QUOTA},
      {"first", 0, KT_SVR_RET_OK},
      {"second", 0, KT_SVR_RET_OK},
      {"over the send limit", 0, KT_SVR_RET_EXCEED_SEND_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    OutgoingJob(&job, c.size, {r.acct});
    int newAcct = 0;
    EXPECT_EQ(SendFile(s.uid, s.password, &job, newAcct), c.rc);
    // InitJob leaves the id empty, and only an accepted job gets one.
    EXPECT_EQ(job.jobId.empty(), c.rc != KT_SVR_RET_OK);
    FreeJob(&job);
  }
}

// No server process here: each test starts a ScriptedPeer and points gCtrlPort at it, and
// CtrlTest's set-up already trusts the test certificate authority.
class JobScriptTest : public CtrlTest {};

TEST_F(JobScriptTest, SendFileRequestAndReply) {
  ScriptedPeer peer({ReplyFrame(
      "1000\nJobId: 12345\nDataRouterIP: router.example.test\nDataRouterPort: 8081\n"
      "BeginTime: 18-12-2026 10:00:00\nExpireTime: 25-12-2026 10:00:00\nnewAcct: 2\nEncryptAlg: 0\n"
      "EncryptKey: QUJDREVGR0hJSktMTU5PUA==\nUnknown: 1\n")});
  gCtrlPort = peer.port();
  Job job;
  OutgoingJob(&job, 777, {"a@x.test/PC", "b@x.test/PC", "c@x.test/PC"});
  job.checksum = "31337";
  int newAcct = 0;
  ASSERT_EQ(SendFile("9", "pw", &job, newAcct), KT_SVR_RET_OK);
  // The peer stores a request before it writes the reply, so the text is there once SendFile
  // returns. The whole text is compared, which fixes the order of the lines too. jobDir is not
  // set, and no RequestId line is sent.
  EXPECT_EQ(peer.lastRequest(),
            "1.8 SendFile\nUID: 9\nPassword: pw\nMachineID: {0123ABCD-0000-0000-0000-000000000001}\n"
            "FileSize: 777\nChecksum: 31337\nEncryptAlg: 1\nnReceivers: 3\nReceiverAcct: a@x.test/PC\n"
            "ReceiverAcct: b@x.test/PC\nReceiverAcct: c@x.test/PC\n");
  EXPECT_EQ(job.jobId, "12345");
  EXPECT_EQ(job.dataRouterIp, "router.example.test");
  EXPECT_EQ(job.dataRouterPort, 8081);
  EXPECT_EQ(job.issueTime, "18-12-2026 10:00:00");
  EXPECT_EQ(job.expireTime, "25-12-2026 10:00:00");
  EXPECT_EQ(job.enckey, "QUJDREVGR0hJSktMTU5PUA==");
  // A service that does not name its unknown receivers (only newAcct) gives no warning.
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(newAcct, 2);
  // The reply said 0, but the job keeps the value it asked for; the difference is only logged.
  EXPECT_EQ(job.encalg, 1);
  EXPECT_NE(LogText().find("Asked for encalg 1, got encalg 0\n"), std::string::npos);
  FreeJob(&job);
}

// A message in a folder names its SendFile with a RequestId line after the described lines: the
// same for every try from this machine, another for another folder.
TEST_F(JobScriptTest, SendFileNamesItsRequestAfterTheDescribedLines) {
  std::vector<std::string> sent;
  for (const char* dir : {"/home/ann/.kt/ann@x.test/Outgoing/msg-1", "/home/ann/.kt/ann@x.test/Outgoing/msg-1",
                          "/home/ann/.kt/ann@x.test/Outgoing/msg-2"}) {
    ScriptedPeer peer({ReplyFrame("1000\nJobId: 12345\n")});
    gCtrlPort = peer.port();
    Job job;
    OutgoingJob(&job, 777, {"a@x.test/PC"});
    job.checksum = "31337";
    job.jobDir = dir;
    int newAcct = 0;
    ASSERT_EQ(SendFile("9", "pw", &job, newAcct), KT_SVR_RET_OK);
    const std::string described =
        "1.8 SendFile\nUID: 9\nPassword: pw\nMachineID: {0123ABCD-0000-0000-0000-000000000001}\n"
        "FileSize: 777\nChecksum: 31337\nEncryptAlg: 1\nnReceivers: 1\nReceiverAcct: a@x.test/PC\n";
    const std::string request = peer.lastRequest();
    // Comparing the front part first and the rest separately shows that RequestId comes last and
    // that the earlier lines are the same as without it.
    ASSERT_EQ(request.substr(0, described.size()), described);
    const std::string extra = request.substr(described.size());
    EXPECT_EQ(extra, "RequestId: " + SendFileRequestId(job) + "\n");
    EXPECT_EQ(SendFileRequestId(job).size(), 32u);
    sent.push_back(extra);
    FreeJob(&job);
  }
  // The first two jobs have the same folder and the third another, while all else is equal, so the
  // id depends on the folder.
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_NE(sent[0], sent[2]);
}

TEST_F(JobScriptTest, SendFileValuesStayWithinTheirFields) {
  // Each value is longer than its field's cap. It is cut to the cap, and the reply still counts as
  // a success.
  ScriptedPeer peer({ReplyFrame(
      "1000\nJobId: " + std::string(150, '7') + "\nDataRouterIP: " + std::string(300, 'h') +
      "\nExpireTime: " + std::string(400, 'e') + "\nEncryptKey: " + std::string(120, 'k') + "\n")});
  gCtrlPort = peer.port();
  Job job;
  OutgoingJob(&job, 1, {"a@x.test/PC"});
  int newAcct = 0;
  ASSERT_EQ(SendFile("9", "pw", &job, newAcct), KT_SVR_RET_OK);
  EXPECT_EQ(job.jobId, std::string(kJobIdCap, '7'));
  EXPECT_EQ(job.dataRouterIp, std::string(kJobTextCap, 'h'));
  EXPECT_EQ(job.expireTime, std::string(kJobTextCap, 'e'));
  EXPECT_EQ(job.enckey, std::string(kEncKeyCap, 'k'));
  FreeJob(&job);
}

TEST_F(JobScriptTest, SendFileRefusedOrBrokenLeavesTheJob) {
  struct Case {
    const char* name;
    std::string reply;
    int rc;
    const char* jobId;
  };
  // The first reply carries job fields on purpose, to show that they are ignored when the code is
  // a refusal. In the last one the id before the 1023-character line is taken and the fields after
  // it are not, yet the result is still KT_SVR_RET_OK.
  const std::vector<Case> cases = {
      {"out of quota", ReplyFrame("-1070\nJobId: 5\nDataRouterIP: x\nEncryptKey: y\n"), KT_ERROR_OUT_OF_QUOTA,
       "Q1"},
      {"bad checksum", ctrl_test::RawFrame("junk", 4, false), KT_ERROR_UNKNOWN_ERROR, "Q1"},
      {"1023-character line ends the reading",
       ReplyFrame("1000\nJobId: 6\n" + std::string(1023, 'z') + "\nDataRouterIP: x\nEncryptKey: y\n"),
       KT_SVR_RET_OK, "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({c.reply});
    gCtrlPort = peer.port();
    Job job;
    OutgoingJob(&job, 1, {"a@x.test/PC"});
    job.jobId = "Q1";
    job.dataRouterIp = "kept";
    int newAcct = 0;
    EXPECT_EQ(SendFile("9", "pw", &job, newAcct), c.rc);
    EXPECT_EQ(job.jobId, c.jobId);
    EXPECT_EQ(job.dataRouterIp, "kept");
    // Never set by this test, so empty means that no key was taken from the reply.
    EXPECT_EQ(job.enckey, "");
    FreeJob(&job);
  }
}

TEST_F(JobScriptTest, FileUploadedMessageText) {
  struct Case {
    const char* name;
    std::string subject;
    std::string message;
    std::string lines;
  };
  // The message is cut to 2000 bytes before it is escaped: 2000 line feeds all survive and grow to
  // 4000 characters. The subject is not escaped but ends at its first line feed; otherwise "JobId:
  // 666" would become a line of its own in the request.
  const std::vector<Case> cases = {
      {"percent sign", "Hi", "100%", "UserSubject: Hi\nUserMsg: 100%%\n"},
      {"line ends", "Hi", "a\r\nb", "UserSubject: Hi\nUserMsg: a%r%nb\n"},
      {"2500 bytes cut to 2000", "S", std::string(2500, 'm'),
       "UserSubject: S\nUserMsg: " + std::string(2000, 'm') + "\n"},
      {"2000 line feeds", "S", std::string(2000, '\n'),
       "UserSubject: S\nUserMsg: " +
           [] {
             std::string s;
             for (int i = 0; i < 2000; ++i) s += "%n";
             return s;
           }() +
           "\n"},
      {"subject up to its line feed", "one\nJobId: 666", "x", "UserSubject: one\nUserMsg: x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case, so lastRequest cannot return the text of an earlier one.
    ScriptedPeer peer({ReplyFrame("1000\n")});
    gCtrlPort = peer.port();
    EXPECT_EQ(FileUploaded("9", "pw", "123", c.subject, c.message), KT_SVR_RET_OK);
    EXPECT_EQ(peer.lastRequest(), "1.8 FileUploaded\nUID: 9\nPassword: pw\nJobId: 123\n" + c.lines);
  }
}

TEST_F(JobScriptTest, CancelAndReceiptRequests) {
  struct Case {
    const char* name;
    std::function<int()> run;
    std::string request;
  };
  // The last argument of CancelJob picks the line after UID: true sends "Upload: 1", false sends
  // "Download: 1".
  const std::vector<Case> cases = {
      {"cancel outgoing", [] { return CancelJob("9", "pw", "123", true); },
       "1.8 CancelJob\nUID: 9\nUpload: 1\nPassword: pw\nJobId: 123\n"},
      {"cancel incoming", [] { return CancelJob("9", "pw", "123", false); },
       "1.8 CancelJob\nUID: 9\nDownload: 1\nPassword: pw\nJobId: 123\n"},
      {"receipt", [] { return FileReceived("9", "pw", "123"); },
       "1.8 FileReceived\nUID: 9\nPassword: pw\nJobId: 123\nMachineID: "
       "{0123ABCD-0000-0000-0000-000000000001}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({ReplyFrame("-1020\n")});
    gCtrlPort = peer.port();
    // The peer answers -1020 to every request, which shows that all three calls hand the server's
    // refusal code back to the caller.
    EXPECT_EQ(c.run(), KT_SVR_RET_DB_FAILED);
    EXPECT_EQ(peer.lastRequest(), c.request);
  }
}

}  // namespace
