#include "foldersync/incoming_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "engine/engine_ops.h"
#include "log/log.h"
#include "model/globals.h"
#include "model/job.h"
#include "package/package_writer.h"
#include "store/folder_maps.h"
#include "store/job_info.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

class IncomingSyncTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    SetRootDir(sandbox_.Path("root"));
    LoadUsers(nullptr);
    AddUser("owner@example.com", "owner@example.com/PC", "pw", "u1");
    temp_ = sandbox_.Path("root/owner@example.com/Temp");
    inbox_ = sandbox_.Path("root/owner@example.com/Inbox");
    mapped_ = sandbox_.Path("mapped/in");  // created by the sync when missing
    gIncomingFolderMaps = std::make_unique<FolderMapList>();
    AddMap("someone@example.net, Sender@Example.com", mapped_);
    gNeedSync.store(0);
    gMsgNumChanged.store(0);
  }
  void TearDown() override {
    gIncomingFolderMaps.reset();
    LoadUsers(nullptr);
    LogClose();
  }

  // The list owns the map; the returned pointer is valid until TearDown resets the list. lastScan
  // is left at its initial value, which makes a new map due at once.
  FolderMap* AddMap(const std::string& accounts, const std::string& folder) {
    auto map = std::make_unique<FolderMap>();
    map->accounts = accounts;
    map->folder = folder;
    FolderMap* raw = map.get();
    gIncomingFolderMaps->maps[gIncomingFolderMaps->count++] = std::move(map);
    return raw;
  }

  // A finished incoming job in "Temp" from sender whose package holds a letter and report.txt.
  std::string PutJob(const std::string& name, const std::string& sender, bool withInfo = true) {
    const std::string dir = temp_ + "/" + name;
    fs::create_directories(dir);
    fs::create_directories(sandbox_.Path("src"));
    WriteFile(sandbox_.Path("src/letter"), "Hello\nthe figures");
    WriteFile(sandbox_.Path("src/report.txt"), "report bytes " + name);
    std::string paths[2] = {sandbox_.Path("src/letter"), sandbox_.Path("src/report.txt")};
    // The sizes must equal the bytes written above: the letter has 6 + 11 = 17, and the report has
    // 13 plus the name, so "12345" gives 18.
    int32_t sizes[2] = {17, static_cast<int32_t>(13 + name.size())};
    const std::atomic<int32_t> cancel{0};
    int length = PackFiles(dir + "/data", 2, paths, sizes, nullptr, nullptr, &cancel);
    EXPECT_GT(length, 0);
    // Without this part the directory holds only its package, which stands for a job whose info
    // cannot be read.
    if (withInfo) {
      Job job;
      InitJob(&job);
      job.jobId = name;
      job.senderEmail = sender;
      job.senderAcct = sender + "/PC";
      job.nReceivers = 1;
      job.receiverAcct[0] = "owner@example.com/PC";
      job.receiverEmail[0] = "owner@example.com";
      // A value other than -1 makes this an incoming job.
      job.uIndex = 1;
      job.fileSize = length;
      job.status.store(JOB_REPORTED);
      EXPECT_EQ(WriteJobInfo(&job, dir + "/info"), 0);
      FreeJob(&job);
    }
    return dir;
  }

  std::string temp_, inbox_, mapped_;
};

TEST_F(IncomingSyncTest, MappedSendersJobIsUnpackedIntoTheMapAndMovedToInbox) {
  PutJob("12345", "sender@example.com");
  EXPECT_EQ(IncomingSyncPassAt(EngineNow()), 1);

  EXPECT_EQ(ReadFile(mapped_ + "/report.txt"), "report bytes 12345");
  EXPECT_FALSE(Exists(temp_ + "/12345"));
  EXPECT_EQ(ReadFile(inbox_ + "/12345/letter"), "Hello\nthe figures");
  EXPECT_TRUE(Exists(inbox_ + "/12345/data"));  // the package stays with the message
  EXPECT_EQ(gMsgNumChanged.load(), 1);
  Job job;
  InitJob(&job);
  ASSERT_EQ(getJobFromFile(inbox_ + "/12345/info", &job), 0);
  // PutJob writes no attachment list, so the pass must have added it to the info file. The count
  // is 1 because the letter, though an entry of the package, is not an attachment.
  ASSERT_TRUE(job.attachments.has_value());
  ASSERT_EQ(job.attachments->count, 1);
  EXPECT_EQ(job.attachments->names[0], "report.txt");
  EXPECT_EQ(job.senderEmail, "sender@example.com");
  FreeJob(&job);
}

