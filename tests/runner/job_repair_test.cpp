// Start-up repair: each leftover state of a crash or an older run, made by hand, is completed or
// removed with one log line, and a second start finds nothing left to do.
#include "runner/job_repair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_ops.h"
#include "model/globals.h"
#include "model/job.h"
#include "platform/file_layer.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "support/logged_test.h"

namespace {

using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr char kAnn[] = "ann@example.com";

// Each test starts from a fresh account store in the sandbox. The user record is a member of the
// fixture, not a slot of gUsers, so the repair is handed its account by pointer and finds the
// folders through KTRootDir.
class JobRepairTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    KTRootDir = sandbox_.path();
    InitUser(&user_);
    user_.email = kAnn;
    user_.userAcct = std::string(kAnn) + "/PC";
    // MakeJob and onlyState create their directories inside the folders made here.
    ASSERT_EQ(MakeAccountStore(KTRootDir, kAnn), 0);
  }
  void TearDown() override {
    FreeUser();
    LoggedTest::TearDown();
  }
  void FreeUser() { InitUser(&user_); }

  std::string P(const std::string& rel) const { return KTRootDir + "/" + kAnn + "/" + rel; }

  // A job directory folder/name whose info names jobId; files lists the other entries to write.
  void MakeJob(const std::string& folderName, const std::string& jobId, std::vector<std::string> files) {
    const std::string dir = P(folderName);
    ASSERT_EQ(KTMkDir(dir, 0755), 0);
    // An empty jobId leaves the directory without an "info", which is how the source half of a cut
    // move is built.
    if (!jobId.empty()) {
      Job job;
      InitJob(&job);
      job.jobId = jobId;
      job.senderAcct = user_.userAcct;
      job.senderEmail = kAnn;
      // The size is only a filler for the info file; the packages written below are longer than 4
      // bytes.
      job.fileSize = 4;
      ASSERT_EQ(WriteJobInfo(&job, dir + "/info"), 0);
      FreeJob(&job);
    }
    // The content names the folder the file was born in, so a test can tell after a rename or a
    // move whose copy survived: "data" made in Outgoing/304 reads "data of Outgoing/304" wherever
    // it ends up.
    for (const std::string& f : files) {
      if (f == "files") {
        ASSERT_EQ(KTMkDir(dir + "/files", 0755), 0);
      } else {
        WriteFile(dir + "/" + f, f + " of " + folderName);
      }
    }
  }

  // Gives the job id stored in the directory's info file, or "<unreadable>" when it can't be
  // loaded, so a failed read shows up as a mismatch in the comparison.
  std::string InfoJobId(const std::string& rel) const {
    Job job;
    InitJob(&job);
    std::string id = getJobFromFile(P(rel) + "/info", &job) == 0 ? job.jobId : "<unreadable>";
    FreeJob(&job);
    return id;
  }

  User user_;
};

