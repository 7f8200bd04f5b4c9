#include "foldersync/outgoing_sync.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "codec/checksum.h"
#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "log/log.h"
#include "model/globals.h"
#include "model/job.h"
#include "package/package_reader.h"
#include "platform/file_layer.h"
#include "store/folder_maps.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

struct Box {
  std::string text, caption;
};

class OutgoingSyncTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    SetRootDir(sandbox_.Path("root"));
    LoadUsers(nullptr);
    AddUser("owner@example.com", "owner@example.com/PC", "pw", "u1");
    drop_ = sandbox_.Path("drop");
    fs::create_directories(drop_);
    gOutgoingFolderMaps = std::make_unique<FolderMapList>();
    auto map = std::make_unique<FolderMap>();
    map->accounts = "alice@example.com, Bob@Example.org";
    map->folder = drop_;
    map->ownerEmail = "owner@example.com";
    map->ownerAccount = "owner@example.com/PC";
    // The plain pointer is taken before the move, since the unique_ptr is empty afterwards. The
    // list owns the map, and TearDown ends its life.
    map_ = map.get();
    gOutgoingFolderMaps->maps[0] = std::move(map);
    gOutgoingFolderMaps->count = 1;
    // Folder sizes noted by an earlier test would otherwise carry over, and a folder could seem to
    // have been seen before.
    ClearPendingFolders();
    gNeedSync.store(0);
    // Answers at once with KT_IDOK, so no pass waits for a user. It captures this fixture, which
    // is why TearDown removes it first.
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, int) {
      boxes_.push_back({text, caption});
      return KT_IDOK;
    });
    // Read before the test writes its files. The extra second in now_ + kSettleSeconds + 1 lets a
    // file written one second after this reading still count as settled.
    now_ = EngineNow();
  }
  void TearDown() override {
    SetMessageBoxHandler(nullptr);
    gOutgoingFolderMaps.reset();
    LoadUsers(nullptr);
    LogClose();
  }

  // A pass that is due for the map, at the given time.
  int PassAt(uint32_t now) {
    // With a last scan of 0 the 10-second pause between scans is over, so passes at the same or an
    // earlier time can follow one another without being skipped.
    map_->lastScan = 0;
    return OutgoingSyncPassAt(now);
  }

  // The directory order is not fixed, so tests use a name by index only after checking that there
  // is exactly one. The iterator throws when "Outgoing" does not exist.
  std::vector<std::string> OutgoingJobs() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sandbox_.Path("root/owner@example.com/Outgoing")))
      names.push_back(e.path().filename().string());
    return names;
  }

  std::string drop_;
  FolderMap* map_ = nullptr;
  std::vector<Box> boxes_;
  uint32_t now_ = 0;
};

TEST_F(OutgoingSyncTest, SettledFileIsQueuedAsQJobAndRemoved) {
  const std::string bytes = "quarterly figures\n\x01\x02\xff";
  WriteFile(drop_ + "/report.bin", bytes);

  PassAt(now_);  // just written: not settled
  EXPECT_TRUE(Exists(drop_ + "/report.bin"));
  EXPECT_TRUE(OutgoingJobs().empty());
  EXPECT_EQ(gNeedSync.load(), 0);

  PassAt(now_ + kSettleSeconds + 1);
  EXPECT_FALSE(Exists(drop_ + "/report.bin"));
  EXPECT_EQ(gNeedSync.load(), 1);
  auto jobs = OutgoingJobs();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0][0], 'Q');
  const std::string dir = sandbox_.Path("root/owner@example.com/Outgoing/" + jobs[0]);

  EXPECT_EQ(ReadFile(dir + "/letter"), "Folder Sync Mail\nFolder Sync Mail");
  Job job;
  InitJob(&job);
  ASSERT_EQ(getJobFromFile(dir + "/info", &job), 0);
  EXPECT_EQ(job.senderEmail, "owner@example.com");
  EXPECT_EQ(job.senderAcct, "owner@example.com/PC");
  EXPECT_EQ(job.uIndex, -1);
  EXPECT_EQ(job.encalg, 1);
  ASSERT_EQ(job.nReceivers, 2);
  EXPECT_EQ(job.receiverEmail[0], "alice@example.com");
  EXPECT_EQ(job.receiverAcct[1], "Bob@Example.org/PC");
  EXPECT_EQ(static_cast<int64_t>(job.fileSize), static_cast<int64_t>(fs::file_size(dir + "/data")));
  std::string checksum;
  GetFileChecksum(dir + "/data", checksum);
  EXPECT_EQ(job.checksum, checksum);
  std::string digest;
  ASSERT_TRUE(FilePackageDigest(dir + "/data", digest));
  EXPECT_EQ(job.packageDigest, digest);  // summed while packing, the same as the file's
  ASSERT_TRUE(job.attachments.has_value());
  ASSERT_EQ(job.attachments->count, 1);
  EXPECT_EQ(job.attachments->names[0], drop_ + "/report.bin");

  // The package: the letter as entry 0, the dropped file as entry 1 with its bytes.
  fs::create_directories(sandbox_.Path("out"));
  ASSERT_EQ(ExtractLetter(dir + "/data", sandbox_.Path("letter.copy")), 0);
  EXPECT_EQ(ReadFile(sandbox_.Path("letter.copy")), "Folder Sync Mail\nFolder Sync Mail");
  ASSERT_EQ(UnpackFiles(sandbox_.Path("out"), dir + "/data", nullptr, nullptr), 0);
  EXPECT_EQ(ReadFile(sandbox_.Path("out/report.bin")), bytes);
  FreeJob(&job);
}

