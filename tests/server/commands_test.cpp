// The time-dependent rules of the control commands (expiry, the second-machine window, the
// router choice) and the size of a keep-alive reply, with a test clock, run against both stores:
// SQLite and PostgreSQL (a cluster of the test program's own) answer alike.
#include "server/control/commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "codec/frame.h"
#include "model/codes.h"
#include "server/control/request_text.h"
#include "server/process/admin.h"
#include "server/storage/pg_storage.h"
#include "server/storage/sqlite_storage.h"
#include "support/pg_cluster.h"
#include "support/sandbox.h"

namespace {

constexpr int64_t kT0 = 1800000000;  // 15-01-2027 08:00:00 UTC

// Each test runs once per store, named by the parameter. Requests go in as text through
// HandleControlRequest together with the time to assume, so limits are tested to the second
// without waiting.
class CommandsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      // A skip or a failed assertion in SetUp keeps gtest from running the test body, so the
      // bodies can rely on an open store.
      if (testing_support::PostgresOptedOut()) GTEST_SKIP() << "CARGOLANE_SKIP_POSTGRES=1";
      std::string why;
      testing_support::PgCluster* c = testing_support::PgCluster::Shared(why);
      ASSERT_NE(c, nullptr) << why;
      auto pg = std::make_unique<PgStorage>();
      ASSERT_EQ(kStoreOk, pg->Open(c->NewDatabase(), 4));
      store_ = std::move(pg);
    } else {
      auto lite = std::make_unique<SqliteStorage>();
      ASSERT_EQ(kStoreOk, lite->Open(box_.Path("db")));
      store_ = std::move(lite);
    }
    // A very low scrypt cost, as nearly every test signs up accounts and hashes passwords. The
    // round limits below make the expected times easy to work out: expiry after 1000 seconds,
    // second-machine window of 100.
    cfg_.scryptN = 16;
    cfg_.expireSeconds = 1000;
    cfg_.activeWindowSeconds = 100;
    cfg_.sendLimit = 1000;
    // The context holds pointers, so a test can still change cfg_ after SetUp and the next request
    // sees it.
    ctx_.cfg = &cfg_;
    ctx_.storage = store_.get();
    ctx_.passwords = &cache_;
    // Two routers whose heartbeats stay fresh for the test clock.
    int id = 0;
    // The heartbeat lies a million seconds ahead, far beyond the latest time a test uses, so no
    // router goes down unless a test registers it again with an older one.
    ASSERT_EQ(kStoreOk, store_->RegisterRouter("0", "r0.test", 8000, kT0 + 1000000, id));
    ASSERT_EQ(kStoreOk, store_->RegisterRouter("1", "r1.test", 8001, kT0 + 1000000, id));
  }

  std::string Run(const std::string& text, int64_t now) { return HandleControlRequest(text, ctx_, now); }
  int CodeOf(const std::string& reply) { return std::atoi(reply.c_str()); }
  std::string Value(const std::string& reply, const std::string& key) {
    ControlRequest r;  // a reply reads like a request after its first line
    // The reply's first line starts with the code, where a request has its version and then the
    // command. The "x " in front supplies a version, so the code is read as the command. Of a
    // repeated key the first value is returned, and a missing key gives an empty string.
    ParseRequestText("x " + reply, r);
    const std::string* v = r.Get(key);
    return v ? *v : "";
  }
  std::string SignUp(const std::string& email) {
    return Value(Run("1.8 Register\nPassword: pw\nEMAIL: " + email + "\n", kT0), "UID");
  }
  std::string KeepAlive(const std::string& uid, const std::string& machine, int64_t now) {
    return Run("1.8 KeepAlive\nUID: " + uid + "\nPassword: pw\nMachineID: " + machine + "\n", now);
  }
  std::string Send(const std::string& uid, const std::string& to, int64_t now,
                   const std::string& machine = "M1") {
    return Run("1.8 SendFile\nUID: " + uid + "\nPassword: pw\nMachineID: " + machine +
                   "\nFileSize: 100\nChecksum: 7\nEncryptAlg: 1\nnReceivers: 1\nReceiverAcct: " + to +
                   "/PC\n",
               now);
  }
  // Takes a job to the uploaded state without a data router: the held bytes are set to the 100
  // that Send announces, and only then is the upload reported.
  std::string Uploaded(const std::string& uid, const std::string& to, int64_t now) {
    std::string id = Value(Send(uid, to, now), "JobId");
    EXPECT_EQ(kStoreOk, store_->SetHeldBytes(id, 100));
    EXPECT_EQ(KT_SVR_RET_OK,
              CodeOf(Run("1.8 FileUploaded\nUID: " + uid + "\nPassword: pw\nJobId: " + id + "\n", now)));
    return id;
  }

  testing_support::Sandbox box_;
  ServerConfig cfg_;
  std::unique_ptr<Storage> store_;
  PasswordCache cache_{600};
  CommandContext ctx_;
};