TEST_F(JobRepairTest, EachLeftoverIsCompletedOrRemovedOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // paths below the account store afterwards
    std::vector<std::string> absent;
    // Each % stands for the path of the account store, which is known only at run time. A null
    // pointer marks a sound job, for which no line is looked up.
    const char* logLine;
  };
  // info.state written without "info" stays the only entry.
  auto onlyState = [&](const std::string& rel) {
    ASSERT_EQ(KTMkDir(P(rel), 0755), 0);
    WriteFile(P(rel) + "/info.state", "1");
  };
  onlyState("Sent/300");
  onlyState("Inbox/301");
  onlyState("Incoming/313");
  // A move from "Incoming" to "Inbox" cut after "info" was copied.
  MakeJob("Inbox/302", "302", {});
  // The source has lost its "info" but still holds the rest, "info.state" included; all three
  // entries must turn up in Inbox/302.
  MakeJob("Incoming/302", "", {"info.state", "letter", "data"});
  // A move from "Outgoing" to "Sent" cut likewise: the package is dropped.
  MakeJob("Sent/303", "303", {});
  // Unlike the Inbox case, only the letter may reach Sent/303; "data" has to vanish from both
  // sides.
  MakeJob("Outgoing/303", "", {"letter", "data"});
  // Directories whose info names another job.
  MakeJob("Outgoing/304", "305", {"letter", "data"});
  MakeJob("Outgoing/306", "307", {"letter", "data"});
  // This job sits rightly under its own name, so 306, which also claims 307, can't be renamed and
  // has to go.
  MakeJob("Outgoing/307", "307", {"letter", "data"});
  // Job 309 is not in Incoming but in Inbox, so a look at the job's own folder alone would wrongly
  // rename 308 to 309. The case below expects neither name left in Incoming.
  MakeJob("Incoming/308", "309", {"data"});
  MakeJob("Inbox/309", "309", {"letter", "files"});
  // "Q" directories announced already.
  MakeJob("Outgoing/Q1700000001.1", "310", {"letter", "data"});
  MakeJob("Outgoing/Q1700000002.2", "311", {"letter", "data"});
  // The same trap for a "Q" directory: 311 is free in Outgoing, but the job has been moved to Sent
  // already.
  MakeJob("Sent/311", "311", {"letter"});
  // What is sound stays.
  MakeJob("Outgoing/Q1700000003.3", "", {"letter", "data"});
  WriteFile(P("Outgoing/Q1700000003.3/info"), ReadFile(P("Outgoing/307/info")));
  {
    Job job;
    InitJob(&job);
    // MakeJob takes an empty id to mean no info file at all, so an info that exists but names no
    // job has to be written by hand. It replaces the copy that named job 307, which would have
    // made this directory a leftover too.
    job.jobId = "";  // not announced yet
    job.senderAcct = user_.userAcct;
    ASSERT_EQ(WriteJobInfo(&job, P("Outgoing/Q1700000003.3/info")), 0);
    FreeJob(&job);
  }
  MakeJob("Incoming/312", "312", {"data"});

  const Case cases[] = {
      {"only info.state in Sent", {}, {"Sent/300"}, "removed [%/Sent/300]: it held only info.state"},
      {"only info.state in Inbox", {}, {"Inbox/301"}, "removed [%/Inbox/301]: it held only info.state"},
      {"only info.state in Incoming", {}, {"Incoming/313"}, "removed [%/Incoming/313]: it held only info.state"},
      {"half moved to Inbox",
       {"Inbox/302/info", "Inbox/302/info.state", "Inbox/302/letter", "Inbox/302/data"},
       {"Incoming/302"},
       "completed the move of [%/Incoming/302] to [%/Inbox/302]"},
      {"half moved to Sent",
       {"Sent/303/info", "Sent/303/letter"},
       {"Sent/303/data", "Outgoing/303"},
       "completed the move of [%/Outgoing/303] to [%/Sent/303]"},
      {"info names a job that is nowhere",
       {"Outgoing/305/info", "Outgoing/305/data"},
       {"Outgoing/304"},
       "renamed [%/Outgoing/304] to [%/Outgoing/305]: its info names job 305"},
      {"info names a job present in the folder",
       {"Outgoing/307/info", "Outgoing/307/data"},
       {"Outgoing/306"},
       "removed [%/Outgoing/306]: its info names job 307, which is in [%/Outgoing/307] already"},
      {"info names a job present in Inbox",
       {"Inbox/309/info", "Inbox/309/files"},
       {"Incoming/308", "Incoming/309"},
       "removed [%/Incoming/308]: its info names job 309, which is in [%/Inbox/309] already"},
      {"Q announced, job nowhere",
       {"Outgoing/310/info", "Outgoing/310/data"},
       {"Outgoing/Q1700000001.1"},
       "renamed [%/Outgoing/Q1700000001.1] to [%/Outgoing/310]: its info names job 310"},
      {"Q announced, job in Sent",
       {"Sent/311/info"},
       {"Outgoing/Q1700000002.2", "Outgoing/311"},
       "removed [%/Outgoing/Q1700000002.2]: its info names job 311, which is in [%/Sent/311] already"},
      {"Q not announced yet", {"Outgoing/Q1700000003.3/info", "Outgoing/Q1700000003.3/data"}, {}, nullptr},
      {"sound incoming job", {"Incoming/312/info", "Incoming/312/data"}, {}, nullptr},
  };

  // One repair for each case with a log line: three with only info.state, two half moves, three
  // whose info names another job and two announced "Q" directories. The two sound jobs add
  // nothing.
  EXPECT_EQ(RepairJobLeftovers(&user_), 10);
  const std::string log = LogText();
  const std::string store = KTRootDir + "/" + kAnn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& rel : c.present) EXPECT_TRUE(Exists(P(rel))) << rel;
    for (const std::string& rel : c.absent) EXPECT_FALSE(Exists(P(rel))) << rel;
    if (c.logLine == nullptr) continue;
    std::string line = c.logLine;
    // Every round searches from the front again, so the loop needs a store path without a percent
    // sign of its own.
    for (size_t at; (at = line.find('%')) != std::string::npos;) line.replace(at, 1, store);
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << line;
    // A second search from just behind the first hit proves that the repair was logged once; it is
    // skipped when there was no first hit, since first + 1 would then wrap to 0.
    if (first != std::string::npos) {
      EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "twice: " << line;
    }
  }
  EXPECT_EQ(InfoJobId("Outgoing/305"), "305");
  // The package made in 304 is found under the new name, so the rename carried the old content
  // along.
  EXPECT_EQ(ReadFile(P("Outgoing/305/data")), "data of Outgoing/304");
  EXPECT_EQ(ReadFile(P("Inbox/302/letter")), "letter of Incoming/302");
  // Job 307 kept its own package; nothing from the removed 306 was written over it.
  EXPECT_EQ(ReadFile(P("Outgoing/307/data")), "data of Outgoing/307");

  // A second start has nothing left to do.
  EXPECT_EQ(RepairJobLeftovers(&user_), 0);
}

}  // namespace
