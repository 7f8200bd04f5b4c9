/*
 * Loads map files from a root folder in the sandbox, changes and saves the lists, and checks the
 * outcome in the list, in the file and in the log. A line of such a file is a folder, the arrow "
 * ==> " and a comma-separated run of accounts. The owner of a new map is taken from gUsers[0], so
 * the fixture fills that global before a test loads or adds anything and clears it afterwards,
 * together with the mail root and the two engine lists. Later tests use the lists as their
 * consumers do: matching a sender, splitting receivers for a job, and waiting on the shared mutex.
 */
#include "store/folder_maps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "model/globals.h"
#include "model/job.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

const std::string kData = std::string(CARGOLANE_TEST_DATA) + "/folder_maps/";
using Pairs = std::vector<std::pair<std::string, std::string>>;  // folder, accounts

class FolderMapsTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    root_ = sandbox_.Path("root");
    std::filesystem::create_directories(root_);
    file_ = root_ + "/" + kIncomingMapFileName;
    gUsers[0].email = "owner@example.com";
    gUsers[0].userAcct = "owner@example.com/PC";
  }
  // These globals outlive a test. The reload test begins by expecting a failure with no mail root
  // and no incoming list, so a value left behind would break it when tests are repeated or
  // shuffled.
  void TearDown() override {
    gUsers[0].email.clear();
    gUsers[0].userAcct.clear();
    KTRootDir.clear();
    gIncomingFolderMaps.reset();
    gOutgoingFolderMaps.reset();
    LoggedTest::TearDown();
  }

  // The fixture is copied to the sandbox before it is loaded, because the list remembers the path
  // it came from and a later save writes there. The test data itself thus stays unchanged.
  FolderMapListPtr LoadFixture(const std::string& name) {
    WriteFile(file_, ReadFile(kData + name));
    return LoadFolderMaps(root_.c_str(), kIncomingMapFileName);
  }
  // Stops at count and not at the capacity: slots beyond count may be null after a removal.
  static Pairs PairsOf(const FolderMapList& list) {
    Pairs pairs;
    for (int i = 0; i < list.count; ++i) pairs.emplace_back(list.maps[i]->folder, list.maps[i]->accounts);
    return pairs;
  }

  std::string root_;
  std::string file_;
};