TEST_F(OutgoingSyncTest, FolderIsSentOnlyAfterItsSizeHoldsStill) {
  fs::create_directories(drop_ + "/album/empty sub");
  WriteFile(drop_ + "/album/a.txt", "aaaa");
  // The first two passes use this one time, at which the files are old enough, so only the size
  // can hold the folder back.
  const uint32_t later = now_ + kSettleSeconds + 1;

  PassAt(later);  // first sight: noted
  EXPECT_TRUE(OutgoingJobs().empty());
  // Raises the folder's total from 4 to 10 bytes, so the next pass must note the new size and wait
  // again instead of sending.
  WriteFile(drop_ + "/album/b.txt", "bbbbbb");
  PassAt(later);  // the size changed
  EXPECT_TRUE(OutgoingJobs().empty());
  EXPECT_TRUE(Exists(drop_ + "/album/b.txt"));
  PassAt(now_);  // same size, but b.txt was just written
  EXPECT_TRUE(OutgoingJobs().empty());
  // Now both conditions hold: the 10 bytes have not changed and both files are old enough. The
  // pass before, which found b.txt too new, did not discard the noted size.
  PassAt(later);
  ASSERT_EQ(OutgoingJobs().size(), 1u);
  EXPECT_FALSE(Exists(drop_ + "/album"));

  const std::string dir = sandbox_.Path("root/owner@example.com/Outgoing/" + OutgoingJobs()[0]);
  fs::create_directories(sandbox_.Path("out"));
  ASSERT_EQ(UnpackFiles(sandbox_.Path("out"), dir + "/data", nullptr, nullptr), 0);
  EXPECT_EQ(ReadFile(sandbox_.Path("out/album/a.txt")), "aaaa");
  EXPECT_EQ(ReadFile(sandbox_.Path("out/album/b.txt")), "bbbbbb");
  EXPECT_TRUE(fs::is_directory(sandbox_.Path("out/album/empty sub")));
}

TEST_F(OutgoingSyncTest, EmptyFolderGoesOnTheSecondScan) {
  // With no file inside there is nothing to settle, so even the time now_ is late enough; only the
  // second look at an unchanged size is needed.
  fs::create_directories(drop_ + "/nothing");
  PassAt(now_);
  EXPECT_TRUE(OutgoingJobs().empty());
  PassAt(now_);
  EXPECT_EQ(OutgoingJobs().size(), 1u);
  EXPECT_FALSE(Exists(drop_ + "/nothing"));
}

