/*
 * Exercises the contact list from file to memory and back: loading, adding, removing, saving, and
 * learning contacts from a mail job. The fixture points root_ and file_ at a sandbox directory, a
 * test puts a fixture file or its own text there, and the results are read from the list, the
 * file's bytes and the log. Loading keeps the order of the file, while saving writes the contacts
 * sorted and with LF line ends. Several tests use that difference to tell whether a save took
 * place.
 */
#include "store/contacts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "model/job.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

const std::string kData = std::string(CARGOLANE_TEST_DATA) + "/contacts/";
using Pairs = std::vector<std::pair<std::string, std::string>>;  // email, account

class ContactsTest : public LoggedTest {
 protected:
  // The base set-up comes first, and the directory has to exist before PutFixture writes file_
  // into it.
  void SetUp() override {
    LoggedTest::SetUp();
    root_ = sandbox_.Path("root");
    std::filesystem::create_directories(root_);
    file_ = root_ + "/" + kContactFileName;
  }

  void PutFixture(const std::string& name) { WriteFile(file_, ReadFile(kData + name)); }
  ContactListPtr Load() { return LoadContacts(root_.c_str(), kContactFileName); }
  // Keeps the list's own order, so a test can tell the order of loading from the sorted order of
  // the saved file.
  static Pairs PairsOf(const ContactList& list) {
    Pairs pairs;
    for (int i = 0; i < list.count; ++i)
      pairs.emplace_back(list.contacts[i]->email, list.contacts[i]->account);
    return pairs;
  }

  std::string root_;
  std::string file_;
};

TEST_F(ContactsTest, LoadsFixturesAndSavesThemSorted) {
  struct Case {
    const char* name;
    const char* fixture;
    Pairs loaded;
    std::string saved;
    const char* logged;
  };
  const Pairs unsorted = {{"zed@example.com", "zed@example.com/PC"},
                          {"ann@example.com", "ann@example.com/PC"},
                          {"Bob@example.com", "Bob@example.com/PC"}};
  // The order is by byte value, which puts "Bob" before "ann" because capitals come before small
  // letters.
  const std::string sorted =
      "Bob@example.com\tBob@example.com/PC\nann@example.com\tann@example.com/"
      "PC\nzed@example.com\tzed@example.com/PC\n";
  // Unusable lines and a repeated account do not fail the load: the two good contacts remain and
  // the repeat is logged.
  const std::vector<Case> cases = {
      {"CR LF", "unsorted.crlf.info", unsorted, sorted, "to save 3 contacts\n"},
      {"LF", "unsorted.lf.info", unsorted, sorted, "to save 3 contacts\n"},
      {"same account twice, lines without a tab or with an empty field",
       "duplicates_and_malformed.info",
       {{"ann@example.com", "ann/PC"}, {"carl@example.com", "carl/PC"}},
       "ann@example.com\tann/PC\ncarl@example.com\tcarl/PC\n",
       "redundant contact [ann/PC] in cfg\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutFixture(c.fixture);
    ContactListPtr list = Load();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->path, file_);
    EXPECT_EQ(PairsOf(*list), c.loaded);
    ASSERT_EQ(SaveContacts(list.get()), 0);
    EXPECT_EQ(ReadFile(file_), c.saved);
    EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
  }
}

// A missing file counts as an empty list and is created on the spot, whereas a null directory or
// file name gives no list and a log line.
TEST_F(ContactsTest, MissingFileIsCreatedEmptyAndMissingArgumentsRefused) {
  ContactListPtr list = Load();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(ReadFile(file_), "");
  EXPECT_TRUE(std::filesystem::is_regular_file(file_));
  EXPECT_FALSE(LoadContacts(nullptr, kContactFileName));
  EXPECT_FALSE(LoadContacts(root_.c_str(), nullptr));
  EXPECT_NE(LogText().find("ktClientRootDir is null\n"), std::string::npos);
  EXPECT_NE(LogText().find("contactInfoFileName is null\n"), std::string::npos);
  EXPECT_EQ(SaveContacts(nullptr), -1);
  // A list that was not loaded has no path, so there is nowhere to save it.
  ContactList noPath;
  EXPECT_EQ(SaveContacts(&noPath), -1);
  EXPECT_FALSE(NewContactInfo(nullptr, "e"));
  EXPECT_FALSE(NewContactInfo("a", nullptr));
}

