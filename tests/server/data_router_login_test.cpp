// The job text of a router login, as the engine's brief info text renders it, and the access
// decision for each kind of peer.
#include "server/router/router_login.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/job.h"
#include "store/job_info.h"

namespace {

// Turns a job into login text with the engine's own formatter, parses that text back, and checks
// which role the parsed login is given. Brief produces valid text and Replace changes one spot in
// it, so a refusal can be traced to a single difference. The role test passes parsed logins, with
// a job record and receiver records built by hand, to DecideRouterRole. The job id, sender
// account, checksum and size appear both in Brief and in that record and have to stay equal.
std::string Brief(int nReceivers, int uIndex, int32_t fileSize = 1000) {
  Job job;
  InitJob(&job);
  job.jobId = "12345678901234567890";
  job.senderAcct = "a@b.example/PC";
  job.senderEmail = "a@b.example";
  job.nReceivers = nReceivers;
  // Stops at kMaxReceivers even when nReceivers is larger, which keeps the writes within the
  // receiver slots.
  for (int i = 0; i < nReceivers && i < kMaxReceivers; ++i) {
    job.receiverAcct[i] = "r" + std::to_string(i) + "@c.example/PC";
    job.receiverEmail[i] = "r" + std::to_string(i) + "@c.example";
  }
  job.checksum = "777";
  job.fileSize = fileSize;
  job.dataRouterIp = "127.0.0.1";
  job.uIndex = uIndex;
  std::string text;
  // EXPECT is used because ASSERT needs a function that returns void; after a failure the job is
  // still freed.
  EXPECT_EQ(FormatJobInfo(&job, &text, 1), 0);
  FreeJob(&job);
  return text;
}

// Changes the first occurrence and leaves later ones alone. A pattern that is not found fails the
// test, so a case cannot go on unnoticed with undamaged text.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(RouterLoginText, EngineTextsParse) {
  RouterLogin login;
  std::string reason;
  ASSERT_EQ(ParseRouterLogin(Brief(3, -1), login, reason), 0) << reason;
  EXPECT_EQ(login.jobId, "12345678901234567890");
  EXPECT_EQ(login.senderAcct, "a@b.example/PC");
  EXPECT_EQ(login.receiverAcct,
            (std::vector<std::string>{"r0@c.example/PC", "r1@c.example/PC", "r2@c.example/PC"}));
  EXPECT_EQ(login.checksum, "777");
  EXPECT_EQ(login.fileSize, 1000);
  EXPECT_EQ(login.uIndex, -1);
  // Parses into the login used above: uIndex goes from -1 to 1 and fileSize from 1000 to 0, so old
  // values must be overwritten. A size of 0 is valid.
  ASSERT_EQ(ParseRouterLogin(Brief(1, 1, 0), login, reason), 0) << reason;
  EXPECT_EQ(login.uIndex, 1);
  EXPECT_EQ(login.fileSize, 0);
}