TEST_P(CommandsTest, TimesAreUtcInTheDescribedForm) {
  EXPECT_EQ("15-01-2027 08:00:00", FormatUtcTime(kT0));
  EXPECT_EQ("01-01-1970 00:00:00", FormatUtcTime(0));
  std::string ann = SignUp("ann@example.com");
  std::string r = Send(ann, "bob@example.com", kT0);
  EXPECT_EQ("15-01-2027 08:00:00", Value(r, "BeginTime"));
  // 1000 seconds are 16 minutes and 40 seconds, the configured expiry added to the begin time.
  EXPECT_EQ("15-01-2027 08:16:40", Value(r, "ExpireTime"));
}

TEST_P(CommandsTest, ExpiredJobsAreNoLongerListedOrAccepted) {
  std::string ann = SignUp("ann@example.com");
  std::string bob = SignUp("bob@example.com");
  std::string id = Uploaded(ann, "bob@example.com", kT0);
  EXPECT_EQ("1", Value(KeepAlive(bob, "B", kT0 + 999), "nMail"));
  // The expiry second itself is already too late: at 999 the job is listed, at 1000 it is not.
  EXPECT_EQ("0", Value(KeepAlive(bob, "B", kT0 + 1000), "nMail"));
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR,
            CodeOf(Run("1.8 FileReceived\nUID: " + bob + "\nPassword: pw\nJobId: " + id + "\n", kT0 + 1000)));
  // An expired job no longer counts against the sender's quota; its package is due for deletion.
  EXPECT_EQ(std::to_string(cfg_.quotaKB), Value(KeepAlive(ann, "M1", kT0 + 1000), "Quota"));
  int64_t n = 0;
  ASSERT_EQ(kStoreOk, store_->ExpireJobs(kT0 + 1000, n));
  EXPECT_EQ(1, n);
  std::vector<JobRecord> doomed;
  ASSERT_EQ(kStoreOk, store_->ListPackagesToDelete(0, kT0 + 1000, doomed));
  ASSERT_EQ(1u, doomed.size());
  EXPECT_EQ(kJobExpired, doomed[0].state);
  // A job never uploaded cannot be completed after its expiry either.
  std::string late = Value(Send(ann, "bob@example.com", kT0 + 2000), "JobId");
  ASSERT_EQ(kStoreOk, store_->SetHeldBytes(late, 100));
  EXPECT_EQ(
      KT_SVR_RET_PASSWD_ERR,
      CodeOf(Run("1.8 FileUploaded\nUID: " + ann + "\nPassword: pw\nJobId: " + late + "\n", kT0 + 3000)));
}