// A plain search for the owner's text in the list would wrongly refuse the last two cases, where a
// longer address contains it. Addresses are therefore compared whole, after trimming blanks and
// ignoring case.
TEST_F(OutgoingSyncTest, OwnerAmongReceiversIsMatchedAsWholeAddress) {
  struct Case {
    const char* name;
    const char* accounts;
    bool refused;
  };
  const Case cases[] = {
      {"same address", "alice@example.com,owner@example.com", true},
      {"other case, blanks", "alice@example.com,  OWNER@Example.COM ", true},
      {"longer address holding the owner", "owner@example.com.au", false},
      {"address ending with the owner", "co-owner@example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Jobs of the previous case are removed, so the counts below belong to the current case alone.
    fs::remove_all(sandbox_.Path("root/owner@example.com/Outgoing"));
    fs::create_directories(sandbox_.Path("root/owner@example.com/Outgoing"));
    boxes_.clear();
    map_->accounts = c.accounts;
    WriteFile(drop_ + "/x.txt", "x");
    PassAt(now_ + kSettleSeconds + 1);
    EXPECT_FALSE(Exists(drop_ + "/x.txt"));  // deleted either way
    if (c.refused) {
      EXPECT_TRUE(OutgoingJobs().empty());
      ASSERT_EQ(boxes_.size(), 1u);
      // One matching receiver stops the whole mail: alice gets nothing either, and the dropped
      // file is deleted.
      EXPECT_EQ(boxes_[0].text, "owner@example.com can not be a recepient. The mail is removed.");
      EXPECT_EQ(boxes_[0].caption, "Information");
    } else {
      EXPECT_EQ(OutgoingJobs().size(), 1u);
      EXPECT_TRUE(boxes_.empty());
    }
  }
}

TEST_F(OutgoingSyncTest, ElevenReceiversGiveTen) {
  std::string accounts;
  // Makes r0 to r10. The first ten are kept in order, so r9 is the last, at index 9, and r10 is
  // dropped.
  for (int i = 0; i < 11; ++i) accounts += "r" + std::to_string(i) + "@example.com,";
  map_->accounts = accounts;
  WriteFile(drop_ + "/x.txt", "x");
  PassAt(now_ + kSettleSeconds + 1);
  auto jobs = OutgoingJobs();
  ASSERT_EQ(jobs.size(), 1u);
  Job job;
  InitJob(&job);
  ASSERT_EQ(getJobFromFile(sandbox_.Path("root/owner@example.com/Outgoing/" + jobs[0] + "/info"), &job), 0);
  ASSERT_EQ(job.nReceivers, 10);
  EXPECT_EQ(job.receiverEmail[9], "r9@example.com");
  FreeJob(&job);
}

TEST_F(OutgoingSyncTest, TooBigFileIsRefusedAndStays) {
  const std::string big = drop_ + "/big.iso";
  { WriteFile(big, ""); }
  // truncate extends the empty file to exactly kSyncItemLimit bytes, so the limit itself already
  // counts as too big.
  ASSERT_EQ(truncate(big.c_str(), kSyncItemLimit), 0);  // sparse: no disk used
  PassAt(now_ + kSettleSeconds + 1);
  // Unlike a mail addressed to its owner, an item that is too big is not deleted; the message asks
  // the user to do that.
  EXPECT_TRUE(Exists(big));
  EXPECT_TRUE(OutgoingJobs().empty());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Sorry, file size is too big, please remove it.");
  EXPECT_EQ(boxes_[0].caption, "Message");
}

TEST_F(OutgoingSyncTest, FailedBuildKeepsTheItemAndLeavesNoJobDirectory) {
  // Without an account store the job directory cannot be made.
  fs::remove_all(sandbox_.Path("root/owner@example.com"));
  WriteFile(drop_ + "/x.txt", "x");
  PassAt(now_ + kSettleSeconds + 1);
  EXPECT_TRUE(Exists(drop_ + "/x.txt"));
  // The flag is raised only for a queued job, so a failed build does not announce anything to
  // send.
  EXPECT_EQ(gNeedSync.load(), 0);
  EXPECT_FALSE(Exists(sandbox_.Path("root/owner@example.com/Outgoing")));
}

TEST_F(OutgoingSyncTest, FileSettlesEightSecondsAfterBothItsTimes) {
  const std::string file = drop_ + "/f.txt";
  WriteFile(file, "f");
  KTStatInfo info;
  ASSERT_EQ(KTStat(file, &info), 0);
  // The wait runs from the later of the two times, so this is the moment from which the seconds
  // below are counted.
  const uint32_t newest = static_cast<uint32_t>(std::max(info.mtime, info.ctime));
  struct Case {
    const char* name;
    std::string path;
    uint32_t now;
    int expected;
  };
  // A time before the file's own must count as not settled: as an unsigned difference, -60 would
  // wrap to 4294967236 and look like a very old file. A file that cannot be examined is not
  // settled either.
  const Case cases[] = {
      {"seven seconds", file, newest + 7, 1},
      {"eight seconds", file, newest + 8, 0},
      {"written in the future", file, newest - 60, 1},
      {"missing file", drop_ + "/none", newest + 100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileIsSettled(c.path, c.now), c.expected);
  }
  // A last-write time set back does not help while the creation time is new.
  struct timeval old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimes(file.c_str(), old), 0);
  // Read again because utimes may itself move ctime. The write time is now 1000, so the result
  // depends on ctime alone, with the same limit between 7 and 8 seconds.
  ASSERT_EQ(KTStat(file, &info), 0);
  EXPECT_EQ(FileIsSettled(file, static_cast<uint32_t>(info.ctime) + 7), 1);
  EXPECT_EQ(FileIsSettled(file, static_cast<uint32_t>(info.ctime) + 8), 0);
}

