/*
 * Runs the SQLite store through its calls on a new database file in a sandbox directory. Accounts
 * are written, looked up and read again after a reopen; jobs go from announced through uploaded to
 * finished, cancelled or expired; and the bytes held per router are summed. The current time is an
 * argument of the calls that need it, so the tests choose moments before and at a job's expiry
 * without waiting.
 */
#include "server/sqlite_storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "support/sandbox.h"

namespace {

// Jobs begin at 100 and expire at 200, so the tests ask at 150 for a live job and at 200 for an
// expired one. The state keeps its default, announced but not uploaded.
JobRecord MakeJob(const std::string& id, int64_t sender, int router = 0) {
  JobRecord j;
  j.jobId = id;
  j.senderUid = sender;
  j.senderAcct = "a@b.c/PC";
  j.senderMachine = "M";
  j.fileSize = 1000;
  j.checksum = "77";
  j.encKey = "key";
  j.routerIndex = router;
  j.routerHost = "r";
  j.routerPort = 80;
  j.beginTime = 100;
  j.expireTime = 200;
  return j;
}

// The store finds receivers by the folded address in emailKey, not by the account text.
ReceiverRecord Rcv(const std::string& email) {
  ReceiverRecord r;
  r.account = email + "/PC";
  r.emailKey = EmailKey(email);
  return r;
}

TEST(SqliteStorageTest, TextIsStoredLiterallyAndSurvivesReopen) {
  testing_support::Sandbox box;
  const std::string path = box.Path("db");
  // The text holds a quote that would end an SQL literal, a comment mark and the LIKE wildcards %
  // and _.
  const std::string hostile = "x'); DROP TABLE accounts; --\"%_*";
  int64_t uid = 0;
  {
    // The store is destroyed at the end of this block, so the lookups after it read what reached
    // the file.
    SqliteStorage s;
    ASSERT_EQ(kStoreOk, s.Open(path));
    AccountRecord a;
    a.account = hostile + "@e.f/PC";
    a.email = hostile + "@e.f";
    a.passwordHash = "h";
    a.quotaKB = 5;
    ASSERT_EQ(kStoreOk, s.CreateAccount(a));
    // CreateAccount writes the new id back into the record.
    uid = a.uid;
    AccountRecord dup = a;
    dup.email = "X'); drop table accounts; --\"%_*@E.F";  // the same address in other case
    EXPECT_EQ(kStoreExists, s.CreateAccount(dup));
    AccountRecord wild;
    EXPECT_EQ(kStoreNotFound, s.FindAccountByEmail("%", wild));  // no pattern matching
  }
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600, static_cast<int>(st.st_mode & 0777));
  SqliteStorage s;
  ASSERT_EQ(kStoreOk, s.Open(path));
  AccountRecord back;
  ASSERT_EQ(kStoreOk, s.FindAccountByUid(uid, back));
  EXPECT_EQ(hostile + "@e.f/PC", back.account);
  ASSERT_EQ(kStoreOk, s.FindAccountByEmail(hostile + "@E.F", back));
  EXPECT_EQ(uid, back.uid);
  sqlite3* db = nullptr;
  // WAL mode is recorded in the database file, so a plain SQLite connection can see what the store
  // set.
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &q, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
  EXPECT_STREQ("wal", reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
  sqlite3_finalize(q);
  sqlite3_close(db);
}

TEST(SqliteStorageTest, JobLifecycle) {
  testing_support::Sandbox box;
  SqliteStorage s;
  ASSERT_EQ(kStoreOk, s.Open(box.Path("db")));
  ASSERT_EQ(kStoreOk, s.CreateJob(MakeJob("1001", 1), {Rcv("b@x.y"), Rcv("c@x.y")}));
  EXPECT_EQ(kStoreExists, s.CreateJob(MakeJob("1001", 2), {Rcv("d@x.y")}));
  std::vector<ReceiverRecord> rs;
  ASSERT_EQ(kStoreOk, s.ListReceivers("1001", rs));
  ASSERT_EQ(2u, rs.size());  // the refused job added nobody
  EXPECT_EQ("b@x.y", rs[0].emailKey);

  std::vector<JobRecord> jobs;
  ASSERT_EQ(kStoreOk, s.ListJobsForReceiver("b@x.y", 150, jobs));
  EXPECT_TRUE(jobs.empty());  // not uploaded yet
  int64_t n = 0;
  ASSERT_EQ(kStoreOk, s.SenderUploadsUnderWay(1, "M", 150, n));
  EXPECT_EQ(1, n);
  ASSERT_EQ(kStoreOk, s.SenderUploadsUnderWay(1, "other", 150, n));
  EXPECT_EQ(0, n);
  ASSERT_EQ(kStoreOk, s.MarkUploaded("1001", "subj", "msg"));
  // Only a job still waiting for its upload can be marked; the second call fails and the subject
  // stays "subj".
  EXPECT_EQ(kStoreNotFound, s.MarkUploaded("1001", "again", ""));
  ASSERT_EQ(kStoreOk, s.ListJobsForReceiver("b@x.y", 150, jobs));
  ASSERT_EQ(1u, jobs.size());
  EXPECT_EQ("subj", jobs[0].subject);
  ASSERT_EQ(kStoreOk, s.ListJobsForReceiver("b@x.y", 200, jobs));
  EXPECT_TRUE(jobs.empty());  // expired at 200

  int64_t bytes = 0, count = 0;
  ASSERT_EQ(kStoreOk, s.SenderLiveJobs(1, 150, bytes, count));
  EXPECT_EQ(1000, bytes);
  EXPECT_EQ(1, count);
  ASSERT_EQ(kStoreOk, s.SetReceiverState("1001", "b@x.y", kReceiverReceived, 150));
  JobRecord j;
  ASSERT_EQ(kStoreOk, s.FindJob("1001", j));
  EXPECT_EQ(kJobUploaded, j.state);
  EXPECT_EQ(kStoreNotFound, s.SetReceiverState("1001", "z@x.y", kReceiverReceived, 150));
  // A withdrawal settles a receiver as a receipt does, so with nobody left waiting the job becomes
  // finished and leaves the sender's live count.
  ASSERT_EQ(kStoreOk, s.SetReceiverState("1001", "c@x.y", kReceiverWithdrawn, 150));
  ASSERT_EQ(kStoreOk, s.FindJob("1001", j));
  EXPECT_EQ(kJobFinished, j.state);
  ASSERT_EQ(kStoreOk, s.SenderLiveJobs(1, 150, bytes, count));
  EXPECT_EQ(0, count);
}

TEST(SqliteStorageTest, RouterBookkeeping) {
  testing_support::Sandbox box;
  SqliteStorage s;
  ASSERT_EQ(kStoreOk, s.Open(box.Path("db")));
  ASSERT_EQ(kStoreOk, s.CreateJob(MakeJob("1", 1, 0), {Rcv("b@x.y")}));
  ASSERT_EQ(kStoreOk, s.CreateJob(MakeJob("2", 1, 0), {Rcv("b@x.y")}));
  ASSERT_EQ(kStoreOk, s.CreateJob(MakeJob("3", 1, 1), {Rcv("b@x.y")}));
  ASSERT_EQ(kStoreOk, s.SetHeldBytes("1", 300));
  ASSERT_EQ(kStoreOk, s.SetHeldBytes("2", 400));
  ASSERT_EQ(kStoreOk, s.SetHeldBytes("3", 500));
  EXPECT_EQ(kStoreNotFound, s.SetHeldBytes("4", 1));
  int64_t held = 0;
  ASSERT_EQ(kStoreOk, s.RouterHeldBytes(0, held));
  // 300 + 400 for jobs 1 and 2; the 500 of job 3 lie on router 1.
  EXPECT_EQ(700, held);
  std::vector<JobRecord> doomed;
  ASSERT_EQ(kStoreOk, s.ListPackagesToDelete(0, 150, doomed));
  EXPECT_TRUE(doomed.empty());
  ASSERT_EQ(kStoreOk, s.SetJobState("1", kJobCancelled));
  ASSERT_EQ(kStoreOk, s.ListPackagesToDelete(0, 150, doomed));
  ASSERT_EQ(1u, doomed.size());
  EXPECT_EQ("1", doomed[0].jobId);
  // Deletion takes job 1's 300 bytes out of the sum and keeps the job off later deletion lists.
  ASSERT_EQ(kStoreOk, s.MarkPackageDeleted("1"));
  ASSERT_EQ(kStoreOk, s.RouterHeldBytes(0, held));
  EXPECT_EQ(400, held);
  ASSERT_EQ(kStoreOk, s.ListPackagesToDelete(0, 200, doomed));  // job 2 is past its expiry
  ASSERT_EQ(1u, doomed.size());
  EXPECT_EQ("2", doomed[0].jobId);
  int64_t n = 0;
  // Job 1 is already cancelled and is not counted; the expiry covers both routers.
  ASSERT_EQ(kStoreOk, s.ExpireJobs(200, n));
  EXPECT_EQ(2, n);  // jobs 2 and 3
  JobRecord j;
  ASSERT_EQ(kStoreOk, s.FindJob("3", j));
  EXPECT_EQ(kJobExpired, j.state);
}

TEST(SqliteStorageTest, HelpersForAddresses) {
  EXPECT_EQ("ann@x.y", EmailOfAccount("ann@x.y/PC"));
  // Only the part after the address is cut off; a slash before the @ belongs to the address.
  EXPECT_EQ("a/b@x.y", EmailOfAccount("a/b@x.y/PC"));
  EXPECT_EQ("ann@x.y", EmailOfAccount("ann@x.y"));
  EXPECT_EQ("ann@x.y", EmailKey("AnN@X.y"));
}

}  // namespace