// The window runs from the last accepted use. B is refused at 99 and accepted at 100, so its
// refused try didn't count. B's use at 190 moves the window on, so A is still refused at 289, only
// 99 seconds later, though 189 have passed since B took over.
TEST_P(CommandsTest, SecondMachineWindow) {
  std::string ann = SignUp("ann@example.com");
  struct Case {
    const char* name;
    const char* machine;
    int64_t at;
    int code;
  } cases[] = {
      {"first use takes the account", "A", kT0, KT_SVR_RET_OK},
      {"other machine inside the window", "B", kT0 + 99, KT_SVR_RET_AUTO_LOGOFF},
      {"refusal does not refresh the window", "B", kT0 + 100, KT_SVR_RET_OK},
      {"the first machine is now the other one", "A", kT0 + 150, KT_SVR_RET_AUTO_LOGOFF},
      {"same machine refreshes", "B", kT0 + 190, KT_SVR_RET_OK},
      {"first machine still out", "A", kT0 + 289, KT_SVR_RET_AUTO_LOGOFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, CodeOf(KeepAlive(ann, c.machine, c.at)));
  }
}

// Keep-alives on the described cycle pay scrypt once per node: the first login of each node
// verifies in full, every later keep-alive within the active window (renewed by each use) runs
// none, on either of two nodes (two caches) on one store, and answers as the full check does.
// A password change through one node, a disable or a removal in the store refuses the next
// keep-alive on the other node at once.
TEST_P(CommandsTest, KeepAlivesOnTheCycleRunNoHashAndCredentialChangesEndThemAtOnce) {
  cfg_.activeWindowSeconds = 3900;
  cfg_.expireSeconds = 7 * 24 * 3600;
  PasswordCache nodeA(3900), nodeB(3900);
  CommandContext a = ctx_, b = ctx_;
  a.passwords = &nodeA;
  b.passwords = &nodeB;
  std::string ann = SignUp("ann@example.com");
  std::string bob = SignUp("bob@example.com");
  std::string job = Uploaded(bob, "ann@example.com", kT0);
  auto keepAlive = [&](const CommandContext& node, const std::string& uid, const std::string& pw, int64_t at) {
    return HandleControlRequest("1.8 KeepAlive\nUID: " + uid + "\nPassword: " + pw + "\nMachineID: M1\n", node, at);
  };
  uint64_t runs = ScryptRuns();
  std::string full = keepAlive(a, ann, "pw", kT0 + 1);
  std::string fullB = keepAlive(b, bob, "pw", kT0 + 1);
  EXPECT_EQ(runs + 2, ScryptRuns());  // each node's first keep-alive verifies in full
  ASSERT_EQ(KT_SVR_RET_OK, CodeOf(full));
  EXPECT_EQ(job, Value(full, "JobId"));
  runs = ScryptRuns();
  for (int cycle = 1; cycle <= 6; ++cycle) {  // 1800 s apart: past any one entry's first life
    SCOPED_TRACE(cycle);
    const int64_t at = kT0 + 1 + cycle * 1800;
    const std::string cached = keepAlive(a, ann, "pw", at);
    EXPECT_EQ(full, cached);  // the same reply as the full check (the job, the quota)
    EXPECT_EQ(Value(fullB, "Quota"), Value(keepAlive(b, bob, "pw", at), "Quota"));
  }
  EXPECT_EQ(runs, ScryptRuns());
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR, CodeOf(keepAlive(a, ann, "px", kT0 + 20000)));  // a wrong one pays in full
  EXPECT_EQ(runs + 1, ScryptRuns());
  // Unused for the whole window, the entry is gone.
  runs = ScryptRuns();
  EXPECT_EQ(KT_SVR_RET_OK, CodeOf(keepAlive(b, bob, "pw", kT0 + 1 + 6 * 1800 + 3900)));
  EXPECT_EQ(runs + 1, ScryptRuns());

  const int64_t t = kT0 + 30000;
  ASSERT_EQ(KT_SVR_RET_OK, CodeOf(keepAlive(a, ann, "pw", t)));
  ASSERT_EQ(KT_SVR_RET_OK, CodeOf(keepAlive(b, ann, "pw", t)));
  ASSERT_EQ(KT_SVR_RET_OK, CodeOf(HandleControlRequest(
                               "1.8 ChangePassword\nUID: " + ann + "\nPassword: pw\nNewPassword: pw2\n", b, t + 1)));
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR, CodeOf(keepAlive(a, ann, "pw", t + 2)));
  EXPECT_EQ(KT_SVR_RET_OK, CodeOf(keepAlive(a, ann, "pw2", t + 3)));
  runs = ScryptRuns();
  EXPECT_EQ(KT_SVR_RET_OK, CodeOf(keepAlive(a, ann, "pw2", t + 4)));
  EXPECT_EQ(runs, ScryptRuns());

  AccountRecord rec;
  ASSERT_EQ(kStoreOk, store_->FindAccountByUid(std::stoll(ann), rec));
  ASSERT_EQ(kStoreOk, store_->UpdatePasswordHash(rec.uid, DisabledHash(rec.passwordHash)));  // admin disable
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR, CodeOf(keepAlive(a, ann, "pw2", t + 5)));
  ASSERT_EQ(kStoreOk, store_->UpdatePasswordHash(rec.uid, rec.passwordHash));  // enable
  EXPECT_EQ(KT_SVR_RET_OK, CodeOf(keepAlive(a, ann, "pw2", t + 6)));
  ASSERT_EQ(kStoreOk, store_->DeleteAccount(rec.uid));  // admin remove
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR, CodeOf(keepAlive(a, ann, "pw2", t + 7)));
}