TEST_F(IncomingSyncTest, EntriesOfTempAreSortedOut) {
  struct Case {
    const char* name;
    bool remainsInTemp;
    bool inInbox;
    bool unpacked;
  };
  PutJob("200", "someone@example.net");                     // mapped: unpacked and moved
  PutJob("201", "stranger@example.org");                    // no map names it: moved, not unpacked
  PutJob("202", "sender@example.com", /*withInfo=*/false);  // unreadable: stays
  PutJob("Q300", "sender@example.com");                     // not a job id: left alone
  WriteFile(temp_ + "/stray.txt", "junk");
  const Case cases[] = {
      {"200", false, true, true},
      {"201", false, true, false},
      {"202", true, false, false},
      {"Q300", true, false, false},
  };
  IncomingSyncPassAt(EngineNow());
  EXPECT_FALSE(Exists(temp_ + "/stray.txt"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exists(temp_ + "/" + c.name), c.remainsInTemp);
    EXPECT_EQ(Exists(inbox_ + "/" + std::string(c.name) + "/data"), c.inInbox);
    // Both moved jobs carry a report.txt, so the job name inside its text tells which of them was
    // unpacked: it must be 200's.
    EXPECT_EQ(ReadFile(mapped_ + "/report.txt") == "report bytes " + std::string(c.name), c.unpacked);
  }
  // Two of the four jobs reach the inbox. The unreadable one, the one with a foreign name and the
  // deleted stray file do not count.
  EXPECT_EQ(gMsgNumChanged.load(), 2);
}

TEST_F(IncomingSyncTest, EachJobGoesToTheMapNamingItsSender) {
  const std::string other = sandbox_.Path("other");
  AddMap("second@example.com", other);
  // The sender is in capitals while the second map has it in small letters.
  PutJob("500", "SECOND@example.com");
  IncomingSyncPassAt(EngineNow());
  EXPECT_EQ(ReadFile(other + "/report.txt"), "report bytes 500");
  EXPECT_FALSE(Exists(mapped_ + "/report.txt"));
  EXPECT_TRUE(Exists(inbox_ + "/500/info"));
}

TEST_F(IncomingSyncTest, JobArrivingAfterTheListingWaitsForTheNextPass) {
  PutJob("600", "sender@example.com");
  // The listing comes first; a job that appears after it is not touched by this pass.
  TempJobSet listed;  // as if the listing ran before the job was moved in
  {
    // SyncIncomingMap does not get the lock from a pass here, so the test takes it. With an empty
    // set there is nothing it may touch, although the job is already on disk.
    std::lock_guard<std::mutex> lock(gFolderMapMutex);
    SyncIncomingMap(gIncomingFolderMaps->maps[0].get(), listed);
  }
  EXPECT_TRUE(Exists(temp_ + "/600/info"));
  listed = ListTempJobs();
  // An entry pairs the account's slot with the job name; the only account is in slot 0.
  EXPECT_EQ(listed.count({0, "600"}), 1u);
  {
    std::lock_guard<std::mutex> lock(gFolderMapMutex);
    SyncIncomingMap(gIncomingFolderMaps->maps[0].get(), listed);
  }
  EXPECT_FALSE(Exists(temp_ + "/600"));
  EXPECT_TRUE(Exists(inbox_ + "/600/info"));
}

TEST_F(IncomingSyncTest, UnusableMappedFolderStillMovesTheJobWithItsPackage) {
  WriteFile(sandbox_.Path("blocker"), "a file where a folder should be");
  // The parent of this path is a plain file, so the mapped folder cannot be created and unpacking
  // into it fails.
  gIncomingFolderMaps->maps[0]->folder = sandbox_.Path("blocker/in");
  PutJob("800", "sender@example.com");
  IncomingSyncPassAt(EngineNow());
  EXPECT_FALSE(Exists(temp_ + "/800"));
  EXPECT_TRUE(Exists(inbox_ + "/800/data"));
  EXPECT_EQ(ReadFile(inbox_ + "/800/letter"), "Hello\nthe figures");
  // The message has arrived in the inbox even though the unpacking failed, so it is still counted.
  EXPECT_EQ(gMsgNumChanged.load(), 1);
}

// A map is due when more than 10 seconds have passed since its last scan: 1010 - 1000 = 10 is too
// early and 11 is enough. At 1012 only one second has passed, so that scan is due to the flag
// alone.
TEST_F(IncomingSyncTest, ScanScheduleFollowsLastScanAndNeedSync) {
  FolderMap* map = gIncomingFolderMaps->maps[0].get();
  EXPECT_EQ(IncomingSyncPassAt(1000), 1);  // new map: at once
  EXPECT_EQ(map->lastScan, 1000u);
  EXPECT_EQ(IncomingSyncPassAt(1010), 0);
  EXPECT_EQ(IncomingSyncPassAt(1011), 1);
  gNeedSync.store(1);
  EXPECT_EQ(IncomingSyncPassAt(1012), 1);
  EXPECT_EQ(gNeedSync.load(), 1);  // only read here
  gNeedSync.store(0);
  EXPECT_EQ(IncomingSyncPassAt(500), 1);  // a clock set back counts as due
}

TEST_F(IncomingSyncTest, WithoutAccountsAPassScansNothing) {
  PutJob("700", "sender@example.com");
  LoadUsers(nullptr);
  // The result is still 1 because the map was due; having no account only means that no job is
  // looked at.
  EXPECT_EQ(IncomingSyncPassAt(EngineNow()), 1);
  EXPECT_TRUE(Exists(temp_ + "/700/info"));
  EXPECT_EQ(gMsgNumChanged.load(), 0);
}

}  // namespace