TEST_F(FolderMapsTest, LoadsFixtures) {
  struct Case {
    const char* name;
    const char* fixture;
    Pairs maps;
    std::vector<std::string> logged;
  };
  // Shared by the CR LF and the LF case, so a carriage return that slipped into the last account
  // would show. The capitals and the blank in the folder must survive loading.
  const Pairs one = {{"/home/u/In Box", "Alice@Example.com,bob@example.com"}};
  const std::vector<Case> cases = {
      {"CR LF", "one_map.crlf.map", one, {}},
      {"LF", "one_map.lf.map", one, {}},
      {"same accounts or same folder again",
       "duplicates.map",
       {{"/z", "a@x.com"}, {"/m", "m@x.com"}},
       {"redundant map [a@x.com] in cfg\n", "redundant map [/z] in cfg\n"}},
      {"arrow first, arrow last, no arrow; the first arrow splits",
       "malformed.map",
       {{"/g", "g@x.com ==> more"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FolderMapListPtr list = LoadFixture(c.fixture);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->path, file_);
    EXPECT_EQ(PairsOf(*list), c.maps);
    for (int i = 0; i < list->count; ++i) {
      EXPECT_EQ(list->maps[i]->ownerEmail, "owner@example.com");
      EXPECT_EQ(list->maps[i]->ownerAccount, "owner@example.com/PC");
      EXPECT_EQ(list->maps[i]->lastScan, 0u);
    }
    // Only the presence of the listed lines is checked; a case with an empty list makes no claim
    // about the log.
    for (const auto& line : c.logged) EXPECT_NE(LogText().find(line), std::string::npos) << line;
  }
}

TEST_F(FolderMapsTest, SaveWritesTheLineBackSortedByFolder) {
  FolderMapListPtr list = LoadFixture("one_map.crlf.map");
  ASSERT_TRUE(list);
  ASSERT_EQ(SaveFolderMaps(list.get()), 0);
  // The file was loaded with CR LF and is written back with a plain line feed.
  EXPECT_EQ(ReadFile(file_), "/home/u/In Box ==> Alice@Example.com,bob@example.com\n");

  list = LoadFixture("duplicates.map");
  ASSERT_TRUE(list);
  ASSERT_EQ(AddFolderMap(list.get(), "b@x.com", "/B upper"), 0);
  ASSERT_EQ(SaveFolderMaps(list.get()), 0);
  EXPECT_EQ(ReadFile(file_), "/B upper ==> b@x.com\n/m ==> m@x.com\n/z ==> a@x.com\n");
  // Saving sorts the list itself, not just the output: the map added last is now at index 0. An
  // index kept from before a save may therefore point to another map.
  EXPECT_EQ(list->maps[0]->folder, "/B upper");
}

// A missing file is not a failure. The list comes back empty but with its path set, which is what
// lets the later save create the file; loading alone creates nothing.
TEST_F(FolderMapsTest, MissingFileGivesEmptyListAndTheFirstSaveCreatesIt) {
  FolderMapListPtr list = LoadFolderMaps(root_.c_str(), kOutgoingMapFileName);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->path, root_ + "/" + kOutgoingMapFileName);
  EXPECT_NE(LogText().find("can't read from folder map file\n"), std::string::npos);
  EXPECT_FALSE(Exists(list->path));
  ASSERT_EQ(AddFolderMap(list.get(), "a@x.com,b@x.com", "/out"), 0);
  ASSERT_EQ(SaveFolderMaps(list.get()), 0);
  EXPECT_EQ(ReadFile(list->path), "/out ==> a@x.com,b@x.com\n");

  // Null arguments, unlike a missing file, give no list at all.
  EXPECT_FALSE(LoadFolderMaps(nullptr, kIncomingMapFileName));
  EXPECT_FALSE(LoadFolderMaps(root_.c_str(), nullptr));
  EXPECT_NE(LogText().find("ktClientRootDir is null\n"), std::string::npos);
  EXPECT_NE(LogText().find("mappingFileName is null\n"), std::string::npos);
  EXPECT_EQ(SaveFolderMaps(nullptr), -1);
}

TEST_F(FolderMapsTest, SenderMustBeOneOfTheWholeAddresses) {
  FolderMapList list;
  // The accounts are stored as given; capitals, blanks and the empty piece are dealt with when a
  // sender is matched.
  ASSERT_EQ(AddFolderMap(&list, "JimBob@Example.com, Carol@Example.com ,,dave@example.com", "/in"), 0);
  struct Case {
    const char* name;
    const char* sender;
    int mapped;
  };
  const std::vector<Case> cases = {
      {"capitals in the map, small letters in the job", "jimbob@example.com", 1},
      {"a blank after the comma", "carol@example.com", 1},
      {"after an empty piece", "DAVE@example.com", 1},
      {"a part of another address", "bob@example.com", 0},
      {"a longer address containing one", "xdave@example.com", 0},
      {"two addresses as one", "jimbob@example.com,carol@example.com", 0},
      {"empty", "", 0},
      {"blank", " ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSenderMapped(&list, c.sender), c.mapped);
  }
  EXPECT_EQ(IsSenderMapped(nullptr, "jimbob@example.com"), 0);
  EXPECT_EQ(IsSenderMapped(&list, nullptr), 0);
}

TEST_F(FolderMapsTest, OutgoingAccountsSplitIntoAtMostTenReceivers) {
  struct Case {
    const char* name;
    std::string accounts;
    std::vector<std::string> receivers;
    bool tooMany;
  };
  std::string eleven;
  std::vector<std::string> ten;
  for (int i = 0; i < 11; ++i) {
    std::string address = "r" + std::to_string(i) + "@x.com";
    eleven += (i ? "," : "") + address;
    if (i < 10) ten.push_back(address);
  }
  const std::vector<Case> cases = {
      {"two", "a@x.com,b@x.com", {"a@x.com", "b@x.com"}, false},
      {"trailing comma adds nothing", "a@x.com,", {"a@x.com"}, false},
      {"blanks around addresses", " a@x.com , b@x.com", {"a@x.com", "b@x.com"}, false},
      {"empty pieces skipped", "a@x.com,,b@x.com", {"a@x.com", "b@x.com"}, false},
      {"ten and a trailing comma", eleven.substr(0, eleven.rfind(',') + 1), ten, false},
      {"eleven", eleven, ten, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log starts afresh for each case, since the "too big" line is also checked for absence
    // and one left by another case would be mistaken for this one's.
    LogResetForTest(0, 0);
    std::filesystem::remove(sandbox_.Path("log1.dat"));
    LogInit();
    Job job;
    InitJob(&job);
    EXPECT_EQ(SplitMapReceivers(c.accounts, &job), static_cast<int>(c.receivers.size()));
    ASSERT_EQ(job.nReceivers, static_cast<int>(c.receivers.size()));
    for (size_t i = 0; i < c.receivers.size(); ++i) {
      EXPECT_EQ(job.receiverEmail[i], c.receivers[i]);
      // The account is built from the address by adding "/PC".
      EXPECT_EQ(job.receiverAcct[i], c.receivers[i] + "/PC");
    }
    EXPECT_EQ(LogText().find("addr list 10 too big, stop it here\n") != std::string::npos, c.tooMany);
    FreeJob(&job);
  }
}

TEST_F(FolderMapsTest, AddAndRemove) {
  FolderMapList list;
  EXPECT_EQ(AddFolderMap(nullptr, "a", "/f"), -1);
  struct Refused {
    const char* name;
    const char* accounts;
    const char* folder;
  };
  const std::vector<Refused> refused = {
      {"no accounts", nullptr, "/f"},
      {"no folder", "a@x.com", nullptr},
      {"empty accounts", "", "/f"},
      {"empty folder", "a@x.com", ""},
      {"arrow in the folder", "a@x.com", "/a ==> b"},
      {"line break in the folder", "a@x.com", "/a\nb"},
      {"line break in the accounts", "a@x.com\r", "/f"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(AddFolderMap(&list, r.accounts, r.folder), -2);
  }
  EXPECT_EQ(list.count, 0);
  for (int i = 0; i < kMaxFolderMaps; ++i) {
    std::string folder = "/f" + std::to_string(i);
    ASSERT_EQ(AddFolderMap(&list, ("a" + std::to_string(i) + "@x.com").c_str(), folder.c_str()), 0);
  }
  EXPECT_EQ(AddFolderMap(&list, "more@x.com", "/more"), -1);
  EXPECT_EQ(list.maps[0]->ownerAccount, "owner@example.com/PC");

  // Accounts and folder must belong to the same map. The result is 0 although nothing matched, so
  // only the count tells whether a map was removed.
  EXPECT_EQ(RemoveFolderMap(&list, "a0@x.com", "/f1"), 0);  // accounts and folder of two maps
  EXPECT_EQ(list.count, kMaxFolderMaps);
  EXPECT_EQ(RemoveFolderMap(&list, "a1@x.com", "/f1"), 0);
  EXPECT_EQ(list.count, kMaxFolderMaps - 1);
  EXPECT_EQ(list.maps[1]->folder, "/f39");  // the last map took its place
  // The vacated last slot is emptied, so the moved map is not reachable from two places.
  EXPECT_FALSE(list.maps[kMaxFolderMaps - 1]);
  EXPECT_EQ(RemoveFolderMap(&list, "a39@x.com", "/f39"), 0);
  EXPECT_EQ(list.count, kMaxFolderMaps - 2);
  // The map just removed sat at index 1, having been moved there, so the hole is filled again,
  // this time by the new last map.
  EXPECT_EQ(list.maps[1]->folder, "/f38");
  EXPECT_EQ(RemoveFolderMap(nullptr, "a", "/f"), -1);
}

TEST_F(FolderMapsTest, ChangesWaitForAPassThatHoldsTheMutex) {
  FolderMapList list;
  std::atomic<int> done{0};
  // Declared outside the locked block so that the join comes after the mutex is released. Joining
  // while holding it would deadlock, as the thread waits for that same mutex.
  std::thread changer;
  {
    std::lock_guard<std::mutex> pass(gFolderMapMutex);
    changer = std::thread([&] {
      AddFolderMap(&list, "a@x.com", "/f");
      done = 1;
    });
    // Gives the thread time to reach the mutex. If it starts late the checks below still hold, so
    // a slow machine cannot make them fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(list.count, 0);
  }
  changer.join();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(list.count, 1);
}

TEST_F(FolderMapsTest, ReloadLoadsBothEngineListsFromTheMailRoot) {
  // KTRootDir is still empty here, so the reload fails and publishes no list.
  EXPECT_EQ(ReloadFolderMaps(), -1);
  EXPECT_FALSE(gIncomingFolderMaps);
  WriteFile(file_, "/in ==> s@x.com\r\n");
  WriteFile(root_ + "/" + kOutgoingMapFileName, "/out1 ==> r@x.com\n/out2 ==> q@x.com\n");
  KTRootDir = root_;
  ASSERT_EQ(ReloadFolderMaps(), 0);
  ASSERT_TRUE(gIncomingFolderMaps);
  ASSERT_TRUE(gOutgoingFolderMaps);
  EXPECT_EQ(PairsOf(*gIncomingFolderMaps), (Pairs{{"/in", "s@x.com"}}));
  EXPECT_EQ(PairsOf(*gOutgoingFolderMaps), (Pairs{{"/out1", "r@x.com"}, {"/out2", "q@x.com"}}));
  EXPECT_EQ(IsSenderMapped(gIncomingFolderMaps.get(), "S@X.COM"), 1);
}

}  // namespace