TEST_P(CommandsTest, KeepAliveReplyFitsOneFrame) {
  std::string ann = SignUp("ann@example.com");
  std::string bob = SignUp("bob@example.com");
  // Forty waiting jobs are more than one frame can list, so the reply has to leave some out.
  for (int i = 0; i < 40; ++i) Uploaded(ann, "bob@example.com", kT0 + i);
  std::string r = KeepAlive(bob, "B", kT0 + 50);
  EXPECT_LE(r.size(), kFrameMaxText);
  int n = std::atoi(Value(r, "nMail").c_str());
  EXPECT_GT(n, 10);
  EXPECT_LT(n, 40);
  size_t blocks = 0;
  // nMail must equal the job blocks really present, not the number waiting, and the final line
  // feed checked below shows that no line was cut off.
  for (size_t p = r.find("\nJobId: "); p != std::string::npos; p = r.find("\nJobId: ", p + 1)) ++blocks;
  EXPECT_EQ(static_cast<size_t>(n), blocks);
  EXPECT_EQ('\n', r.back());
}

TEST_P(CommandsTest, ReceiverWithoutAccountSeesTheJobAfterSigningUp) {
  std::string ann = SignUp("ann@example.com");
  std::string sent = Send(ann, "Later@Example.com", kT0);
  EXPECT_EQ("1", Value(sent, "newAcct"));
  // The receiver without an account is named after the described lines.
  const size_t named = sent.find("\nUnknownReceiver: Later@Example.com\n");
  ASSERT_NE(named, std::string::npos) << sent;
  EXPECT_GT(named, sent.find("\nEncryptKey: ")) << sent;
  std::string id = Value(sent, "JobId");
  ASSERT_EQ(kStoreOk, store_->SetHeldBytes(id, 100));
  ASSERT_EQ(KT_SVR_RET_OK,
            CodeOf(Run("1.8 FileUploaded\nUID: " + ann + "\nPassword: pw\nJobId: " + id + "\n", kT0)));
  std::string later = SignUp("later@example.com");
  std::string k = KeepAlive(later, "L", kT0 + 10);
  EXPECT_EQ("1", Value(k, "nMail"));
  EXPECT_EQ(id, Value(k, "JobId"));
  const std::string again = Send(ann, "later@example.com", kT0 + 20);
  EXPECT_EQ("0", Value(again, "newAcct"));
  EXPECT_EQ(again.find("UnknownReceiver"), std::string::npos) << again;
}