TEST(RouterLoginText, Refusals) {
  // Two receivers, so index 3 is past the end and a claimed count of 3 lacks one receiverAcct
  // line.
  const std::string good = Brief(2, -1);
  struct Case {
    const char* name;
    std::string text;
  };
  // Putting 300 ones in place of the first digit keeps the other 19, so the long jobId has 319
  // characters. 2147483648 is one more than a signed 32-bit integer can hold. The last row drops
  // the final line feed: a text cut off there must not pass as complete.
  std::vector<Case> cases = {
      {"empty", ""},
      {"no jobId", Replace(good, "jobId: ", "jobID: ")},
      {"empty jobId", Replace(good, "jobId: 12345678901234567890", "jobId: ")},
      {"long jobId", Replace(good, "jobId: 1", "jobId: " + std::string(300, '1'))},
      {"no senderAcct", Replace(good, "senderAcct: ", "sender: ")},
      {"nReceivers 11", Replace(good, "nReceivers: 2", "nReceivers: 11")},
      {"nReceivers -1", Replace(good, "nReceivers: 2", "nReceivers: -1")},
      {"nReceivers not a number", Replace(good, "nReceivers: 2", "nReceivers: 2x")},
      {"fewer receiverAcct lines", Replace(good, "nReceivers: 2", "nReceivers: 3")},
      {"long receiverAcct", Replace(good, "receiverAcct: r0", "receiverAcct: " + std::string(300, 'r'))},
      {"no checksum", Replace(good, "checksum: ", "cksum: ")},
      {"negative fileSize", Replace(good, "fileSize: 1000", "fileSize: -1")},
      {"fileSize 2^31", Replace(good, "fileSize: 1000", "fileSize: 2147483648")},
      {"uIndex 0", Replace(good, "uIndex: -1", "uIndex: 0")},
      {"uIndex past the receivers", Replace(good, "uIndex: -1", "uIndex: 3")},
      {"no uIndex", Replace(good, "uIndex: -1", "uindex: -1")},
      {"last line without line feed", good.substr(0, good.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterLogin login;
    // Fresh for each row, so a reason left by an earlier refusal cannot satisfy the check below.
    std::string reason;
    EXPECT_NE(ParseRouterLogin(c.text, login, reason), 0);
    EXPECT_FALSE(reason.empty());
  }
}

TEST(RouterLoginText, Roles) {
  JobRecord job;
  job.jobId = "12345678901234567890";
  job.senderAcct = "a@b.example/PC";
  job.checksum = "777";
  job.fileSize = 1000;
  job.routerIndex = 0;
  // Rows with now at 2000 fall exactly on this time and are refused, so the job is over from
  // expireTime itself, not one second later.
  job.expireTime = 2000;
  std::vector<ReceiverRecord> rs(2);
  rs[0].jobId = rs[1].jobId = job.jobId;
  rs[0].emailKey = "r0@c.example";
  rs[1].emailKey = "r1@c.example";
  // Receiver 0 keeps its default state; receiver 1 already has the package and must not be let in
  // to download it again.
  rs[1].state = kReceiverReceived;
  RouterLogin sender, receiver0, receiver1, stranger;
  std::string reason;
  ASSERT_EQ(ParseRouterLogin(Brief(2, -1), sender, reason), 0);
  // The login account ends in /PC while the stored emailKey does not, yet this login is granted
  // the download once the job is uploaded.
  ASSERT_EQ(ParseRouterLogin(Brief(1, 1), receiver0, reason), 0);
  ASSERT_EQ(ParseRouterLogin(Replace(Brief(1, 1), "r0@", "R1@"), receiver1, reason), 0);
  ASSERT_EQ(ParseRouterLogin(Replace(Brief(1, 1), "r0@", "x@"), stranger, reason), 0);
  struct Case {
    const char* name;
    const RouterLogin* login;
    int state;
    int router;
    int64_t now;
    RouterRole role;
  };
  std::vector<Case> cases = {
      {"sender, announced", &sender, kJobAnnounced, 0, 1000, RouterRole::kUploader},
      {"sender, uploaded", &sender, kJobUploaded, 0, 1000, RouterRole::kUploader},
      {"sender, cancelled", &sender, kJobCancelled, 0, 1000, RouterRole::kNone},
      {"sender, finished", &sender, kJobFinished, 0, 1000, RouterRole::kNone},
      {"sender, expired", &sender, kJobAnnounced, 0, 2000, RouterRole::kNone},
      {"sender, other router", &sender, kJobAnnounced, 1, 1000, RouterRole::kNone},
      {"receiver, uploaded", &receiver0, kJobUploaded, 0, 1000, RouterRole::kDownloader},
      {"receiver, announced", &receiver0, kJobAnnounced, 0, 1000, RouterRole::kNone},
      {"receiver, expired", &receiver0, kJobUploaded, 0, 2000, RouterRole::kNone},
      {"receiver who has received", &receiver1, kJobUploaded, 0, 1000, RouterRole::kNone},
      {"stranger", &stranger, kJobUploaded, 0, 1000, RouterRole::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job.state = c.state;
    EXPECT_EQ(DecideRouterRole(*c.login, job, rs, c.router, c.now, reason), c.role);
    // The rows share one reason string, so the receiver that is granted a download right after
    // several refusals passes only if the call clears the old text.
    EXPECT_EQ(reason.empty(), c.role != RouterRole::kNone);
  }
  job.state = kJobUploaded;
  job.packageDeleted = true;
  // Same login, state and time as the granted receiver row, so the deleted package alone turns the
  // answer into kNone.
  EXPECT_EQ(DecideRouterRole(receiver0, job, rs, 0, 1000, reason), RouterRole::kNone);
}

}  // namespace
