/*
 * Puts a job directory on disk, runs the clean-up on a job slot that points at it, and checks
 * where the directory ends up and that the slot is free again. One table drives it: each row
 * varies direction, status, folder map and package, writes the job under one fixed id, opens its
 * data file and sets a made-up socket number. After the clean-up the folders are searched for the
 * directory and the moved info is read back. The worker operations, the root directory and the
 * folder maps are globals, so the fixture sets them up before each test.
 */
#include "runner/job_cleanup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/engine_ops.h"
#include "model/codes.h"
#include "model/globals.h"
#include "package/package_writer.h"
#include "platform/file_layer.h"
#include "runner/worker.h"
#include "store/folder_maps.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

constexpr char kEmail[] = "bob@example.com";
constexpr char kJobId[] = "4711";

int gClosed = 0;
// Stands in for the real close because socket number 9 below is made up and could be some other
// open descriptor of the process. It counts calls so that a double close shows up as 2.
void CountClose(Job* job) {
  ++gClosed;
  job->dataSocket = -1;
}

class JobCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.Enter();
    KTRootDir = box_.path();
    ASSERT_EQ(MakeAccountStore(KTRootDir, kEmail), 0);
    // Start from the defaults and replace just the socket close, so the other worker operations
    // run as in the engine.
    gWorkerOps = DefaultWorkerOps();
    gWorkerOps.closeDataSock = CountClose;
    gClosed = 0;
    KTMkDir(box_.Path("src"), 0755);
    WriteFile(box_.Path("src/letter"), "Subject line\nbody text\n");
    WriteFile(box_.Path("src/a.bin"), std::string(300, 'a'));
    std::string paths[2] = {box_.Path("src/letter"), box_.Path("src/a.bin")};
    int32_t sizes[2] = {0, 0};
    ASSERT_GT(PackFiles(box_.Path("src/package"), 2, paths, sizes, nullptr, nullptr, nullptr), 0);
    // Kept in memory so that each row can write it whole or cut short.
    package_ = ReadFile(box_.Path("src/package"));
  }
  void TearDown() override {
    gWorkerOps = DefaultWorkerOps();
    gIncomingFolderMaps.reset();
  }

  std::string Dir(const char* folder) const { return KTRootDir + "/" + kEmail + "/" + folder + "/" + kJobId; }

  Sandbox box_;
  std::string package_;
};

struct CleanupCase {
  const char* name;
  bool incoming;
  int32_t status;
  bool mapped;
  // Handed to CleanupJobEx; the row that sets it to 1 has a mapped sender and still ends in
  // "Inbox", not "Temp".
  int forceInbox;
  bool partialPackage;
  const char* endFolder;  // "" when the directory is deleted
  bool dataKept;
  // True when letter and attachment list must have come out of the package. False means they are
  // not checked, not that they are missing.
  bool letterFromPackage;
};

TEST_F(JobCleanupTest, WhereTheJobGoes) {
  const CleanupCase cases[] = {
      {"sent without its package", false, JOB_REPORTED, false, 0, false, "Sent", false, false},
      {"report failed upload also to Sent", false, JOB_REPORT_FAILED, false, 0, false, "Sent", false, false},
      {"received into Inbox", true, JOB_REPORTED, false, 0, false, "Inbox", true, true},
      {"expired with part of the package", true, JOB_EXPIRED, false, 0, true, "Inbox", true, false},
      {"mapped sender to Temp", true, JOB_REPORTED, true, 0, false, "Temp", true, false},
      {"damaged package of a mapped sender", true, JOB_REPORTED, true, 1, false, "Inbox", true, true},
      {"cancelled download deleted", true, JOB_CANCELLED, false, 0, false, "", false, false},
      {"cancelled upload deleted", false, JOB_CANCELLED, false, 0, false, "", false, false},
      {"not final stays", true, JOB_VERIFIED, false, 0, false, "Incoming", true, false},
  };
  for (const CleanupCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one job id, so a directory left by the row before would be taken for this
    // row's result.
    for (const char* folder : {"Inbox", "Sent", "Temp", "Incoming", "Outgoing"}) RemoveTree(Dir(folder));
    gIncomingFolderMaps.reset();
    if (c.mapped) {
      gIncomingFolderMaps = std::make_unique<FolderMapList>();
      gIncomingFolderMaps->maps[0] = std::make_unique<FolderMap>();
      gIncomingFolderMaps->maps[0]->accounts = "alice@example.com";
      gIncomingFolderMaps->maps[0]->folder = box_.Path("mapped");
      gIncomingFolderMaps->count = 1;
    }
    Job job;
    InitJob(&job);
    job.jobId = kJobId;
    job.senderEmail = "alice@example.com";
    // -1 marks the sender's own job, 1 the first receiver.
    job.uIndex = c.incoming ? 1 : -1;
    job.status = c.status;
    job.jobDir = Dir(c.incoming ? "Incoming" : "Outgoing");
    ASSERT_EQ(KTMkDir(job.jobDir, 0755), 0);
    WriteFile(job.jobDir + "/data", c.partialPackage ? package_.substr(0, 20) : package_);
    if (!c.incoming) WriteFile(job.jobDir + "/letter", "Subject line\nbody text\n");
    ASSERT_EQ(WriteJobInfo(&job, job.jobDir + "/info"), 0);
    job.dataSocket = 9;
    job.dataFile = KTFopen(job.jobDir + "/data", "rb");
    gClosed = 0;

    EXPECT_EQ(CleanupJobEx(&job, c.forceInbox) + CleanupJob(&job), 0)
        << "a second clean-up of the free slot is harmless";

    EXPECT_EQ(gClosed, 1);
    EXPECT_EQ(job.dataSocket, -1);
    EXPECT_EQ(job.dataFile, nullptr);
    // This holds for the JOB_VERIFIED row too: its directory stays in "Incoming", but the slot is
    // given up.
    EXPECT_EQ(job.status.load(), JOB_FREE);
    EXPECT_TRUE(job.jobId.empty());
    const std::string end = c.endFolder;
    for (const char* folder : {"Inbox", "Sent", "Temp", "Incoming", "Outgoing"}) {
      // Exactly the named folder may hold the job. For a deleted job end is "", which equals no
      // folder name, so the directory must be gone from all five.
      EXPECT_EQ(Exists(Dir(folder)), end == folder) << folder;
      EXPECT_FALSE(Exists(Dir(folder) + ".rm")) << folder << ": a deletion left behind";
    }
    if (end.empty()) continue;
    const std::string dir = Dir(c.endFolder);
    EXPECT_EQ(Exists(dir + "/data"), c.dataKept);
    Job back;
    InitJob(&back);
    ASSERT_EQ(getJobFromFile(dir + "/info", &back), 0);
    // The slot now says JOB_FREE, so the info file is where the job's last status survives.
    EXPECT_EQ(back.status.load(), c.status);
    if (c.letterFromPackage) {
      EXPECT_EQ(ReadFile(dir + "/letter"), "Subject line\nbody text\n");
      ASSERT_TRUE(back.attachments.has_value());
      ASSERT_EQ(back.attachments->count, 1);
      EXPECT_EQ(back.attachments->names[0], "a.bin");
      EXPECT_EQ(back.attachments->sizes[0], 300);
    }
  }
}

}  // namespace