TEST_P(CommandsTest, RouterHoldingFewestBytesTakesTheJob) {
  std::string ann = SignUp("ann@example.com");
  std::string first = Send(ann, "bob@example.com", kT0);
  // With both routers empty the first one wins the tie.
  EXPECT_EQ("r0.test", Value(first, "DataRouterIP"));
  ASSERT_EQ(kStoreOk, store_->SetHeldBytes(Value(first, "JobId"), 50));
  std::string second = Send(ann, "bob@example.com", kT0);
  EXPECT_EQ("r1.test", Value(second, "DataRouterIP"));
  EXPECT_EQ("8001", Value(second, "DataRouterPort"));
  // Jobs announced one after another, before any byte arrives, spread over both routers.
  std::string counts[2];
  // Indexes by the comparison result: counts[1] collects the jobs of router 1. Router 0 holds 50
  // bytes and router 1 none, so a choice by held bytes alone would send all six to router 1; three
  // each shows that announced jobs weigh in too.
  for (int i = 0; i < 6; ++i) counts[Value(Send(ann, "bob@example.com", kT0), "DataRouterIP") == "r1.test"] += "x";
  EXPECT_EQ(3u, counts[0].size());
  EXPECT_EQ(3u, counts[1].size());
}

TEST_P(CommandsTest, RouterWithoutHeartbeatGetsNoNewJobs) {
  std::string ann = SignUp("ann@example.com");
  int id = 0;
  const int64_t down = cfg_.routerDownSeconds;
  EXPECT_LE(down, 10);  // a silent router is passed over within seconds
  ASSERT_EQ(kStoreOk, store_->RegisterRouter("0", "r0.test", 8000, kT0 - down - 1, id));  // down
  for (int i = 0; i < 3; ++i) EXPECT_EQ("r1.test", Value(Send(ann, "bob@example.com", kT0), "DataRouterIP"));
  ASSERT_EQ(kStoreOk, store_->RegisterRouter("1", "r1.test", 8001, kT0 - down - 1, id));
  EXPECT_EQ(KT_SVR_RET_DB_FAILED, CodeOf(Send(ann, "bob@example.com", kT0)));  // none is up
  ASSERT_EQ(kStoreOk, store_->RouterHeartbeat(0, kT0 - down));
  EXPECT_EQ("r0.test", Value(Send(ann, "bob@example.com", kT0), "DataRouterIP"));
}

// A SendFile sent again with its RequestId (its reply was lost) is answered with the job it made,
// holding quota and a send-limit slot once; without the line, or for another package, it is a
// new job as before.
TEST_P(CommandsTest, SendFileSentAgainWithItsRequestIdMakesOneJob) {
  cfg_.sendLimit = 2;
  std::string ann = SignUp("ann@example.com");
  auto send = [&](const std::string& extra, const char* size = "100") {
    return Run("1.8 SendFile\nUID: " + ann + "\nPassword: pw\nMachineID: M1\nFileSize: " + size +
                   "\nChecksum: 7\nEncryptAlg: 1\nnReceivers: 1\nReceiverAcct: bob@example.com/PC\n" + extra,
               kT0);
  };
  const std::string first = send("RequestId: {A1}-1\n");
  ASSERT_EQ(KT_SVR_RET_OK, CodeOf(first));
  const std::string again = send("RequestId: {A1}-1\n");
  ASSERT_EQ(KT_SVR_RET_OK, CodeOf(again));
  for (const char* key : {"JobId", "DataRouterIP", "DataRouterPort", "EncryptKey", "ExpireTime"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Value(first, key), Value(again, key));
  }
  int64_t bytes = 0, count = 0;
  ASSERT_EQ(kStoreOk, store_->SenderLiveJobs(std::stoll(ann), kT0, bytes, count));
  EXPECT_EQ(1, count);
  // Another package under the same id is a job of its own (the id is not trusted for it).
  const std::string otherPackage = send("RequestId: {A1}-1\n", "200");
  ASSERT_EQ(KT_SVR_RET_OK, CodeOf(otherPackage));
  EXPECT_NE(Value(first, "JobId"), Value(otherPackage, "JobId"));
  EXPECT_EQ(KT_SVR_RET_EXCEED_SEND_LIMIT, CodeOf(send("")));  // without the line: a new job, over the limit
  EXPECT_EQ(KT_SVR_RET_OK, CodeOf(send("RequestId: {A1}-1\n")));  // still the first job, no slot needed
  // A line that cannot be an id is left out.
  EXPECT_EQ(KT_SVR_RET_EXCEED_SEND_LIMIT, CodeOf(send("RequestId: " + std::string(65, 'x') + "\n")));
}

