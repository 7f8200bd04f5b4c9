// The server's storage, one table of cases run against both back ends: SQLite in a sandbox and
// PostgreSQL in a cluster of the test program's own (support/pg_cluster.h). The same answers are
// expected from both, also when many threads race for one limit, one account or one job.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/storage/pg_storage.h"
#include "server/storage/schema.h"
#include "server/storage/sqlite_storage.h"
#include "support/pg_cluster.h"
#include "support/sandbox.h"

namespace {

// Drives the Storage interface through accounts, jobs, receivers, routers and web sessions and
// checks the codes and rows it gives back. The parameterized fixture opens one store per test, and
// the builders below supply records that the tests adjust before storing. Jobs made here begin at
// 100 and expire at 200, so a call given 150 as the time sees a live job and one given 200 an
// expired one. The tests for a single back end use the raw database library beside the store, to
// prepare old or altered databases and to look at the result from outside.
JobRecord MakeJob(const std::string& id, int64_t sender, int router = 0, int64_t size = 1000) {
  JobRecord j;
  j.jobId = id;
  j.senderUid = sender;
  j.senderAcct = "a@b.c/PC";
  j.senderMachine = "M";
  j.fileSize = size;
  j.checksum = "77";
  j.encKey = "key";
  j.routerIndex = router;
  j.routerHost = "r";
  j.routerPort = 80;
  j.beginTime = 100;
  j.expireTime = 200;
  return j;
}

// The lookup key goes through EmailKey while the account keeps its "/PC" suffix. Calls such as
// SetReceiverState name a receiver by this key, not by the account.
ReceiverRecord Rcv(const std::string& email) {
  ReceiverRecord r;
  r.account = email + "/PC";
  r.emailKey = EmailKey(email);
  return r;
}

// The uid stays unset here: CreateAccount fills it in on the record it is given. Tests that need
// the uid therefore pass a named record and read it after the call.
AccountRecord Acct(const std::string& email) {
  AccountRecord a;
  a.account = email + "/PC";
  a.email = email;
  a.passwordHash = "h";
  a.quotaKB = 5;
  return a;
}

// One back end: opens a fresh, empty store (Open) and the same store again (Reopen).
class StorageTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so bodies may use store_
  // without checking it. PostgreSQL tests share one cluster but take a new database each, which
  // gives every test an empty store.
  void SetUp() override {
    if (GetParam() == "postgresql") {
      if (testing_support::PostgresOptedOut()) GTEST_SKIP() << "CARGOLANE_SKIP_POSTGRES=1";
      std::string why;
      testing_support::PgCluster* c = testing_support::PgCluster::Shared(why);
      ASSERT_NE(c, nullptr) << why;
      url_ = c->NewDatabase();
    }
    store_ = Open();
    ASSERT_NE(store_, nullptr);
  }

  // Opens the store at the place this test owns, so a second call finds the rows the first one
  // left. A failed open gives nullptr, which callers must assert on. The 8 passed to PgStorage
  // bounds its connections and matches the eight threads of the larger races.
  std::unique_ptr<Storage> Open() {
    if (GetParam() == "postgresql") {
      auto s = std::make_unique<PgStorage>();
      if (s->Open(url_, 8) != kStoreOk) return nullptr;
      return s;
    }
    auto s = std::make_unique<SqliteStorage>();
    if (s->Open(box_.Path("db")) != kStoreOk) return nullptr;
    return s;
  }

  // Runs body(i) on n threads released at once.
  static void Race(int n, const std::function<void(int)>& body) {
    // Threads spin on this flag until all of them exist. Without it the first could finish before
    // the last was created, and the calls would not overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
      // The index is captured by value because the loop changes i while threads are starting.
      // Capturing body by reference is sound because Race joins all threads before it returns.
      ts.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        body(i);
      });
    }
    go = true;
    for (auto& t : ts) t.join();
  }

  // Members are destroyed in reverse order, so store_ closes its database before box_, declared
  // first, goes away. Keep the sandbox above the store.
  testing_support::Sandbox box_;
  std::string url_;
  std::unique_ptr<Storage> store_;
};

TEST_P(StorageTest, TextIsStoredLiterallyAndSurvivesReopen) {
  // The text mixes a closing quote with SQL, the LIKE wildcards % and _, a backslash and two bytes
  // that are not valid UTF-8. A back end that pasted, matched or re-encoded text would alter or
  // reject it.
  const std::string hostile = std::string("x'); DROP TABLE accounts; --\"%_*\\\xff\xfe");
  AccountRecord a = Acct(hostile + "@e.f");
  a.profile = std::string("FirstName: \xe9t\xe9\n\x01");
  ASSERT_EQ(kStoreOk, store_->CreateAccount(a));
  AccountRecord dup = Acct("X'); drop table accounts; --\"%_*\\\xff\xfe@E.F");  // other letter case
  EXPECT_EQ(kStoreExists, store_->CreateAccount(dup));
  AccountRecord back;
  EXPECT_EQ(kStoreNotFound, store_->FindAccountByEmail("%", back));  // no pattern matching
  // The refused duplicate must not have left a row under the next uid.
  EXPECT_EQ(kStoreNotFound, store_->FindAccountByUid(a.uid + 1, back));
  // The old store is released before Open runs. In a plain assignment the new store would be
  // opened while the old one still held the database.
  store_.reset();
  store_ = Open();
  ASSERT_NE(store_, nullptr);
  ASSERT_EQ(kStoreOk, store_->FindAccountByUid(a.uid, back));
  EXPECT_EQ(hostile + "@e.f/PC", back.account);
  EXPECT_EQ(a.profile, back.profile);
  // The lookup uses an upper-case domain and still finds the account, since addresses are compared
  // by their folded key. The stored account text keeps its own letter case.
  ASSERT_EQ(kStoreOk, store_->FindAccountByEmail(hostile + "@E.F", back));
  EXPECT_EQ(a.uid, back.uid);
  int version = 0;
  ASSERT_EQ(kStoreOk, store_->SchemaVersion(version));
  EXPECT_EQ(kSchemaVersion, version);
}