TEST_F(ContactsTest, AddRefusesWhatTheFileCannotCarryAndTheTwoThousandFirst) {
  ContactList list;
  list.path = file_;
  struct Case {
    const char* name;
    const char* account;
    const char* email;
  };
  // A tab separates the two fields and a line break ends the contact, so either one inside a field
  // would read back as something else. Such values give -2; a null or full list gives -1.
  const std::vector<Case> refused = {
      {"no account", nullptr, "e@x.com"}, {"no email", "a/PC", nullptr},   {"empty account", "", "e@x.com"},
      {"tab", "a\t/PC", "e@x.com"},       {"line break", "a/PC", "e\n@x"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AddContact(&list, c.account, c.email), -2);
  }
  EXPECT_EQ(AddContact(nullptr, "a", "e"), -1);
  // The contacts share one address on purpose: the account is what must differ. Numbering starts
  // at 0, so the last one accepted is u1999/PC.
  for (int i = 0; i < kMaxContacts; ++i) {
    std::string account = "u" + std::to_string(i) + "/PC";
    ASSERT_EQ(AddContact(&list, account.c_str(), "e@x.com"), 0);
  }
  EXPECT_EQ(AddContact(&list, "one/PC", "more@x.com"), -1);
  EXPECT_EQ(list.count, kMaxContacts);
  EXPECT_EQ(HasContact(&list, "u1999/PC"), 1);
  EXPECT_EQ(HasContact(&list, "one/PC"), 0);
}

// The receivers cover three cases. An unknown account without an address gets the part before the
// slash, in the job as well as in the file. A known account is left alone, even with its address
// empty. An unknown account that brings an address is stored with it.
TEST_F(ContactsTest, MessageAddsUnknownPeopleAndFillsMissingAddresses) {
  PutFixture("unsorted.crlf.info");
  Job job;
  InitJob(&job);
  job.senderAcct = "ann@example.com/PC";  // known
  job.senderEmail = "ann@example.com";
  job.nReceivers = 3;
  job.receiverAcct[0] = "new@example.com/PC";
  job.receiverEmail[0] = "";
  job.receiverAcct[1] = "zed@example.com/PC";  // known
  job.receiverEmail[1] = "";
  job.receiverAcct[2] = "plain-name";
  job.receiverEmail[2] = "given@example.com";
  ASSERT_EQ(AddContactsFromMessage(root_.c_str(), kContactFileName, &job), 0);
  EXPECT_EQ(job.receiverEmail[0], "new@example.com");
  EXPECT_EQ(job.receiverEmail[1], "");
  EXPECT_EQ(ReadFile(file_),
            "Bob@example.com\tBob@example.com/PC\nann@example.com\tann@example.com/PC\n"
            "new@example.com\tnew@example.com/PC\ngiven@example.com\tplain-name\n"
            "zed@example.com\tzed@example.com/PC\n");
  FreeJob(&job);
}

// The fixture is unsorted and has CR LF line ends, so even a save of the same contacts would
// change its bytes.
TEST_F(ContactsTest, MessageOfKnownPeopleLeavesTheFileUntouched) {
  PutFixture("unsorted.crlf.info");
  const std::string before = ReadFile(file_);
  Job job;
  InitJob(&job);
  job.senderAcct = "Bob@example.com/PC";
  job.senderEmail = "Bob@example.com";
  job.nReceivers = 1;
  job.receiverAcct[0] = "zed@example.com/PC";
  ASSERT_EQ(AddContactsFromMessage(root_.c_str(), kContactFileName, &job), 0);
  EXPECT_EQ(ReadFile(file_), before);
  EXPECT_EQ(LogText().find("to save"), std::string::npos);
  FreeJob(&job);
}