// The package digest a SendFile names is kept and handed to the receiver inside the job's
// KeepAlive block (before its JobId line); a job sent without one, or with one of another form,
// has no such line, as before.
TEST_P(CommandsTest, PackageDigestReachesTheReceiverInItsJobBlock) {
  std::string ann = SignUp("ann@example.com");
  std::string bob = SignUp("bob@example.com");
  const std::string digest = "sha256-1m:" + std::string(64, 'c');
  struct Case {
    const char* name;
    std::string line;
    std::string handed;  // the line's value in the job block; "" for no line
  } cases[] = {
      {"a known digest", "PackageDigest: " + digest + "\n", digest},
      {"no line", "", ""},
      {"another scheme", "PackageDigest: sha512-8m:" + std::string(128, 'c') + "\n", ""},
      {"a short value", "PackageDigest: sha256-1m:abc\n", ""},
  };
  int64_t now = kT0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now += 10;
    const std::string sent =
        Run("1.8 SendFile\nUID: " + ann + "\nPassword: pw\nMachineID: M1\nFileSize: 100\nChecksum: 7\n"
            "EncryptAlg: 1\nnReceivers: 1\nReceiverAcct: bob@example.com/PC\n" + c.line,
            now);
    ASSERT_EQ(KT_SVR_RET_OK, CodeOf(sent));
    const std::string id = Value(sent, "JobId");
    ASSERT_EQ(kStoreOk, store_->SetHeldBytes(id, 100));
    ASSERT_EQ(KT_SVR_RET_OK,
              CodeOf(Run("1.8 FileUploaded\nUID: " + ann + "\nPassword: pw\nJobId: " + id + "\n", now)));
    JobRecord stored;
    ASSERT_EQ(kStoreOk, store_->FindJob(id, stored));
    EXPECT_EQ(stored.packageDigest, c.handed);
    const std::string k = KeepAlive(bob, "B", now + 1);
    const size_t block = k.find("JobId: " + id + "\n");
    ASSERT_NE(block, std::string::npos) << k;
    const size_t start = k.rfind("SenderAcct: ", block);
    ASSERT_NE(start, std::string::npos) << k;
    const std::string text = k.substr(start, block - start);
    if (c.handed.empty()) {
      EXPECT_EQ(text.find("PackageDigest"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("PackageDigest: " + c.handed + "\n"), std::string::npos) << text;
    }
  }
}