TEST_P(StorageTest, JobLifecycle) {
  ASSERT_EQ(kStoreOk, store_->CreateJob(MakeJob("1001", 1), {Rcv("b@x.y"), Rcv("c@x.y")}));
  // The second job reuses the id with a different receiver, so a receiver row written before the
  // refusal would show in the list that follows.
  EXPECT_EQ(kStoreExists, store_->CreateJob(MakeJob("1001", 2), {Rcv("d@x.y")}));
  std::vector<ReceiverRecord> rs;
  ASSERT_EQ(kStoreOk, store_->ListReceivers("1001", rs));
  ASSERT_EQ(2u, rs.size());  // the refused job added nobody
  EXPECT_EQ("b@x.y", rs[0].emailKey);
  EXPECT_EQ("c@x.y", rs[1].emailKey);

  std::vector<JobRecord> jobs;
  ASSERT_EQ(kStoreOk, store_->ListJobsForReceiver("b@x.y", 150, jobs));
  EXPECT_TRUE(jobs.empty());  // not uploaded yet
  int64_t n = 0;
  // An upload under way is counted by sender and machine together: sender 1 on "M" has one, the
  // same sender on "other" has none.
  ASSERT_EQ(kStoreOk, store_->SenderUploadsUnderWay(1, "M", 150, n));
  EXPECT_EQ(1, n);
  ASSERT_EQ(kStoreOk, store_->SenderUploadsUnderWay(1, "other", 150, n));
  EXPECT_EQ(0, n);
  ASSERT_EQ(kStoreOk, store_->MarkUploaded("1001", "subj", "msg"));
  // Only an announced job can become uploaded. The repeated call finds none and leaves the first
  // subject in place, which the list below confirms.
  EXPECT_EQ(kStoreNotFound, store_->MarkUploaded("1001", "again", ""));
  ASSERT_EQ(kStoreOk, store_->ListJobsForReceiver("b@x.y", 150, jobs));
  ASSERT_EQ(1u, jobs.size());
  EXPECT_EQ("subj", jobs[0].subject);
  EXPECT_EQ("key", jobs[0].encKey);
  // The expiry time is exclusive: the job is listed at 150 and no longer at 200, its exact expiry.
  ASSERT_EQ(kStoreOk, store_->ListJobsForReceiver("b@x.y", 200, jobs));
  EXPECT_TRUE(jobs.empty());  // expired at 200

  int64_t bytes = 0, count = 0;
  ASSERT_EQ(kStoreOk, store_->SenderLiveJobs(1, 150, bytes, count));
  EXPECT_EQ(1000, bytes);
  EXPECT_EQ(1, count);
  // One of two receivers is done, so the job stays uploaded. It finishes when the last open
  // receiver is settled.
  ASSERT_EQ(kStoreOk, store_->SetReceiverState("1001", "b@x.y", kReceiverReceived, 150));
  JobRecord j;
  ASSERT_EQ(kStoreOk, store_->FindJob("1001", j));
  EXPECT_EQ(kJobUploaded, j.state);
  EXPECT_EQ(kStoreNotFound, store_->SetReceiverState("1001", "z@x.y", kReceiverReceived, 150));
  // A withdrawn receiver counts as settled just like one that received the package. With b
  // received and c withdrawn nobody is left to wait for, so the job finishes and leaves the
  // sender's live count.
  ASSERT_EQ(kStoreOk, store_->SetReceiverState("1001", "c@x.y", kReceiverWithdrawn, 150));
  ASSERT_EQ(kStoreOk, store_->FindJob("1001", j));
  EXPECT_EQ(kJobFinished, j.state);
  ASSERT_EQ(kStoreOk, store_->SenderLiveJobs(1, 150, bytes, count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(kStoreNotFound, store_->FindJob("1002", j));
}

TEST_P(StorageTest, RoutersAndTheirPackages) {
  int r0 = -1, r1 = -1, again = -1;
  ASSERT_EQ(kStoreOk, store_->RegisterRouter("0", "h0", 80, 1000, r0));
  ASSERT_EQ(kStoreOk, store_->RegisterRouter("east", "h1", 81, 1000, r1));
  ASSERT_EQ(kStoreOk, store_->RegisterRouter("0", "h0b", 90, 1005, again));
  EXPECT_EQ(0, r0);
  EXPECT_EQ(1, r1);
  EXPECT_EQ(r0, again);  // a name keeps its id; its address follows the latest start
  ASSERT_EQ(kStoreOk, store_->CreateJob(MakeJob("1", 1, r0), {Rcv("b@x.y")}));
  ASSERT_EQ(kStoreOk, store_->CreateJob(MakeJob("2", 1, r0), {Rcv("b@x.y")}));
  ASSERT_EQ(kStoreOk, store_->CreateJob(MakeJob("3", 1, r1), {Rcv("b@x.y")}));
  // Jobs 1 and 2 hold 300 and 400 bytes on the first router. They are still announced, so its load
  // below is 2000, the sum of their sizes, not 700.
  ASSERT_EQ(kStoreOk, store_->SetHeldBytes("1", 300));
  ASSERT_EQ(kStoreOk, store_->SetHeldBytes("2", 400));
  ASSERT_EQ(kStoreOk, store_->SetHeldBytes("3", 500));
  EXPECT_EQ(kStoreNotFound, store_->SetHeldBytes("4", 1));
  std::vector<RouterRecord> live;
  ASSERT_EQ(kStoreOk, store_->ListLiveRouters(1000, live));
  ASSERT_EQ(2u, live.size());
  EXPECT_EQ("h0b", live[0].publicHost);
  EXPECT_EQ(90, live[0].publicPort);
  EXPECT_EQ(2000, live[0].loadBytes);  // two announced jobs of 1000 bytes
  EXPECT_EQ("east", live[1].name);
  EXPECT_EQ(1000, live[1].loadBytes);
  ASSERT_EQ(kStoreOk, store_->MarkUploaded("2", "", ""));
  ASSERT_EQ(kStoreOk, store_->ListLiveRouters(1000, live));
  // Job 1 is still announced and counts its full 1000 bytes. Job 2 is uploaded and counts the 400
  // held, giving 1400.
  EXPECT_EQ(1400, live[0].loadBytes);  // an uploaded job counts what the router holds
  // The oldest accepted heartbeat is inclusive. East's 1000 passed the calls with 1000 and fails
  // at 1001, while router "0" was registered again at 1005 and stays.
  ASSERT_EQ(kStoreOk, store_->ListLiveRouters(1001, live));  // router east's heartbeat is older
  ASSERT_EQ(1u, live.size());
  EXPECT_EQ(r0, live[0].id);
  ASSERT_EQ(kStoreOk, store_->RouterHeartbeat(r1, 1010));
  // East's new heartbeat of 1010 now passes and the other router's 1005 does not, so the list
  // turns round.
  ASSERT_EQ(kStoreOk, store_->ListLiveRouters(1010, live));
  ASSERT_EQ(1u, live.size());
  EXPECT_EQ(r1, live[0].id);
  EXPECT_EQ(kStoreNotFound, store_->RouterHeartbeat(7, 1010));

  std::vector<JobRecord> doomed;
  // At 150 both jobs of this router are live, so there is nothing to delete. Cancelling job 1
  // makes its package due at once, without waiting for the expiry.
  ASSERT_EQ(kStoreOk, store_->ListPackagesToDelete(r0, 150, doomed));
  EXPECT_TRUE(doomed.empty());
  ASSERT_EQ(kStoreOk, store_->SetJobState("1", kJobCancelled));
  ASSERT_EQ(kStoreOk, store_->ListPackagesToDelete(r0, 150, doomed));
  ASSERT_EQ(1u, doomed.size());
  EXPECT_EQ("1", doomed[0].jobId);
  ASSERT_EQ(kStoreOk, store_->MarkPackageDeleted("1"));
  int64_t held = 0;
  // Deleting the package takes job 1's 300 bytes out of the held total and leaves the 400 of job
  // 2.
  ASSERT_EQ(kStoreOk, store_->RouterHeldBytes(r0, held));
  EXPECT_EQ(400, held);
  // Job 2 is still marked uploaded here. The time alone makes its package due, so deletion does
  // not depend on ExpireJobs having run.
  ASSERT_EQ(kStoreOk, store_->ListPackagesToDelete(r0, 200, doomed));  // job 2 is past its expiry
  ASSERT_EQ(1u, doomed.size());
  EXPECT_EQ("2", doomed[0].jobId);
  int64_t n = 0;
  // Job 1 is already cancelled and keeps that state, so the count covers the uploaded job 2 and
  // the announced job 3.
  ASSERT_EQ(kStoreOk, store_->ExpireJobs(200, n));
  EXPECT_EQ(2, n);  // jobs 2 and 3
  JobRecord j;
  ASSERT_EQ(kStoreOk, store_->FindJob("3", j));
  EXPECT_EQ(kJobExpired, j.state);
}

// Each router's load, kept beside the routers, against its definition recomputed from every job
// row (what is not deleted: the size of an announced job, else the bytes held), after every step
// that can change it: uploads under way and done, cancel, finish, expiry, deletion, purge.
TEST_P(StorageTest, RouterLoadFollowsEveryJobChange) {
  int r0 = -1, r1 = -1;
  ASSERT_EQ(kStoreOk, store_->RegisterRouter("0", "h0", 80, 1000, r0));
  ASSERT_EQ(kStoreOk, store_->RegisterRouter("1", "h1", 81, 1000, r1));
  // Recomputes both loads from ReadAll and compares them with what the router list reports. A
  // failed assertion in here leaves just this lambda, so the steps after it still run.
  auto expectLoads = [&](const char* step) {
    SCOPED_TRACE(step);
    StoreContents all;
    ASSERT_EQ(kStoreOk, store_->ReadAll(all));
    // The job's router id is used as an array index. This relies on the first two routers of an
    // empty store getting the ids 0 and 1.
    int64_t want[2] = {0, 0};
    for (const JobRecord& j : all.jobs) {
      if (!j.packageDeleted) want[j.routerIndex] += j.state == kJobAnnounced ? j.fileSize : j.heldBytes;
    }
    std::vector<RouterRecord> live;
    ASSERT_EQ(kStoreOk, store_->ListLiveRouters(0, live));
    ASSERT_EQ(2u, live.size());
    EXPECT_EQ(want[0], live[0].loadBytes);
    EXPECT_EQ(want[1], live[1].loadBytes);
  };
  int64_t n = 0;
  struct Step {
    const char* name;
    std::function<int()> run;
  };
  // The steps build on each other and must keep their order. Router 0 goes from 1000 to 1300 with
  // job 12, stays there while job 10 uploads, falls to 1000 when job 12 expires with nothing held,
  // and reaches 0 once both packages are deleted. Router 1 goes 700, 250, 0 and ends at 50.
  const std::vector<Step> steps = {
      {"announced", [&] { return store_->CreateJob(MakeJob("10", 1, r0, 1000), {Rcv("b@x.y")}); }},
      {"announced on both", [&] { return store_->CreateJob(MakeJob("11", 1, r1, 700), {Rcv("b@x.y")}); }},
      {"more announced", [&] { return store_->CreateJob(MakeJob("12", 1, r0, 300), {Rcv("b@x.y"), Rcv("c@x.y")}); }},
      {"upload under way", [&] { return store_->SetHeldBytes("10", 400); }},
      {"upload done", [&] { return store_->SetHeldBytes("10", 1000); }},
      {"uploaded", [&] { return store_->MarkUploaded("10", "s", "m"); }},
      {"cancelled midway", [&] {
         // Job 11 holds 250 of its 700 bytes when it is cancelled, so the load must drop to 250
         // and not to 0. Its bytes stay on the router until the package is deleted.
         int rc = store_->SetHeldBytes("11", 250);
         return rc == kStoreOk ? store_->SetJobState("11", kJobCancelled) : rc;
       }},
      {"package of the cancelled job deleted", [&] { return store_->MarkPackageDeleted("11"); }},
      {"received by all", [&] { return store_->SetReceiverState("10", "b@x.y", kReceiverReceived, 150); }},
      {"expired announced", [&] { return store_->ExpireJobs(200, n); }},
      {"packages deleted", [&] {
         int rc = store_->MarkPackageDeleted("10");
         return rc == kStoreOk ? store_->MarkPackageDeleted("12") : rc;
       }},
      {"purged", [&] { return store_->PurgeFinishedJobs(100, 10, n); }},
      {"a new job after all that", [&] { return store_->CreateJob(MakeJob("13", 1, r1, 50), {Rcv("b@x.y")}); }},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(kStoreOk, step.run()) << step.name;
    expectLoads(step.name);
  }
  // Checking again after a reopen shows that the load is read from stored data, not from a counter
  // in memory.
  store_.reset();
  store_ = Open();  // kept in the database, not in the process
  ASSERT_NE(store_, nullptr);
  expectLoads("reopened");
}

TEST_P(StorageTest, PurgeRemovesOnlyEndedJobsWhosePackageIsGone) {
  struct Case {
    const char* name;
    // CreateJob stores the state and the deleted flag it is given. That lets the table set up end
    // states directly, without walking each job through its life.
    int state;
    bool packageDeleted;
    int64_t begin;
    bool purged;
  };
  const Case cases[] = {
      {"finished, package deleted, old", kJobFinished, true, 100, true},
      {"cancelled, package deleted, old", kJobCancelled, true, 90, true},
      {"expired, package deleted, old", kJobExpired, true, 80, true},
      {"finished, package still on the router", kJobFinished, false, 100, false},
      {"finished, package deleted, recent", kJobFinished, true, 600, false},
      {"uploaded (live), package deleted by mistake", kJobUploaded, true, 100, false},
      {"announced", kJobAnnounced, false, 100, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Ids follow the row order from 500 on, so 500, 501 and 502 are the finished, cancelled and
    // expired jobs that may go.
    JobRecord j = MakeJob(std::to_string(500 + i++), 1);
    j.state = c.state;
    j.packageDeleted = c.packageDeleted;
    j.beginTime = c.begin;
    ASSERT_EQ(kStoreOk, store_->CreateJob(j, {Rcv("b@x.y"), Rcv("c@x.y")})) << c.name;
  }
  int64_t n = 0;
  // Three jobs qualify but the batch is limited to 2. Those begun at 80 and 90 go first, and the
  // one begun at 100 is left for the next call.
  ASSERT_EQ(kStoreOk, store_->PurgeFinishedJobs(500, 2, n));
  EXPECT_EQ(2, n);  // the batch bound, oldest first
  JobRecord j;
  EXPECT_EQ(kStoreNotFound, store_->FindJob("502", j));  // began at 80
  EXPECT_EQ(kStoreNotFound, store_->FindJob("501", j));  // began at 90
  ASSERT_EQ(kStoreOk, store_->PurgeFinishedJobs(500, 100, n));
  EXPECT_EQ(1, n);
  // A further call finds nothing more to purge and still succeeds, with a count of 0.
  ASSERT_EQ(kStoreOk, store_->PurgeFinishedJobs(500, 100, n));
  EXPECT_EQ(0, n);
  // Restarting the count pairs each row with its id again.
  i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(500 + i++);
    std::vector<ReceiverRecord> rs;
    ASSERT_EQ(kStoreOk, store_->ListReceivers(id, rs));
    EXPECT_EQ(c.purged ? kStoreNotFound : kStoreOk, store_->FindJob(id, j));
    // Purging a job takes its two receiver rows along, while a job that stays keeps both.
    EXPECT_EQ(c.purged ? 0u : 2u, rs.size());
  }
}

TEST_P(StorageTest, KeepAliveRoundAnswersAsItsSteps) {
  AccountRecord ann = Acct("ann@x.y");
  ASSERT_EQ(kStoreOk, store_->CreateAccount(ann));
  ASSERT_EQ(kStoreOk, store_->CreateJob(MakeJob("31", ann.uid, 0, 700), {Rcv("bob@x.y")}));  // ann's live job
  JobRecord forAnn = MakeJob("32", 99, 0, 10);
  // Job 32 begins later than job 33 but is uploaded first below. The expected order "first",
  // "second" therefore proves sorting by begin time and not by upload.
  forAnn.beginTime = 120;
  ASSERT_EQ(kStoreOk, store_->CreateJob(forAnn, {Rcv("ann@x.y")}));
  ASSERT_EQ(kStoreOk, store_->CreateJob(MakeJob("33", 99, 0, 10), {Rcv("ann@x.y")}));
  ASSERT_EQ(kStoreOk, store_->CreateJob(MakeJob("34", 99, 0, 10), {Rcv("ann@x.y")}));  // never uploaded
  ASSERT_EQ(kStoreOk, store_->MarkUploaded("32", "second", ""));
  ASSERT_EQ(kStoreOk, store_->MarkUploaded("33", "first", ""));

  KeepAliveView v;
  // One call claims the machine for the account, sums the account's live sent jobs and lists the
  // packages waiting for it. Here 150 is the time and 100 the length of the claim window. Job 34
  // is missing from the list because it was never uploaded.
  ASSERT_EQ(kStoreOk, store_->KeepAliveRound(ann.uid, "M1", "ann@x.y", 150, 100, v));
  EXPECT_TRUE(v.claimed);
  EXPECT_EQ(700, v.liveBytes);
  EXPECT_EQ(1, v.liveCount);
  ASSERT_EQ(2u, v.jobs.size());
  EXPECT_EQ("first", v.jobs[0].subject);  // oldest first
  EXPECT_EQ("second", v.jobs[1].subject);
  EXPECT_EQ("key", v.jobs[0].encKey);

  // M1 was seen at 150, so at 160 another machine is still inside the window of 100. The refusal
  // names the holder and hands out no jobs.
  ASSERT_EQ(kStoreOk, store_->KeepAliveRound(ann.uid, "M2", "ann@x.y", 160, 100, v));
  EXPECT_FALSE(v.claimed);  // M1 used it ten seconds ago
  EXPECT_EQ("M1", v.holder.activeMachine);
  EXPECT_TRUE(v.jobs.empty());
  // Exactly 100 after M1's last call the claim is free: 250 - 150 reaches the window, so M2 gets
  // it.
  ASSERT_EQ(kStoreOk, store_->KeepAliveRound(ann.uid, "M2", "ann@x.y", 250, 100, v));
  EXPECT_TRUE(v.claimed);  // M1's window is over
  EXPECT_EQ(0, v.liveCount);  // every job expired at 200
  EXPECT_TRUE(v.jobs.empty());
  // Going back to 199 brings the jobs into view again. The round at 250 had only filtered them by
  // time and had not changed their state.
  ASSERT_EQ(kStoreOk, store_->KeepAliveRound(ann.uid, "M2", "ann@x.y", 199, 100, v));
  EXPECT_TRUE(v.claimed);  // the holder itself
  EXPECT_EQ(1, v.liveCount);
  EXPECT_EQ(2u, v.jobs.size());
  ASSERT_EQ(kStoreOk, store_->KeepAliveRound(ann.uid, "M2", "nobody@x.y", 160, 100, v));
  EXPECT_TRUE(v.jobs.empty());
  AccountRecord back;
  ASSERT_EQ(kStoreOk, store_->FindAccountByUid(ann.uid, back));
  EXPECT_EQ("M2", back.activeMachine);
  // The latest call's time is stored as given, even though earlier rounds had used 199 and 250.
  EXPECT_EQ(160, back.lastSeen);
  EXPECT_EQ(kStoreNotFound, store_->KeepAliveRound(ann.uid + 100, "M1", "x@x.y", 150, 100, v));
}

TEST_P(StorageTest, ARequestIdMakesOneLiveJob) {
  // The limits are the time 150, a quota of 1 MiB and five live jobs. The 1000-byte jobs here stay
  // below both bounds, so a refusal can come only from the request id.
  JobLimits limits{150, 1 << 20, 5};
  JobRecord first = MakeJob("41", 1);
  first.requestId = "req-1";
  ASSERT_EQ(kStoreOk, store_->CreateJobWithin(first, {Rcv("b@x.y")}, limits));
  JobRecord again = MakeJob("42", 1);
  again.requestId = "req-1";
  // The repeat is answered with a code of its own, which lets a caller look up the job already
  // made instead of reporting an error.
  EXPECT_EQ(kStoreRequestSeen, store_->CreateJobWithin(again, {Rcv("b@x.y")}, limits));
  JobRecord other = MakeJob("43", 2);  // another sender's id is another id
  other.requestId = "req-1";
  EXPECT_EQ(kStoreOk, store_->CreateJobWithin(other, {Rcv("b@x.y")}, limits));
  JobRecord found;
  ASSERT_EQ(kStoreOk, store_->FindJobByRequest(1, "req-1", 150, found));
  EXPECT_EQ("41", found.jobId);
  EXPECT_EQ("req-1", found.requestId);
  EXPECT_EQ(kStoreNotFound, store_->FindJobByRequest(1, "req-2", 150, found));
  // An empty request id means "none" and must not match the jobs stored without one.
  EXPECT_EQ(kStoreNotFound, store_->FindJobByRequest(1, "", 150, found));
  EXPECT_EQ(kStoreNotFound, store_->FindJob("42", found));
  // Once its job is over, the id may make a new one.
  ASSERT_EQ(kStoreOk, store_->SetJobState("41", kJobCancelled));
  EXPECT_EQ(kStoreNotFound, store_->FindJobByRequest(1, "req-1", 150, found));
  // The refused record is used unchanged. Job id 42 is still free because the earlier refusal
  // wrote no row.
  ASSERT_EQ(kStoreOk, store_->CreateJobWithin(again, {Rcv("b@x.y")}, limits));
  ASSERT_EQ(kStoreOk, store_->FindJobByRequest(1, "req-1", 150, found));
  EXPECT_EQ("42", found.jobId);
  // Jobs without an id are never matched with each other.
  ASSERT_EQ(kStoreOk, store_->CreateJobWithin(MakeJob("44", 1), {Rcv("b@x.y")}, limits));
  ASSERT_EQ(kStoreOk, store_->CreateJobWithin(MakeJob("45", 1), {Rcv("b@x.y")}, limits));

  // The same request on many threads (nodes) at once: one job.
  std::atomic<int> made{0}, seen{0};
  // Every thread brings its own job id, so the request id is the one thing they can collide on. Of
  // eight calls one creates the job and seven must be told the request was seen.
  Race(8, [&](int t) {
    JobRecord j = MakeJob(std::to_string(60 + t), 3);
    j.requestId = "raced";
    int rc = store_->CreateJobWithin(j, {Rcv("b@x.y")}, limits);
    if (rc == kStoreOk) ++made;
    if (rc == kStoreRequestSeen) ++seen;
  });
  EXPECT_EQ(1, made.load());
  EXPECT_EQ(7, seen.load());
}

TEST_P(StorageTest, ARouterNameHasOneLiveHolder) {
  int id = -1, same = -1;
  std::string heldBy;
  // The two numbers after the port are the present time and the oldest heartbeat that still counts
  // as alive, here 8 earlier. Later calls keep that distance.
  ASSERT_EQ(kStoreOk, store_->ClaimRouter("east", "hostA:/srv/a", "h", 80, 1000, 992, id, heldBy));
  // The heartbeat of 1000 is newer than the limit of 997, so hostB is refused and learns who holds
  // the name.
  EXPECT_EQ(kStoreExists, store_->ClaimRouter("east", "hostB:/srv/b", "h2", 81, 1005, 997, same, heldBy));
  EXPECT_EQ("hostA:/srv/a", heldBy);
  // The same holder started again takes its name back at once, with its id.
  ASSERT_EQ(kStoreOk, store_->ClaimRouter("east", "hostA:/srv/a", "h", 80, 1006, 998, same, heldBy));
  EXPECT_EQ(id, same);
  // Another holder may take it once the heartbeat is older than the down time, or was cleared.
  ASSERT_EQ(kStoreOk, store_->ClaimRouter("east", "hostB:/srv/b", "h2", 81, 1020, 1012, same, heldBy));
  // hostA's last claim was at 1006, older than the limit of 1012, so the name changes hands. The
  // router id stays, which keeps existing jobs attached to it.
  EXPECT_EQ(id, same);
  // Setting the heartbeat to 0 gives the name up at once. hostB's own 1020 would still have been
  // newer than the limit of 1013 in the next claim.
  ASSERT_EQ(kStoreOk, store_->RouterHeartbeat(id, 0));
  ASSERT_EQ(kStoreOk, store_->ClaimRouter("east", "hostA:/srv/a", "h", 80, 1021, 1013, same, heldBy));
  std::vector<RouterRecord> live;
  ASSERT_EQ(kStoreOk, store_->ListLiveRouters(1021, live));
  ASSERT_EQ(1u, live.size());
  EXPECT_EQ("h", live[0].publicHost);
  int other = -1;
  // Holding is decided by router name: a holder that lost one name can claim another, which gets a
  // different id.
  ASSERT_EQ(kStoreOk, store_->ClaimRouter("west", "hostB:/srv/b", "w", 82, 1021, 1013, other, heldBy));
  EXPECT_NE(id, other);
}

TEST_P(StorageTest, JobsWithoutAByteExpire) {
  struct Case {
    const char* name;
    int64_t begin;
    bool byte;      // the router received a byte
    bool uploaded;  // FileUploaded accepted
    bool expires;
  } cases[] = {
      {"announced long ago, no byte", 100, false, false, true},
      {"announced at the limit, no byte", 500, false, false, true},
      {"announced recently, no byte", 501, false, false, false},
      {"a byte arrived", 100, true, false, false},
      {"uploaded", 100, true, true, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    JobRecord job = MakeJob(std::to_string(++i), 1);
    job.beginTime = c.begin;
    // Normal expiry is moved far out of reach, so a job can end here only for want of a first
    // byte.
    job.expireTime = 100000;
    ASSERT_EQ(kStoreOk, store_->CreateJob(job, {Rcv("b@x.y")}));
    if (c.byte) {
      ASSERT_EQ(kStoreOk, store_->MarkUploadStarted(job.jobId, c.begin + 1));
    }
    if (c.uploaded) {
      ASSERT_EQ(kStoreOk, store_->MarkUploaded(job.jobId, "", ""));
    }
  }
  int64_t before = 0, count = 0, n = 0;
  ASSERT_EQ(kStoreOk, store_->SenderLiveJobs(1, 1000, before, count));
  ASSERT_EQ(5, count);
  // The limit is inclusive: jobs begun at 100 and at 500 expire, the one begun at 501 stays. A job
  // with a received byte is spared however old it is.
  ASSERT_EQ(kStoreOk, store_->ExpireUnstartedJobs(500, n));
  EXPECT_EQ(2, n);
  i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRecord j;
    ASSERT_EQ(kStoreOk, store_->FindJob(std::to_string(++i), j));
    EXPECT_EQ(c.expires, j.state == kJobExpired);
  }
  ASSERT_EQ(kStoreOk, store_->SenderLiveJobs(1, 1000, before, count));
  EXPECT_EQ(3, count);  // the expired ones count no more against quota and send limit
  ASSERT_EQ(kStoreOk, store_->MarkUploadStarted("3", 900));  // kept when set once
  JobRecord j;
  ASSERT_EQ(kStoreOk, store_->FindJob("4", j));
  // Row 4 began at 100 and was marked at begin + 1, which gives 101.
  EXPECT_EQ(101, j.uploadStarted);
}

TEST_P(StorageTest, RacesForOneLimitOneAccountOneJob) {
  AccountRecord ann = Acct("ann@x.y");
  ASSERT_EQ(kStoreOk, store_->CreateAccount(ann));
  struct Case {
    const char* name;
    // Each job has 1000 bytes, so 3000 admits three: a sender may fill the quota exactly. The
    // second row sets a huge quota, so that the send limit alone decides.
    int64_t quotaBytes;
    int64_t sendLimit;
    int expectOk;
    int expectCode;  // what the others get
  } cases[] = {
      {"quota for three", 3000, 100, 3, kStoreOverQuota},
      {"send limit of two", INT64_MAX / 2, 2, 2, kStoreOverLimit},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    std::atomic<int> ok{0}, other{0};
    Race(8, [&](int i) {
      JobLimits lim;
      lim.now = 150;
      lim.quotaBytes = c.quotaBytes;
      lim.sendLimit = c.sendLimit;
      // Each round uses its own sender uid and its own block of ids, 100 to 107 and then 200 to
      // 207. Live jobs left by the first round therefore do not count in the second.
      JobRecord job = MakeJob(std::to_string(round * 100 + i), ann.uid + round);
      int rc = store_->CreateJobWithin(job, {Rcv("b@x.y")}, lim);
      if (rc == kStoreOk) ++ok;
      if (rc == c.expectCode) ++other;
    });
    EXPECT_EQ(c.expectOk, ok.load());
    // Successes and the expected refusal are counted apart. Any other code would be in neither
    // count, and the sum would miss the eight calls.
    EXPECT_EQ(8 - c.expectOk, other.load());
  }

  // Eight machines claim one account at once: one wins, the others learn who holds it.
  std::atomic<int> claimed{0}, refused{0};
  Race(8, [&](int i) {
    AccountRecord holder;
    // All eight calls carry the same time and a window of 100. Once one machine is stored, the
    // others fall inside its window and must be refused.
    int rc = store_->ClaimMachine(ann.uid, "M" + std::to_string(i), 1000, 100, holder);
    if (rc == kStoreOk) ++claimed;
    if (rc == kStoreExists && !holder.activeMachine.empty()) ++refused;
  });
  EXPECT_EQ(1, claimed.load());
  EXPECT_EQ(7, refused.load());
  AccountRecord holder;
  // 1100 is exactly the window after 1000, which is enough for another machine to take over.
  EXPECT_EQ(kStoreOk, store_->ClaimMachine(ann.uid, "late", 1100, 100, holder));  // the window passed

  // The last two receivers of a job report at once: the job is finished exactly then.
  for (int k = 0; k < 10; ++k) {
    // The ids 90 to 99 stay clear of the blocks used by the limit rounds.
    std::string id = "9" + std::to_string(k);
    ASSERT_EQ(kStoreOk, store_->CreateJob(MakeJob(id, 5), {Rcv("p@x.y"), Rcv("q@x.y")}));
    ASSERT_EQ(kStoreOk, store_->MarkUploaded(id, "", ""));
    // Each thread settles one receiver. If both calls saw the other receiver as still open,
    // neither would finish the job, so the final state is what counts here. Ten repetitions give
    // that overlap more chances.
    Race(2, [&](int i) { store_->SetReceiverState(id, i == 0 ? "p@x.y" : "q@x.y", kReceiverReceived, 150); });
    JobRecord j;
    ASSERT_EQ(kStoreOk, store_->FindJob(id, j));
    EXPECT_EQ(kJobFinished, j.state) << id;
  }
}

TEST_P(StorageTest, MovesEveryRowToAnEmptyStore) {
  AccountRecord a = Acct("ann@x.y");
  ASSERT_EQ(kStoreOk, store_->CreateAccount(a));
  int rid = 0;
  ASSERT_EQ(kStoreOk, store_->RegisterRouter("west", "w", 8080, 10, rid));
  JobRecord job = MakeJob("123", a.uid, rid);
  ASSERT_EQ(kStoreOk, store_->CreateJob(job, {Rcv("b@x.y"), Rcv("c@x.y")}));
  StoreContents all;
  ASSERT_EQ(kStoreOk, store_->ReadAll(all));
  ASSERT_EQ(1u, all.accounts.size());
  ASSERT_EQ(1u, all.routers.size());
  ASSERT_EQ(1u, all.jobs.size());
  ASSERT_EQ(2u, all.receivers.size());
  EXPECT_EQ(kStoreExists, store_->LoadAll(all));  // never into a store in use

  // The target is SQLite for both parameters. The PostgreSQL run therefore also proves that
  // contents can move from one back end to the other.
  SqliteStorage other;
  ASSERT_EQ(kStoreOk, other.Open(box_.Path("other.db")));
  ASSERT_EQ(kStoreOk, other.LoadAll(all));
  AccountRecord back;
  ASSERT_EQ(kStoreOk, other.FindAccountByEmail("ann@x.y", back));
  EXPECT_EQ(a.uid, back.uid);
  AccountRecord next = Acct("bob@x.y");
  ASSERT_EQ(kStoreOk, other.CreateAccount(next));
  // Loading rows with fixed uids must also advance the id counter. Otherwise a new account could
  // be given a uid that a moved job already names as its sender.
  EXPECT_GT(next.uid, a.uid);  // new ids continue after the moved ones
  std::vector<ReceiverRecord> rs;
  ASSERT_EQ(kStoreOk, other.ListReceivers("123", rs));
  ASSERT_EQ(2u, rs.size());
  EXPECT_EQ("c@x.y", rs[1].emailKey);
  int sameId = -1;
  ASSERT_EQ(kStoreOk, other.RegisterRouter("west", "w", 8080, 20, sameId));
  // The router's name leads back to the moved id, so the jobs that refer to it stay with the right
  // router.
  EXPECT_EQ(rid, sameId);
}

TEST_P(StorageTest, AdministrationListsAndRemoves) {
  AccountRecord a = Acct("ann@x.y"), b = Acct("bob@x.y");
  ASSERT_EQ(kStoreOk, store_->CreateAccount(a));
  ASSERT_EQ(kStoreOk, store_->CreateAccount(b));
  // The accounts are created before the jobs because the jobs need the uid that CreateAccount
  // assigned.
  JobRecord old = MakeJob("1", a.uid), young = MakeJob("2", a.uid);
  young.beginTime = 150;
  ASSERT_EQ(kStoreOk, store_->CreateJob(old, {Rcv("b@x.y")}));
  ASSERT_EQ(kStoreOk, store_->CreateJob(young, {Rcv("b@x.y")}));
  ASSERT_EQ(kStoreOk, store_->MarkUploadStarted("2", 160));
  std::vector<AccountRecord> accounts;
  ASSERT_EQ(kStoreOk, store_->ListAccounts(accounts));
  ASSERT_EQ(2u, accounts.size());
  EXPECT_EQ(a.uid, accounts[0].uid);
  EXPECT_EQ("bob@x.y", accounts[1].email);
  std::vector<JobRecord> jobs;
  ASSERT_EQ(kStoreOk, store_->ListJobs(jobs));
  ASSERT_EQ(2u, jobs.size());
  EXPECT_EQ("2", jobs[0].jobId);  // newest first
  EXPECT_EQ(160, jobs[0].uploadStarted);
  EXPECT_EQ(0, jobs[1].uploadStarted);
  std::vector<JobRecord> sent;
  ASSERT_EQ(kStoreOk, store_->ListJobsOfSender(a.uid, 10, sent));
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("2", sent[0].jobId);  // newest first
  // The second argument bounds the number of rows: with 1 just one of the two jobs comes back.
  ASSERT_EQ(kStoreOk, store_->ListJobsOfSender(a.uid, 1, sent));
  EXPECT_EQ(1u, sent.size());
  ASSERT_EQ(kStoreOk, store_->ListJobsOfSender(b.uid, 10, sent));
  EXPECT_TRUE(sent.empty());
  ASSERT_EQ(kStoreOk, store_->DeleteAccount(a.uid));
  EXPECT_EQ(kStoreNotFound, store_->DeleteAccount(a.uid));
  ASSERT_EQ(kStoreOk, store_->ListAccounts(accounts));
  ASSERT_EQ(1u, accounts.size());
  EXPECT_EQ(b.uid, accounts[0].uid);
  ASSERT_EQ(kStoreOk, store_->ListJobs(jobs));
  EXPECT_EQ(2u, jobs.size());  // the jobs stay
}

// The parameter doubles as the test name's suffix, so it must stay free of punctuation.
// Parameterized tests of StorageTest defined further down are instantiated for both back ends as
// well.
INSTANTIATE_TEST_SUITE_P(BothBackEnds, StorageTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// SQLite only: the file's mode and journal, and a database made before the version table.
TEST(SqliteStorageTest, OwnerOnlyFileInWalMode) {
  testing_support::Sandbox box;
  const std::string path = box.Path("db");
  {
    // The inner scope closes the store before the raw connection below looks at its file.
    SqliteStorage s;
    ASSERT_EQ(kStoreOk, s.Open(path));
  }
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(0600, static_cast<int>(st.st_mode & 0777));
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  sqlite3_stmt* q = nullptr;
  // WAL mode is recorded in the database file itself, so a fresh connection that sets nothing
  // still reports it.
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &q, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
  EXPECT_STREQ("wal", reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
  sqlite3_finalize(q);
  sqlite3_close(db);
}

// The first version's tables as the first release made them, with one account and two jobs.
constexpr const char* kVersion1Database = R"sql(
CREATE TABLE accounts (uid INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, email TEXT NOT NULL,
  email_key TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL, quota_kb INTEGER NOT NULL,
  profile TEXT NOT NULL DEFAULT '', active_machine TEXT NOT NULL DEFAULT '',
  last_seen INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL DEFAULT 0);
CREATE TABLE jobs (job_id TEXT PRIMARY KEY, sender_uid INTEGER NOT NULL, sender_acct TEXT NOT NULL,
  sender_machine TEXT NOT NULL, file_size INTEGER NOT NULL, checksum TEXT NOT NULL, enc_alg INTEGER NOT NULL,
  enc_key TEXT NOT NULL, router_index INTEGER NOT NULL, router_host TEXT NOT NULL, router_port INTEGER NOT NULL,
  begin_time INTEGER NOT NULL, expire_time INTEGER NOT NULL, subject TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '', state INTEGER NOT NULL, held_bytes INTEGER NOT NULL DEFAULT 0,
  package_deleted INTEGER NOT NULL DEFAULT 0);
CREATE INDEX jobs_sender ON jobs(sender_uid, state);
CREATE TABLE receivers (job_id TEXT NOT NULL, account TEXT NOT NULL, email_key TEXT NOT NULL,
  state INTEGER NOT NULL, changed INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (job_id, email_key));
CREATE INDEX receivers_email ON receivers(email_key, state);
INSERT INTO accounts (account, email, email_key, password_hash, quota_kb) VALUES ('a@x.y/PC', 'a@x.y', 'a@x.y', 'h', 9);
INSERT INTO jobs VALUES ('11', 1, 'a@x.y/PC', 'M', 10, '7', 1, 'k', 1, 'r1.example', 8001, 100, 9000, '', '', 0, 0, 0);
INSERT INTO jobs VALUES ('12', 1, 'a@x.y/PC', 'M', 10, '7', 1, 'k', 0, 'r0.example', 8000, 100, 9000, 's', 'm', 1, 10, 0);
INSERT INTO receivers VALUES ('11', 'b@x.y/PC', 'b@x.y', 0, 0);
)sql";

TEST(SqliteStorageTest, MigratesFromTheFirstVersion) {
  testing_support::Sandbox box;
  const std::string path = box.Path("db");
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  // The old database has no schema_version table. Open must recognize the first version by that
  // absence, and the raw connection is closed before it tries.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, kVersion1Database, nullptr, nullptr, nullptr));
  sqlite3_close(db);

  SqliteStorage s;
  ASSERT_EQ(kStoreOk, s.Open(path));
  int version = 0;
  ASSERT_EQ(kStoreOk, s.SchemaVersion(version));
  EXPECT_EQ(kSchemaVersion, version);
  AccountRecord a;
  ASSERT_EQ(kStoreOk, s.FindAccountByEmail("a@x.y", a));
  EXPECT_EQ(9, a.quotaKB);
  std::vector<RouterRecord> routers;
  // The first version has no routers table either, so both entries must come from the two jobs'
  // router columns. A minimum heartbeat of 0 lets them be listed although neither router has
  // reported yet.
  ASSERT_EQ(kStoreOk, s.ListLiveRouters(0, routers));  // named by index, address from their jobs
  ASSERT_EQ(2u, routers.size());
  EXPECT_EQ("0", routers[0].name);
  EXPECT_EQ("r0.example", routers[0].publicHost);
  EXPECT_EQ("1", routers[1].name);
  EXPECT_EQ(8001, routers[1].publicPort);
  // Job 12 on router 0 is uploaded and holds 10 bytes. The migration has to work out the load from
  // existing jobs, not start it at 0.
  EXPECT_EQ(10, routers[0].loadBytes);
  JobRecord j;
  ASSERT_EQ(kStoreOk, s.FindJob("12", j));
  // The first version did not record when an upload started, so the migration takes the job's
  // begin time, 100. Job 11 is still announced and keeps 0, which leaves it open to expiry for
  // want of a byte.
  EXPECT_EQ(100, j.uploadStarted);  // an uploaded job never counts as one without a byte
  ASSERT_EQ(kStoreOk, s.FindJob("11", j));
  EXPECT_EQ(0, j.uploadStarted);
  int id = -1;
  ASSERT_EQ(kStoreOk, s.RegisterRouter("1", "r1.example", 8001, 50, id));
  // The name "1" must lead to id 1 because the old jobs refer to their router by that number.
  EXPECT_EQ(1, id);  // the router of index 1 keeps its jobs
  s.Close();
  SqliteStorage again;  // a second open changes nothing
  ASSERT_EQ(kStoreOk, again.Open(path));
  ASSERT_EQ(kStoreOk, again.ListLiveRouters(0, routers));
  EXPECT_EQ(2u, routers.size());
}

TEST(SqliteStorageTest, RefusesANewerSchema) {
  testing_support::Sandbox box;
  const std::string path = box.Path("db");
  {
    // Creates a valid database first, so that the version number is the only thing changed
    // afterwards.
    SqliteStorage s;
    ASSERT_EQ(kStoreOk, s.Open(path));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  SqliteStorage s;
  // Open must fail on a version above the one this program knows, instead of working on tables
  // whose layout it cannot judge.
  EXPECT_EQ(kStoreFailed, s.Open(path));
}

// PostgreSQL only: a database of the first version, and the bound on connections per process.
class PgOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing_support::PostgresOptedOut()) GTEST_SKIP() << "CARGOLANE_SKIP_POSTGRES=1";
    std::string why;
    testing_support::PgCluster* c = testing_support::PgCluster::Shared(why);
    ASSERT_NE(c, nullptr) << why;
    url_ = c->NewDatabase();
    // This connection belongs to the test and lies outside the store's pool. It prepares tables
    // and observes the server while a PgStorage works on the same database.
    conn_ = PQconnectdb(url_.c_str());
    ASSERT_EQ(CONNECTION_OK, PQstatus(conn_));
  }
  void TearDown() override {
    // The pointer is null when SetUp skipped or when the test has closed the connection itself.
    // TearDown runs in both cases.
    if (conn_ != nullptr) PQfinish(conn_);
  }
  // Runs sql on the test's own connection; the first row's first value ("" when none).
  std::string Sql(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    // EXPECT is used because a googletest ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK)
        << PQresultErrorMessage(r);
    // The text belongs to the result, so it is copied into v before PQclear frees it.
    std::string v = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  }
  std::string url_;
  PGconn* conn_ = nullptr;
};

TEST_F(PgOnlyTest, MigratesFromTheFirstVersion) {
  // The whole script goes through one PQexec call, which runs it as a single transaction. Unlike
  // the SQLite database of the first version, this one already carries a version table, holding 1.
  Sql(R"sql(
CREATE TABLE schema_version (version BIGINT NOT NULL);
INSERT INTO schema_version VALUES (1);
CREATE TABLE accounts (uid BIGSERIAL PRIMARY KEY, account BYTEA NOT NULL, email BYTEA NOT NULL,
  email_key BYTEA NOT NULL UNIQUE, password_hash BYTEA NOT NULL, quota_kb BIGINT NOT NULL,
  profile BYTEA NOT NULL DEFAULT '', active_machine BYTEA NOT NULL DEFAULT '',
  last_seen BIGINT NOT NULL DEFAULT 0, created BIGINT NOT NULL DEFAULT 0);
CREATE TABLE jobs (job_id BYTEA PRIMARY KEY, sender_uid BIGINT NOT NULL, sender_acct BYTEA NOT NULL,
  sender_machine BYTEA NOT NULL, file_size BIGINT NOT NULL, checksum BYTEA NOT NULL, enc_alg BIGINT NOT NULL,
  enc_key BYTEA NOT NULL, router_index BIGINT NOT NULL, router_host BYTEA NOT NULL, router_port BIGINT NOT NULL,
  begin_time BIGINT NOT NULL, expire_time BIGINT NOT NULL, subject BYTEA NOT NULL DEFAULT '',
  message BYTEA NOT NULL DEFAULT '', state BIGINT NOT NULL, held_bytes BIGINT NOT NULL DEFAULT 0,
  package_deleted BIGINT NOT NULL DEFAULT 0);
CREATE TABLE receivers (seq BIGSERIAL, job_id BYTEA NOT NULL, account BYTEA NOT NULL, email_key BYTEA NOT NULL,
  state BIGINT NOT NULL, changed BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (job_id, email_key));
INSERT INTO jobs VALUES ('11', 1, 'a@x.y/PC', 'M', 10, '7', 1, 'k', 1, 'r1.example', 8001, 100, 9000, '', '', 0, 0, 0);
INSERT INTO jobs VALUES ('12', 1, 'a@x.y/PC', 'M', 10, '7', 1, 'k', 0, 'r0.example', 8000, 100, 9000, 's', 'm', 1, 10, 0);
)sql");
  PgStorage s;
  ASSERT_EQ(kStoreOk, s.Open(url_, 2));
  int version = 0;
  ASSERT_EQ(kStoreOk, s.SchemaVersion(version));
  EXPECT_EQ(kSchemaVersion, version);
  std::vector<RouterRecord> routers;
  ASSERT_EQ(kStoreOk, s.ListLiveRouters(0, routers));
  ASSERT_EQ(2u, routers.size());
  EXPECT_EQ("0", routers[0].name);
  EXPECT_EQ("r0.example", routers[0].publicHost);
  EXPECT_EQ("1", routers[1].name);
  JobRecord j;
  ASSERT_EQ(kStoreOk, s.FindJob("12", j));
  EXPECT_EQ(100, j.uploadStarted);
  ASSERT_EQ(kStoreOk, s.FindJob("11", j));
  EXPECT_EQ(0, j.uploadStarted);
  // The same database is then marked as version 99. A second store must refuse it although the
  // first one is still open and had just migrated it.
  Sql("UPDATE schema_version SET version = 99");
  PgStorage newer;
  EXPECT_EQ(kStoreFailed, newer.Open(url_, 2));
}

TEST_F(PgOnlyTest, ConnectionsPerProcessStayWithinThePool) {
  PgStorage s;
  // A pool of 3 faces 16 threads with 200 lookups each, so most threads have to wait for a
  // connection. Waiting must not turn into a failed call.
  ASSERT_EQ(kStoreOk, s.Open(url_, 3));
  AccountRecord a = Acct("ann@x.y");
  ASSERT_EQ(kStoreOk, s.CreateAccount(a));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        AccountRecord back;
        if (s.FindAccountByUid(a.uid, back) != kStoreOk) ++failures;
      }
    });
  }
  int most = 0;
  // Only this thread may use conn_ while it runs, since one libpq connection must not serve two
  // threads at once.
  std::thread watch([&] {
    while (!done.load()) {
      // The cluster is shared, so the query counts the sessions of this database alone and leaves
      // out the watcher's own.
      std::string n = Sql("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                          "pid <> pg_backend_pid()");
      most = std::max(most, std::atoi(n.c_str()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto& t : ts) t.join();
  // The flag is set after the workers are joined, so sampling covers their whole run. It must come
  // before watch.join(), because the watcher's loop ends on nothing else.
  done = true;
  watch.join();
  EXPECT_EQ(0, failures.load());
  // At least one sighting proves that the watcher really sampled during the load. Without it the
  // upper bound would also hold for a watcher that saw nothing.
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 3);
}

TEST_F(PgOnlyTest, ThePoolRecoversAfterTheDatabaseRestarts) {
  PgStorage s;
  ASSERT_EQ(kStoreOk, s.Open(url_, 2));
  AccountRecord a = Acct("ann@x.y");
  ASSERT_EQ(kStoreOk, s.CreateAccount(a));
  // Two connections in the pool, both broken by the restart.
  std::thread other([&] {
    AccountRecord x;
    for (int i = 0; i < 50; ++i) s.FindAccountByUid(a.uid, x);
  });
  for (int i = 0; i < 50; ++i) {
    AccountRecord x;
    s.FindAccountByUid(a.uid, x);
  }
  other.join();
  PQfinish(conn_);
  // Clearing the pointer keeps TearDown from closing the same connection again.
  conn_ = nullptr;
  std::string why;
  ASSERT_TRUE(testing_support::PgCluster::Shared(why)->Restart());
  // The connections the restart broke are opened again by the first call that meets them: no
  // call fails, a single statement or a transaction.
  AccountRecord back;
  EXPECT_EQ(kStoreOk, s.FindAccountByUid(a.uid, back));
  EXPECT_EQ("ann@x.y", back.email);
  EXPECT_EQ(kStoreOk, s.CreateJobWithin(MakeJob("77", a.uid), {Rcv("b@x.y")}, JobLimits{150, 1 << 20, 5}));
  // Further lookups give the other pooled connection a chance to be picked and reopened as well.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kStoreOk, s.FindAccountByUid(a.uid, back));
}

TEST(StorageTest, HelpersForAddresses) {
  // The machine part after the address is cut off. A slash before the @ belongs to the address and
  // stays, and an account without a machine part comes back unchanged.
  EXPECT_EQ("ann@x.y", EmailOfAccount("ann@x.y/PC"));
  EXPECT_EQ("a/b@x.y", EmailOfAccount("a/b@x.y/PC"));
  EXPECT_EQ("ann@x.y", EmailOfAccount("ann@x.y"));
  EXPECT_EQ("ann@x.y", EmailKey("AnN@X.y"));
}

}  // namespace

// Web sessions are rows of the store: any node finds them, one token hash is one session, and
// the expiry sweep takes exactly the sessions due.
TEST_P(StorageTest, WebSessionsAreSharedAndExpire) {
  WebSessionRecord s;
  s.tokenHash = std::string(64, 'a');
  s.uid = 7;
  // The explicit length of 10 is needed because the value starts with a zero byte, at which a
  // plain C string would end. It checks that the digest is stored as raw bytes.
  s.hashDigest = std::string("\x00\xff\x01 digest", 10);
  s.csrf = "c0ffee";
  s.created = 100;
  s.expires = 200;
  ASSERT_EQ(kStoreOk, store_->CreateWebSession(s));
  // The token hash is the session's key, so storing it twice is refused and not treated as an
  // update.
  EXPECT_EQ(kStoreExists, store_->CreateWebSession(s));
  WebSessionRecord later = s;
  later.tokenHash = std::string(64, 'b');
  later.expires = 300;
  ASSERT_EQ(kStoreOk, store_->CreateWebSession(later));
  store_.reset();
  store_ = Open();  // kept in the database, not in the process
  ASSERT_NE(store_, nullptr);
  WebSessionRecord back;
  ASSERT_EQ(kStoreOk, store_->FindWebSession(s.tokenHash, back));
  EXPECT_EQ(s.uid, back.uid);
  EXPECT_EQ(s.hashDigest, back.hashDigest);
  EXPECT_EQ(s.csrf, back.csrf);
  EXPECT_EQ(s.created, back.created);
  EXPECT_EQ(s.expires, back.expires);
  // As with addresses, a wildcard is compared as plain text and finds no session.
  EXPECT_EQ(kStoreNotFound, store_->FindWebSession("%", back));
  int64_t gone = 0;
  // The limit is inclusive: the session expiring at 200 goes and the one expiring at 300 stays.
  ASSERT_EQ(kStoreOk, store_->DeleteExpiredWebSessions(200, gone));
  EXPECT_EQ(1, gone);
  EXPECT_EQ(kStoreNotFound, store_->FindWebSession(s.tokenHash, back));
  EXPECT_EQ(kStoreOk, store_->FindWebSession(later.tokenHash, back));
  EXPECT_EQ(kStoreOk, store_->DeleteWebSession(later.tokenHash));
  // Deleting a session that is already gone is reported as not found, so a caller can tell the two
  // outcomes apart.
  EXPECT_EQ(kStoreNotFound, store_->DeleteWebSession(later.tokenHash));
}