// The match is on the address, and the file is loaded and saved again within each call.
TEST_F(ContactsTest, RemoveByAddressSavesTheRestSorted) {
  PutFixture("unsorted.lf.info");
  ASSERT_EQ(RemoveContact(root_.c_str(), kContactFileName, "zed@example.com"), 0);
  EXPECT_EQ(ReadFile(file_), "Bob@example.com\tBob@example.com/PC\nann@example.com\tann@example.com/PC\n");
  ASSERT_EQ(RemoveContact(root_.c_str(), kContactFileName, "Bob@example.com"), 0);
  EXPECT_EQ(ReadFile(file_), "ann@example.com\tann@example.com/PC\n");
  // No match: nothing saved.
  WriteFile(file_, "ann@example.com\tann@example.com/PC\r\n");
  EXPECT_EQ(RemoveContact(root_.c_str(), kContactFileName, "nobody@example.com"), 0);
  // The CR LF is still there, which shows that no save ran, as one would have written a plain LF.
  EXPECT_EQ(ReadFile(file_), "ann@example.com\tann@example.com/PC\r\n");
}

TEST_F(ContactsTest, UnloadableFileFailsEveryOperation) {
  // Unlike a missing file, a directory of that name cannot be read or replaced by an empty file,
  // so loading fails and both operations pass the failure on as -1.
  std::filesystem::create_directory(file_);  // a directory where the file should be
  EXPECT_FALSE(Load());
  Job job;
  InitJob(&job);
  EXPECT_EQ(RemoveContact(root_.c_str(), kContactFileName, "a@b.c"), -1);
  EXPECT_EQ(AddContactsFromMessage(root_.c_str(), kContactFileName, &job), -1);
  EXPECT_NE(LogText().find("can't read from contactInfoFileName file\n"), std::string::npos);
  EXPECT_NE(LogText().find("failed to load contacts\n"), std::string::npos);
  FreeJob(&job);
}

TEST_F(ContactsTest, SaveCutShortByAFullDiskKeepsTheOldFile) {
  PutFixture("unsorted.lf.info");
  const std::string before = ReadFile(file_);
  ContactListPtr list = Load();
  ASSERT_TRUE(list);
  // The loop stops on the list's count, not on i, because three contacts came from the fixture.
  // Each added line takes at least 62 bytes, so the 1997 of them exceed 120,000 bytes, far over
  // the 16 KiB limit set below.
  for (int i = 0; list->count < kMaxContacts; ++i) {
    std::string account = "someone-with-a-long-name-" + std::to_string(i) + "@example.com/PC";
    ASSERT_EQ(AddContact(list.get(), account.c_str(), "someone@example.com"), 0);
  }
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // Ignoring the signal has to come before the limit is lowered, or the oversized write would end
  // the process instead of failing.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  rlimit lower = saved;
  lower.rlim_cur = 16 * 1024;  // the log stays far below this
  setrlimit(RLIMIT_FSIZE, &lower);
  // The result is kept and checked after the limit and signal action are restored, so a failed
  // check cannot leave them changed for later tests.
  int result = SaveContacts(list.get());
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  // A failed write gives -2, apart from the -1 for a null list or one without a path.
  EXPECT_EQ(result, -2);
  EXPECT_EQ(ReadFile(file_), before);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_))
    names.push_back(e.path().filename().string());
  // The list file must be the sole entry, so the failed save left no temporary file behind.
  EXPECT_EQ(names, std::vector<std::string>{kContactFileName});
  // Without the limit the same list saves, 2000 lines.
  ASSERT_EQ(SaveContacts(list.get()), 0);
  ContactListPtr reloaded = Load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->count, kMaxContacts);
}

}  // namespace