TEST_P(CommandsTest, QuotaAndSendLimitAreGivenBackByJobsNeverUploaded) {
  cfg_.sendLimit = 2;
  std::string ann = SignUp("ann@example.com");
  ASSERT_EQ(KT_SVR_RET_OK, CodeOf(Send(ann, "bob@example.com", kT0)));
  ASSERT_EQ(KT_SVR_RET_OK, CodeOf(Send(ann, "bob@example.com", kT0)));
  EXPECT_EQ(KT_SVR_RET_EXCEED_SEND_LIMIT, CodeOf(Send(ann, "bob@example.com", kT0 + 10)));
  int64_t n = 0;
  // The first argument is a cutoff on the announcement time. Moved back by uploadStartSeconds it
  // lies before both jobs and expires none; at kT0 + 10 it covers both.
  ASSERT_EQ(kStoreOk, store_->ExpireUnstartedJobs(kT0 + 10 - cfg_.uploadStartSeconds, n));
  EXPECT_EQ(0, n);  // announced only ten seconds ago
  ASSERT_EQ(kStoreOk, store_->ExpireUnstartedJobs(kT0 + 10, n));
  // Two and not three: the send refused over the limit left no job behind.
  EXPECT_EQ(2, n);
  EXPECT_EQ(KT_SVR_RET_OK, CodeOf(Send(ann, "bob@example.com", kT0 + 10)));
}

TEST_P(CommandsTest, DatabaseFailureAnswers1020) {
  // The account is made while the store is still open, so the requests below carry a real UID and
  // fail because of the closed store alone.
  std::string ann = SignUp("ann@example.com");
  store_->Close();
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"Register", "1.8 Register\nPassword: pw\nEMAIL: new@example.com\n"},
      {"KeepAlive", "1.8 KeepAlive\nUID: " + ann + "\nPassword: pw\nMachineID: M1\n"},
      {"FileReceived", "1.8 FileReceived\nUID: " + ann + "\nPassword: pw\nJobId: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KT_SVR_RET_DB_FAILED, CodeOf(Run(c.text, kT0)));
  }
}

// The accepted request shows the reader's tolerance: field names match in any case, Get returns
// the first of several values, a line without a separator is skipped, a carriage return stays part
// of the value, and a last line without its line feed is dropped.
TEST_P(CommandsTest, RequestTextReader) {
  ControlRequest r;
  ASSERT_EQ(
      0, ParseRequestText(
             "1.8 SendFile\nUID: 4\nuid: 5\nnoseparator\nReceiverAcct: a\nReceiverAcct: b\r\nlast: cut", r));
  EXPECT_EQ("1.8", r.version);
  EXPECT_EQ("SendFile", r.command);
  EXPECT_EQ("4", *r.Get("UID"));
  EXPECT_EQ((std::vector<std::string>{"4", "5"}), r.GetAll("Uid"));
  EXPECT_EQ((std::vector<std::string>{"a", "b\r"}), r.GetAll("ReceiverAcct"));
  EXPECT_EQ(nullptr, r.Get("last"));
  struct Case {
    const char* name;
    std::string text;
  } bad[] = {{"empty", ""},
             {"no line feed", "1.8 KeepAlive"},
             {"no command", "1.8\n"},
             {"empty version", " KeepAlive\n"},
             {"NUL byte", std::string("1.8 KeepAlive\nUID: 1\0\n", 22)}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-1, ParseRequestText(c.text, r));
  }
  std::string many = "1.8 X\n";
  // The loop runs to and including the limit, which gives exactly one field too many.
  for (size_t i = 0; i <= kRequestMaxFields; ++i) many += "K: v\n";
  EXPECT_EQ(-1, ParseRequestText(many, r));
}

TEST_P(CommandsTest, JobIdsAreLongRandomDecimals) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // Twenty digits without a leading zero leave so many values that a repeat among 200 points to
    // a broken generator, not to chance.
    std::string id = MakeJobId();
    ASSERT_EQ(20u, id.size());
    ASSERT_NE('0', id[0]);
    ASSERT_EQ(std::string::npos, id.find_first_not_of("0123456789"));
    seen.insert(id);
  }
  EXPECT_EQ(200u, seen.size());
}

// The parameter is also the test name's suffix, so it may hold only characters gtest allows there,
// and it must stay equal to the text SetUp compares with.
INSTANTIATE_TEST_SUITE_P(BothBackEnds, CommandsTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
