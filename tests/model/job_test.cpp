/*
 * Exercises the job record and the helpers around it: reset, release and copy, the attachment
 * list, the tests on ids, expiry and status, and the lookup by account and job id. Tests that need
 * a used record fill one through Dirty and then check which fields an operation clears, copies or
 * leaves alone. Table-driven tests name each row with SCOPED_TRACE, so a failure tells which case
 * broke. The user table and its count are process-wide, so the fixture empties them after each
 * test. Log lines count as behaviour too and are read back through the LoggedTest base.
 */
#include "model/job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "log/log.h"
#include "model/globals.h"
#include "store/job_info.h"
#include "support/logged_test.h"
#include "support/sandbox.h"
#include "transfer/cipher.h"

using testing_support::LoggedTest;
using testing_support::WriteFile;

namespace {

// Empties the global user table after each test, so an account or job id stored by one test can't
// be found by the next.
class JobTest : public LoggedTest {
 protected:
  void TearDown() override {
    LoggedTest::TearDown();
    // Walks the whole array and not just the first gUserCount entries: the lookup test also fills
    // gUsers[2] while the count is 2, and that entry would otherwise survive.
    for (User& user : gUsers) {
      user.email.clear();
      for (Job& job : user.jobs) ResetJob(&job);
    }
    gUserCount = 0;
  }
};

// Fills every field with a value other than its initial one.
void Dirty(Job* job) {
  job->stateFlags = 1;
  job->jobId = "42";
  job->senderAcct = "a@x/PC";
  job->senderEmail = "a@x";
  job->nReceivers = 1;
  job->receiverAcct[0] = "b@y";
  job->receiverEmail[0] = "b@y";
  job->checksum = "99";
  job->fileSize = 5;
  job->dataRouterIp = "10.1.1.1";
  job->dataRouterPort = 9000;
  job->issueTime = "i";
  job->expireTime = "e";
  job->retryTimes = 3;
  job->sleepLeft = 60;
  job->status = JOB_VERIFIED;
  // The list is optional and absent in a reset job, so it has to be created here; the copy test
  // writes through src.attachments and relies on it.
  NewAttachmentList(job);
  job->subject = "s";
  job->body = "b";
  job->cancelRequested = 1;
  // Just a number, not a descriptor opened by the test, so no code under test may close it.
  job->dataSocket = 7;
  job->jobDir = "/d";
  job->httpFlags = 8;
  job->fileOffset = 100;
  job->uIndex = 1;
  job->version = "1.7";
  // The free test needs encalg and enckey as a pair: with them PayloadEncrypt succeeds and leaves
  // a cipher state to release.
  job->encalg = 1;
  job->enckey = "AAECAwQFBgcICQoLDA0ODw==";
}

TEST_F(JobTest, InitGivesTheInitialRecordWhateverWasThere) {
  Job job;
  Dirty(&job);
  // Takes back the made-up socket number 7 before the reset, so the check below expects -1 both
  // before and after ResetJob.
  job.dataSocket = -1;
  ResetJob(&job);
  EXPECT_EQ(job.status.load(), JOB_FREE);
  EXPECT_EQ(job.dataSocket, -1);
  EXPECT_EQ(job.fileOffset.load(), -1);
  EXPECT_EQ(job.dataRouterPort, 80);
  EXPECT_EQ(job.version, "1.8");
  EXPECT_EQ(job.stateFlags, 0u);
  EXPECT_EQ(job.jobId, "");
  EXPECT_EQ(job.nReceivers, 0);
  EXPECT_EQ(job.receiverAcct[0], "");
  EXPECT_EQ(job.sleepLeft.load(), 0u);
  EXPECT_EQ(job.cancelRequested.load(), 0);
  EXPECT_EQ(job.uIndex, 0);
  EXPECT_EQ(job.encalg, 0);
  EXPECT_EQ(job.enckey, "");
  EXPECT_EQ(job.dataFile, nullptr);
  EXPECT_FALSE(job.attachments.has_value());
  EXPECT_FALSE(job.subject.has_value());
  EXPECT_FALSE(job.body.has_value());
  EXPECT_FALSE(job.cipherState);
}

TEST_F(JobTest, FreeReleasesOwnedPartsButLeavesSocketAndFile) {
  Job job;
  InitJob(&job);
  Dirty(&job);
  FILE* file = std::fopen("package", "wb");
  ASSERT_NE(file, nullptr);
  job.dataFile = file;
  char bytes[32] = {};
  // Encrypting is what brings cipherState into being; without this call the later check that
  // FreeJob drops it would prove nothing.
  ASSERT_EQ(PayloadEncrypt(&job, bytes, sizeof bytes), 0);
  ASSERT_TRUE(job.cipherState);

  FreeJob(&job);
  EXPECT_EQ(job.status.load(), JOB_FREE);
  EXPECT_FALSE(job.cipherState);
  EXPECT_FALSE(job.attachments.has_value());
  EXPECT_FALSE(job.subject.has_value());
  EXPECT_FALSE(job.body.has_value());
  EXPECT_EQ(job.enckey, "");
  EXPECT_EQ(job.jobId, "");
  // The socket number and the stream outlive the job's release. Whoever opened them still has to
  // close them, as the test does with the file at its end.
  EXPECT_EQ(job.dataSocket, 7);
  EXPECT_EQ(job.dataFile, file);
  // The stream is still open and usable.
  EXPECT_EQ(std::fputs("x", file), 1);
  EXPECT_EQ(std::fclose(file), 0);
}

TEST_F(JobTest, CopyTakesPersistentFieldsAndKeepsRunTimeOnes) {
  Job src, dst;
  InitJob(&src);
  InitJob(&dst);
  Dirty(&src);
  src.attachments->count = 1;
  src.attachments->names[0] = "f";
  // These four values differ from the 7, 100, 60 and 8 that Dirty gave src, so a copy that
  // overwrote a run-time field would show up below.
  dst.dataSocket = 11;
  dst.fileOffset = 5;
  dst.sleepLeft = 9;
  dst.httpFlags = 0;
  CopyJobFields(&dst, src);
  std::string a, b;
  // Comparing the formatted text of both jobs checks in one step whatever FormatJobInfo writes;
  // the fields after it are checked one by one.
  FormatJobInfo(&src, &a, 0);
  FormatJobInfo(&dst, &b, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(dst.stateFlags, 1u);
  EXPECT_EQ(dst.subject, src.subject);
  EXPECT_EQ(dst.body, src.body);
  EXPECT_EQ(dst.jobDir, "/d");
  EXPECT_EQ(dst.dataSocket, 11);
  EXPECT_EQ(dst.fileOffset.load(), 5);
  EXPECT_EQ(dst.sleepLeft.load(), 9u);
  EXPECT_EQ(dst.httpFlags, 0u);
  // The list is a copy, not shared.
  src.attachments->names[0] = "changed";
  EXPECT_EQ(dst.attachments->names[0], "f");
}

TEST_F(JobTest, SetJobTextCutsToCapacity) {
  struct Case {
    const char* name;
    std::string value;
    size_t cap;
    std::string expected;
  };
  const Case cases[] = {
      {"shorter", "1.8", kVersionCap, "1.8"},
      {"exactly the capacity", "1.80", kVersionCap, "1.80"},
      {"longer", "1.80.1", kVersionCap, "1.80"},
      {"job id", std::string(150, '7'), kJobIdCap, std::string(kJobIdCap, '7')},
      {"empty", "", kJobTextCap, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from other text so that the empty case proves the old value is replaced, not kept or
    // appended to.
    std::string field = "old";
    SetJobText(field, c.value, c.cap);
    EXPECT_EQ(field, c.expected);
  }
}

// A push puts the new entry at index 0 and moves older ones up, and names and sizes move together.
// After A (10 bytes) and B (3 bytes), index 0 holds B with 3 and index 1 holds A with 10. A pop
// takes index 0 away and moves the rest down.
TEST_F(JobTest, PushAndPopKeepNamesWithTheirSizes) {
  WriteFile("A", std::string(10, 'a'));
  WriteFile("B", std::string(3, 'b'));
  AttachmentList list;
  ASSERT_EQ(PushAttachment("A", &list), 0);
  ASSERT_EQ(PushAttachment("B", &list), 0);
  EXPECT_EQ(list.count, 2);
  EXPECT_EQ(list.names[0], "B");
  EXPECT_EQ(list.sizes[0], 3);
  EXPECT_EQ(list.names[1], "A");
  EXPECT_EQ(list.sizes[1], 10);
  PopAttachment(&list);
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(list.names[0], "A");
  EXPECT_EQ(list.sizes[0], 10);
  PopAttachment(&list);
  EXPECT_EQ(list.count, 0);
  // Popping an empty list changes nothing; the count must not go below 0.
  PopAttachment(&list);
  EXPECT_EQ(list.count, 0);
}

TEST_F(JobTest, PushedSizeOfWhatIsNotARegularFile) {
  ASSERT_EQ(mkdir("folder", 0755), 0);
  WriteFile("folder/inner", "12345");
  AttachmentList list;
  // A path that doesn't exist is still accepted and gets size 0. A directory gets 0 as well, even
  // though the file inside it holds 5 bytes.
  ASSERT_EQ(PushAttachment("missing", &list), 0);
  EXPECT_EQ(list.sizes[0], 0);
  ASSERT_EQ(PushAttachment("folder", &list), 0);
  EXPECT_EQ(list.sizes[0], 0);
  EXPECT_EQ(list.count, 2);
}

TEST_F(JobTest, PushRefusesTheFiftySecondEntryAndOverlongPaths) {
  AttachmentList list;
  // kMaxAttachments is 51, so this loop makes 50 entries, x0 to x49. One more push fills the list
  // and the next returns -1, leaving count and order as they were: the newest name at index 0 and
  // x0 pushed up to index 50.
  for (int i = 0; i < kMaxAttachments - 1; ++i) ASSERT_EQ(PushAttachment("x" + std::to_string(i), &list), 0);
  ASSERT_EQ(list.count, 50);
  EXPECT_EQ(PushAttachment("fifty-first", &list), 0);
  EXPECT_EQ(list.count, 51);
  EXPECT_EQ(PushAttachment("one too many", &list), -1);
  EXPECT_EQ(list.count, 51);
  EXPECT_EQ(list.names[0], "fifty-first");
  EXPECT_EQ(list.names[50], "x0");
  EXPECT_TRUE(Logged(" L40 already have too many attachments\n")) << LogText();

  AttachmentList small;
  // The length limit is inclusive: a path of exactly kAttNameCap characters goes in, one character
  // more returns -1 and adds nothing.
  EXPECT_EQ(PushAttachment(std::string(kAttNameCap, 'p'), &small), 0);
  EXPECT_EQ(PushAttachment(std::string(kAttNameCap + 1, 'p'), &small), -1);
  EXPECT_EQ(small.count, 1);
}

TEST_F(JobTest, ServerJobIdForms) {
  struct Case {
    const char* name;
    const char* id;
    int expected;
    const char* logLine;  // null: nothing at level 30 or above
  };
  const Case cases[] = {
      {"server id", "1234", 1, nullptr},
      {"queued temporary id", "Q1166256000.15", 0, " L30 temp job id [Q1166256000.15]\n"},
      {"directory being built", "T1166256000.15", 0, " L40 job id [T1166256000.15] is invalid\n"},
      {"empty", "", 0, " L40 job id [] is invalid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps growing over the cases, so only the text added after this point belongs to the
    // current id.
    size_t before = LogText().size();
    EXPECT_EQ(IsServerJobId(c.id), c.expected);
    std::string added = LogText().substr(before);
    if (c.logLine) {
      EXPECT_NE(added.find(c.logLine), std::string::npos) << added;
    } else {
      EXPECT_EQ(added, "");
    }
  }
}

TEST_F(JobTest, ExpiryAgainstAFixedClock) {
  // 18-12-2026 14:30:00 UTC.
  const time_t now = 1797604200;
  // Times read day-month-year and are compared in UTC. A job expires only once its time lies
  // strictly before now, so an equal second gives 0. Text that can't be read in full also gives 0:
  // "18-12-2026 14:29" has no seconds and doesn't count as expired, although 14:29 is past.
  struct Case {
    const char* name;
    const char* expireTime;
    int expected;
  };
  const Case cases[] = {
      {"long past", "01-01-2000 00:00:00", 1},
      {"this very second", "18-12-2026 14:30:00", 0},
      {"one second ago", "18-12-2026 14:29:59", 1},
      {"one minute ahead", "18-12-2026 14:31:00", 0},
      {"next year, earlier in the year", "01-01-2027 00:00:00", 0},
      {"later month decides before the day", "01-11-2026 23:59:59", 1},
      {"earlier day and hour of a later year", "01-12-2027 00:00:00", 0},
      {"hour decides before minutes", "18-12-2026 13:59:59", 1},
      {"no seconds", "18-12-2026 14:29", 0},
      {"not a time", "tomorrow", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    InitJob(&job);
    job.expireTime = c.expireTime;
    EXPECT_EQ(IsJobExpiredAt(&job, now), c.expected);
  }
  // The brackets after "of job" are empty because InitJob leaves jobId empty.
  EXPECT_TRUE(Logged(" L40 bad expire time [tomorrow] of job []\n")) << LogText();
}

// Writes a time in the form the expiry check reads. tm_mon counts from 0 and tm_year from 1900,
// hence the two additions; 1797604200 becomes "18-12-2026 14:30:00".
std::string UtcText(time_t t) {
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d %02d:%02d:%02d", utc.tm_mday, utc.tm_mon + 1,
                utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

TEST_F(JobTest, ExpiryAgainstTheRealClock) {
  Job job;
  InitJob(&job);
  job.expireTime = "01-01-2000 00:00:00";
  EXPECT_EQ(IsJobExpired(&job), 1);
  job.expireTime = UtcText(time(nullptr) + 60);
  EXPECT_EQ(IsJobExpired(&job), 0);
  // The current second is not expired; retry when the clock ticks during the check.
  bool checked = false;
  for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
    time_t before = time(nullptr);
    job.expireTime = UtcText(before);
    int expired = IsJobExpired(&job);
    // An equal clock reading before and after means that IsJobExpired ran within the second
    // written into expireTime. Otherwise the result says nothing and the next attempt starts over.
    if (time(nullptr) == before) {
      EXPECT_EQ(expired, 0);
      checked = true;
    }
  }
  EXPECT_TRUE(checked);
}

TEST_F(JobTest, LocalAccountAndReceiverIndex) {
  Job job;
  InitJob(&job);
  job.senderAcct = "s@x/PC";
  job.nReceivers = 3;
  job.receiverAcct[0] = "r1@x";
  job.receiverAcct[1] = "r2@x/PC";
  job.receiverAcct[2] = "r3@x";
  // Stored past nReceivers, so that finding it would show a search running over the whole array
  // instead of the receivers in use.
  job.receiverAcct[3] = "beyond@x";
  struct Case {
    const char* name;
    int32_t uIndex;
    const char* expected;
  };
  // uIndex picks the local account: -1 is the sender, 1 to nReceivers a receiver counted from 1,
  // so 2 reads receiverAcct[1]. Both 0 and a number above nReceivers give an empty string.
  const Case locals[] = {{"outgoing", -1, "s@x/PC"},
                         {"second receiver", 2, "r2@x/PC"},
                         {"last receiver", 3, "r3@x"},
                         {"no local account", 0, ""},
                         {"beyond nReceivers", 4, ""}};
  for (const Case& c : locals) {
    SCOPED_TRACE(c.name);
    job.uIndex = c.uIndex;
    EXPECT_EQ(JobLocalAccount(&job), c.expected);
  }

  struct IndexCase {
    const char* name;
    const char* account;
    int expected;
  };
  // ReceiverIndex counts from 1 like uIndex and returns 0 when nothing matches. The whole account
  // string must be equal, so "r2@x" doesn't find "r2@x/PC".
  const IndexCase indexes[] = {{"third receiver", "r3@x", 3},
                               {"first receiver", "r1@x", 1},
                               {"unlisted", "nobody@x", 0},
                               {"listed only beyond nReceivers", "beyond@x", 0},
                               {"e-mail without /PC is another account", "r2@x", 0}};
  for (const IndexCase& c : indexes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReceiverIndex(c.account, &job), c.expected);
  }
  // With the same account at positions 1 and 3, the first one wins.
  job.receiverAcct[2] = "r1@x";
  EXPECT_EQ(ReceiverIndex("r1@x", &job), 1);
}

TEST_F(JobTest, StatusClasses) {
  // Each row gives the expected answer of the four predicates for one code. No code here belongs
  // to more than one class, and the last six belong to none, so an error code isn't automatically
  // a network or retry error.
  struct Case {
    int32_t code;
    int network, retry, report, final;
  };
  const Case cases[] = {
      {KT_ERROR_SOCKET, 1, 0, 0, 0},
      {KT_ERROR_NETWORK_SENDING, 1, 0, 0, 0},
      {KT_ERROR_NETWORK_RECEIVING, 1, 0, 0, 0},
      {KT_ERROR_DISK_WRITE, 0, 1, 0, 0},
      {KT_ERROR_DISK_FULL, 0, 1, 0, 0},
      {KT_ERROR_UNKNOWN_ERROR, 0, 1, 0, 0},
      {KT_ERROR_SEEK, 0, 1, 0, 0},
      {KT_ERROR_FILE, 0, 1, 0, 0},
      {JOB_TRANSFERRED, 0, 0, 1, 0},
      {JOB_CHECKSUM_FAILED, 0, 0, 1, 0},
      {JOB_VERIFIED, 0, 0, 1, 0},
      {JOB_CANCEL_REQUESTED, 0, 0, 1, 0},
      {JOB_REPORTED, 0, 0, 0, 1},
      {JOB_REPORT_FAILED, 0, 0, 0, 1},
      {JOB_EXPIRED, 0, 0, 0, 1},
      {JOB_CANCELLED, 0, 0, 0, 1},
      {JOB_FREE, 0, 0, 0, 0},
      {JOB_TRANSFER, 0, 0, 0, 0},
      {KT_ERROR_GENERIC, 0, 0, 0, 0},
      {KT_ERROR_OPEN, 0, 0, 0, 0},
      {KT_ERROR_CANCELLED, 0, 0, 0, 0},
      {KT_SVR_RET_OK, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KtCodeName(c.code));
    EXPECT_EQ(IsNetworkError(c.code), c.network);
    EXPECT_EQ(IsRetryError(c.code), c.retry);
    EXPECT_EQ(IsReportStatus(c.code), c.report);
    EXPECT_EQ(IsFinalStatus(c.code), c.final);
  }
}

TEST_F(JobTest, StatusIsReadUnderTheJobMutex) {
  Job job;
  InitJob(&job);
  job.status = JOB_REPORTED;
  std::atomic<int32_t> seen{-1};
  // Declared outside the locked block because the join must come after the unlock. Joining while
  // gJobMutex is held would deadlock, as the reader is waiting for it.
  std::thread reader;
  {
    std::lock_guard<std::mutex> lock(gJobMutex);
    reader = std::thread([&] { seen = GetJobStatus(&job); });
    // Gives the reader time to reach the mutex. If GetJobStatus didn't take the lock, seen would
    // most likely have changed from -1 by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen.load(), -1);
  }
  reader.join();
  EXPECT_EQ(seen.load(), JOB_REPORTED);
}

TEST_F(JobTest, FindJobLooksInTheSlotsInUse) {
  gUserCount = 2;
  gUsers[0].email = "a@x";
  gUsers[1].email = "b@x";
  gUsers[2].email = "c@x";  // not in use
  gUsers[1].jobs[3].jobId = "1234";
  gUsers[0].jobs[0].jobId = "1234";
  gUsers[2].jobs[0].jobId = "777";
  struct Case {
    const char* name;
    const char* email;
    const char* jobId;
    Job* expected;
  };
  // The e-mail picks the account first, then the job id is looked up in that account only, so the
  // same "1234" gives two different jobs. gUsers[2] lies beyond gUserCount and isn't found. An
  // empty id matches the first slot whose id is empty, here jobs[0].
  const Case cases[] = {
      {"found in the second account", "b@x", "1234", &gUsers[1].jobs[3]},
      {"same id in the first account", "a@x", "1234", &gUsers[0].jobs[0]},
      {"unknown job id", "b@x", "999", nullptr},
      {"unknown e-mail", "z@x", "1234", nullptr},
      {"slot not in use", "c@x", "777", nullptr},
      {"a released slot matches only the empty id", "b@x", "", &gUsers[1].jobs[0]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindJob(c.email, c.jobId), c.expected);
  }
}

}  // namespace