TEST_F(OutgoingSyncTest, TreeSettlesWhenEveryFileHas) {
  fs::create_directories(drop_ + "/t/deep/er");
  fs::create_directories(drop_ + "/empty");
  WriteFile(drop_ + "/t/top.txt", "1");
  // Lies two folders down, so the check has to descend the whole tree to see it.
  WriteFile(drop_ + "/t/deep/er/leaf.txt", "2");
  const uint32_t later = EngineNow() + 60;
  // An empty folder is settled immediately, since no file in it can be too new. A missing one,
  // below, is reported as not settled.
  EXPECT_EQ(DirIsSettled(drop_ + "/empty", EngineNow()), 0);
  EXPECT_EQ(DirIsSettled(drop_ + "/t", later), 0);
  EXPECT_NE(DirIsSettled(drop_ + "/t", EngineNow()), 0);
  EXPECT_EQ(DirIsSettled(drop_ + "/missing", later), 1);
}

// Calls OutgoingSyncPassAt directly, because PassAt would reset lastScan. A gap of 10 seconds is
// too short and 11 is enough; the scan at 1011 becomes the new start, so the one at 1012 happens
// only because of gNeedSync.
TEST_F(OutgoingSyncTest, ScanScheduleFollowsLastScanAndNeedSync) {
  map_->lastScan = 1000;
  EXPECT_EQ(OutgoingSyncPassAt(1010), 0);
  EXPECT_EQ(OutgoingSyncPassAt(1011), 1);
  EXPECT_EQ(map_->lastScan, 1011u);
  gNeedSync.store(1);
  EXPECT_EQ(OutgoingSyncPassAt(1012), 1);
  gNeedSync.store(0);
  EXPECT_EQ(OutgoingSyncPassAt(1000), 1);  // a clock set back counts as due
}

// While a box of the sync waits for its answer, another thread (the desktop's user-interface
// thread, where the folder map dialog runs) still reaches the folder maps: the pass holds no map
// lock across the box. The other thread's try is bounded, so a held lock fails the case instead
// of hanging the test.
TEST_F(OutgoingSyncTest, NoMapLockIsHeldWhileABoxWaits) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"a file too big to send",
       [this] {
         WriteFile(drop_ + "/big.iso", "");
         ASSERT_EQ(truncate((drop_ + "/big.iso").c_str(), kSyncItemLimit), 0);
       }},
      {"the owner among the receivers",
       [this] {
         map_->accounts = "alice@example.com,owner@example.com";
         WriteFile(drop_ + "/x.txt", "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(drop_);
    fs::create_directories(drop_);
    c.arrange();
    std::vector<std::future<int>> others;  // outlive the box: a held lock must not hang the test
    int reached = 0;
    SetMessageBoxHandler([&](const std::string&, const std::string&, int) {
      others.push_back(std::async(std::launch::async, [] { return IsSenderMapped(gIncomingFolderMaps.get(), "x"); }));
      if (others.back().wait_for(std::chrono::seconds(3)) == std::future_status::ready) ++reached;
      return KT_IDOK;
    });
    PassAt(EngineNow() + kSettleSeconds + 1);
    ASSERT_EQ(others.size(), 1u) << "the case raises one box";
    EXPECT_EQ(reached, 1) << "the folder maps stayed locked while the box waited";
    for (auto& f : others) f.get();
  }
}

}  // namespace
