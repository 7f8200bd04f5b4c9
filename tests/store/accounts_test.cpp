/*
 * Drives the account list through its whole life: loading from a tab-separated file, lookup by id,
 * adding, removing, saving and loading again. Fixtures supply older or damaged files, while other
 * tests build a list in memory and save it first. The tests compare the list, the raw fields on
 * disk and the log, since passwords must be readable in memory but absent in clear from the file
 * and the log. Sealing depends on a key file named by a global, which the fixture class points
 * into the sandbox.
 */
#include "store/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "store/atomic_save.h"
#include "store/base64.h"
#include "store/protected_storage.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

const std::string kData = std::string(CARGOLANE_TEST_DATA) + "/accounts/";

// Gives each test its own root directory path, account file path and password key path, all inside
// the sandbox.
class AccountsTest : public LoggedTest {
 protected:
  // The base class is set up first. The root is only named here, not created, so that a test can
  // watch LoadAccounts create it.
  void SetUp() override {
    LoggedTest::SetUp();
    root_ = sandbox_.Path("root");
    file_ = root_ + "/" + kAccountFileName;
    gPasswordKeyFile = sandbox_.Path("config/Cargolane/passwords.key");
  }
  // The global outlives the test, so it is cleared before the base class is torn down and no later
  // test inherits a path into this sandbox.
  void TearDown() override {
    gPasswordKeyFile.clear();
    LoggedTest::TearDown();
  }

  // Puts a fixture in place as the account file and loads it.
  AccountListPtr LoadFixture(const std::string& name) {
    std::filesystem::create_directories(root_);
    WriteFile(file_, ReadFile(kData + name));
    return LoadAccounts(root_.c_str(), kAccountFileName);
  }
  // The fields of every line of the account file.
  std::vector<std::vector<std::string>> FileFields() {
    // Cuts at each tab and then adds what follows the last one, so empty fields count: "a\tb\t"
    // gives "a", "b" and "". A line with an empty uid therefore still has four fields.
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : SplitTextLines(ReadFile(file_))) {
      std::vector<std::string> fields;
      size_t start = 0;
      for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
      }
      fields.push_back(line.substr(start));
      rows.push_back(fields);
    }
    return rows;
  }

  std::string root_;
  std::string file_;
};

// Holds the fields in the order of the file, address first, with the password in clear. AddAccount
// takes the account name before the address, so the two orders must not be mixed up.
struct Expected {
  std::string email, account, password, uid;
};

TEST_F(AccountsTest, LoadsFixtures) {
  struct Case {
    const char* name;
    const char* fixture;
    std::vector<Expected> accounts;
    const char* logged;  // a line the load must log, or null
  };
  const Expected a{"a@example.com", "a@example.com/PC", "secret1", "77"};
  const std::vector<Case> cases = {
      {"CR LF line ends", "one_account.crlf.info", {a}, nullptr},
      {"LF line ends", "one_account.lf.info", {a}, nullptr},
      {"second line with the same address skipped, empty uid kept",
       "duplicate_email.info",
       {a, {"b@example.com", "b-acct", "password2", ""}},
       "redundant account [a@example.com] in cfg\n"},
      {"lines with fewer than three tabs skipped, uid is the rest of the line",
       "malformed_lines.info",
       {{"c@example.com", "c@example.com/PC", "secret3", "9\tand more"}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountListPtr list = LoadFixture(c.fixture);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->path, file_);
    ASSERT_EQ(list->count, static_cast<int>(c.accounts.size()));
    for (size_t i = 0; i < c.accounts.size(); ++i) {
      const AccountInfo& got = *list->accounts[i];
      EXPECT_EQ(got.email, c.accounts[i].email);
      EXPECT_EQ(got.account, c.accounts[i].account);
      EXPECT_EQ(got.password, c.accounts[i].password);
      EXPECT_EQ(got.uid, c.accounts[i].uid);
      // Loaded accounts are numbered from 100 in steps of 100: the first gets 100, the second 200.
      // A skipped line uses up no number, as the duplicate case shows.
      EXPECT_EQ(got.baseId, (i + 1) * 100);
      EXPECT_TRUE(std::filesystem::is_directory(root_ + "/" + got.email + "/Incoming"));
    }
    // The slot after the last account stays empty.
    EXPECT_FALSE(list->accounts[list->count]);
    if (c.logged) {
      EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
    }
    // The passwords secret1 and secret3 share this beginning, so one search covers both.
    EXPECT_EQ(LogText().find("secret"), std::string::npos);
  }
}

TEST_F(AccountsTest, OneAccountGetsItsIdsAndFolders) {
  AccountListPtr list = LoadFixture("one_account.crlf.info");
  ASSERT_TRUE(list);
  const AccountInfo& info = *list->accounts[0];
  EXPECT_EQ(info.nFolders, 4);
  // Each pair is the display name and the directory name, which differ: "Receiving" is stored in
  // "Incoming", and "InBox" and "Inbox" differ in case.
  const char* names[4][2] = {
      {"InBox", "Inbox"}, {"Sent", "Sent"}, {"Receiving", "Incoming"}, {"Sending", "Outgoing"}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(info.folders[i]);
    EXPECT_EQ(info.folders[i]->displayName, names[i][0]);
    EXPECT_EQ(info.folders[i]->dirName, names[i][1]);
    // A folder's id is the account's baseId plus its index plus one, so base 100 gives 101 to 104.
    EXPECT_EQ(info.folders[i]->id, 101u + i);
    EXPECT_EQ(info.folders[i]->a, 0);
  }
  EXPECT_FALSE(info.folders[4]);
  ASSERT_TRUE(list->drafts);
  // The drafts folder takes the hundred after the last loaded account: 200 with one account, 1100
  // with ten, 100 with none.
  EXPECT_EQ(list->drafts->id, 200u);
  EXPECT_EQ(list->drafts->displayName, "Drafts");
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/Drafts"));

  struct Case {
    const char* name;
    uint32_t id;
    int result;
    bool account;
    const char* dirName;  // null: no folder
  };
  // The result is 1 only for an account's own id. A found folder and no match both give 0, so a
  // caller has to look at the returned pointers to tell them apart; drafts sets a folder but no
  // account.
  const std::vector<Case> cases = {
      {"a folder", 103, 0, true, "Incoming"},
      {"the account itself", 100, 1, true, nullptr},
      {"the drafts folder", 200, 0, false, "Drafts"},
      {"nothing", 105, 0, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both pointers start as non-null junk, so a null afterwards proves that the lookup cleared
    // them itself.
    AccountInfo* account = reinterpret_cast<AccountInfo*>(1);
    FolderInfo* folder = reinterpret_cast<FolderInfo*>(1);
    EXPECT_EQ(FindFolderById(list.get(), c.id, &account, &folder), c.result);
    EXPECT_EQ(account, c.account ? list->accounts[0].get() : nullptr);
    if (c.dirName) {
      ASSERT_TRUE(folder);
      EXPECT_EQ(folder->dirName, c.dirName);
    } else {
      EXPECT_EQ(folder, nullptr);
    }
  }
}

TEST_F(AccountsTest, LaterFolderMatchReplacesAnEarlierOne) {
  AccountListPtr list = LoadFixture("one_account.lf.info");
  ASSERT_TRUE(list);
  // The added account gets baseId 100 again (count * 100), so its folders repeat 101 .. 104.
  ASSERT_EQ(AddAccount(list.get(), "n/PC", "n@example.com", "pw", "1"), 0);
  EXPECT_EQ(list->accounts[1]->baseId, 100u);
  AccountInfo* account = nullptr;
  FolderInfo* folder = nullptr;
  EXPECT_EQ(FindFolderById(list.get(), 102, &account, &folder), 0);
  EXPECT_EQ(account, list->accounts[1].get());
  // Id 102 is index 1 in both accounts, and the search goes on past the first hit, so the later
  // account's folder is returned.
  EXPECT_EQ(folder, list->accounts[1]->folders[1].get());
  // An account's own id behaves the other way round: the first account with baseId 100 is
  // returned.
  EXPECT_EQ(FindFolderById(list.get(), 100, &account, &folder), 1);
  EXPECT_EQ(account, list->accounts[0].get());
}

// A list holds at most ten accounts. The eleventh line is dropped on loading without failing the
// load, and a following save leaves it out of the file too.
TEST_F(AccountsTest, ElevenLinesLoadTenAndSaveTen) {
  AccountListPtr list = LoadFixture("eleven_accounts.info");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->count, 10);
  EXPECT_EQ(list->accounts[9]->email, "u9@example.com");
  EXPECT_EQ(list->drafts->id, 1100u);
  // A full list gives -1, while unusable field values give -2.
  EXPECT_EQ(AddAccount(list.get(), "x/PC", "x@example.com", "pw", "1"), -1);
  EXPECT_EQ(list->count, 10);
  ASSERT_EQ(SaveAccounts(list.get()), 0);
  auto rows = FileFields();
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[9][0], "u9@example.com");
}

TEST_F(AccountsTest, LegacyPasswordIsSavedSealedAndLoadsBack) {
  AccountListPtr list = LoadFixture("one_account.crlf.info");
  ASSERT_TRUE(list);
  ASSERT_EQ(SaveAccounts(list.get()), 0);
  const std::string text = ReadFile(file_);
  // The fixture has CR LF line ends; saving writes LF alone.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  auto rows = FileFields();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 4u);
  EXPECT_EQ(rows[0][0], "a@example.com");
  EXPECT_EQ(rows[0][1], "a@example.com/PC");
  EXPECT_EQ(rows[0][3], "77");
  // The third field must no longer be the fixture's text, and the search below makes sure that its
  // beginning stands nowhere else in the file either.
  EXPECT_NE(rows[0][2], "c2VjcmV0MQ==");
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
  std::string clear;
  // Sealed text is not compared with a fixed value; opening it again is what proves it right.
  ASSERT_EQ(UnprotectPassword(rows[0][2], &clear), 0);
  EXPECT_EQ(clear, "secret1");

  // Freeing also empties the caller's pointer, so the reload below starts from nothing.
  FreeAccountList(list);
  EXPECT_FALSE(list);
  list = LoadAccounts(root_.c_str(), kAccountFileName);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->accounts[0]->password, "secret1");
  EXPECT_EQ(LogText().find("secret1"), std::string::npos);
}

// An unusable key must not cost the user a stored password. The load still succeeds, the account
// carries something other than the clear password, and a save may only put back the sealed field
// it read.
TEST_F(AccountsTest, SealedFieldIsKeptWhileTheKeyFileIsRefused) {
  AccountListPtr list = LoadFixture("one_account.lf.info");
  ASSERT_TRUE(list);
  ASSERT_EQ(SaveAccounts(list.get()), 0);
  const std::string saved = ReadFile(file_);
  // The save above has to come first, because it seals the password and so needs the key file that
  // is opened to others here.
  ASSERT_EQ(chmod(gPasswordKeyFile.c_str(), 0644), 0);

  list = LoadAccounts(root_.c_str(), kAccountFileName);
  ASSERT_TRUE(list);
  EXPECT_NE(list->accounts[0]->password, "secret1");
  EXPECT_NE(LogText().find("lets others in"), std::string::npos);
  // Unchanged, the sealed field is written back as it stood.
  ASSERT_EQ(SaveAccounts(list.get()), 0);
  EXPECT_EQ(ReadFile(file_), saved);
  // A new password cannot be sealed with a refused key: the save fails and the file stays.
  list->accounts[0]->password = "new one";
  // The failure must come before the account file is touched; otherwise the only sealed copy of
  // the old password would be lost.
  EXPECT_EQ(SaveAccounts(list.get()), -2);
  EXPECT_EQ(ReadFile(file_), saved);

  // With the mode restored, the same file gives the clear password again, which shows that the
  // refused period damaged nothing.
  ASSERT_EQ(chmod(gPasswordKeyFile.c_str(), 0600), 0);
  list = LoadAccounts(root_.c_str(), kAccountFileName);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->accounts[0]->password, "secret1");
  EXPECT_EQ(LogText().find("new one"), std::string::npos);
}

TEST_F(AccountsTest, MissingFileAndRootAreCreated) {
  AccountListPtr list = LoadAccounts(root_.c_str(), kAccountFileName);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->drafts->id, 100u);
  EXPECT_TRUE(Exists(file_));
  // The missing file is created empty, and the result is a usable list with no accounts instead of
  // null.
  EXPECT_EQ(ReadFile(file_), "");
  struct stat st {};
  ASSERT_EQ(stat(root_.c_str(), &st), 0);
  // Only the owner may enter the root directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/Drafts"));

  // The first account of an empty list gets 0.
  ASSERT_EQ(AddAccount(list.get(), "a@example.com/PC", "a@example.com", "pw", "5"), 0);
  // AddAccount multiplies the count before the addition by 100, so here 0 * 100 = 0 and the folder
  // at index 3 gets 0 + 3 + 1 = 4. Loading the same account from a file would give it 100.
  EXPECT_EQ(list->accounts[0]->baseId, 0u);
  EXPECT_EQ(list->accounts[0]->folders[3]->id, 4u);
}

TEST_F(AccountsTest, MissingArgumentsAreRefused) {
  EXPECT_FALSE(LoadAccounts(nullptr, kAccountFileName));
  EXPECT_FALSE(LoadAccounts(root_.c_str(), nullptr));
  EXPECT_NE(LogText().find("ktClientRootDir is null\n"), std::string::npos);
  EXPECT_NE(LogText().find("accountInfoFileName is null\n"), std::string::npos);
  EXPECT_EQ(SaveAccounts(nullptr), -1);
  // A list built by hand has no path until one is assigned, so there is nowhere to save it.
  AccountList noPath;
  EXPECT_EQ(SaveAccounts(&noPath), -1);
  EXPECT_FALSE(NewAccountInfo(nullptr, "e", "p", "u", 0));
  EXPECT_FALSE(NewAccountInfo("a", nullptr, "p", "u", 0));
  EXPECT_FALSE(NewAccountInfo("a", "e", nullptr, "u", 0));
  EXPECT_FALSE(NewFolderInfo(nullptr, "d", 0, 0, 1));
  EXPECT_FALSE(NewFolderInfo("n", nullptr, 0, 0, 1));
  // The uid is the one text argument that may be null; it becomes an empty string.
  AccountInfoPtr info = NewAccountInfo("a", "e", "p", nullptr, 300);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uid, "");
  FreeAccountInfo(info);
  EXPECT_FALSE(info);
}

// Works on a list built in memory, checking refusals first while it is empty, then removal from
// the middle, and last a save and reload of what remains.
TEST_F(AccountsTest, AddHasAndRemoveKeepOrder) {
  AccountList list;
  list.path = file_;
  EXPECT_EQ(AddAccount(nullptr, "a", "e", "p", "u"), -1);
  struct Refused {
    const char* name;
    const char* account;
    const char* email;
    const char* password;
  };
  const std::vector<Refused> refused = {
      {"no account", nullptr, "e@x.com", "p"},
      {"no email", "a", nullptr, "p"},
      {"no password", "a", "e@x.com", nullptr},
      {"tab in the address", "a", "e\t@x.com", "p"},
      {"line break in the account", "a\nb", "e@x.com", "p"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    // Address and account name are written in clear, so a tab or line break in them would shift
    // the fields or split the line. They are refused before the list changes.
    EXPECT_EQ(AddAccount(&list, r.account, r.email, r.password, "u"), -2);
    EXPECT_EQ(list.count, 0);
  }
  for (const char* email : {"a@x.com", "b@x.com", "c@x.com", "d@x.com"}) {
    ASSERT_EQ(AddAccount(&list, (std::string(email) + "/PC").c_str(), email, "p\tw\n", "1"), 0);
  }
  EXPECT_EQ(HasAccount(&list, "b@x.com"), 1);
  // Addresses are compared with regard to case.
  EXPECT_EQ(HasAccount(&list, "B@x.com"), 0);
  EXPECT_EQ(HasAccount(nullptr, "b@x.com"), 0);
  EXPECT_EQ(RemoveAccount(&list, "b@x.com"), 0);
  // Removing an address that is not in the list also counts as success; only a null argument gives
  // -1.
  EXPECT_EQ(RemoveAccount(&list, "zz@x.com"), 0);
  EXPECT_EQ(RemoveAccount(&list, nullptr), -1);
  EXPECT_EQ(RemoveAccount(nullptr, "a@x.com"), -1);
  ASSERT_EQ(list.count, 3);
  EXPECT_EQ(list.accounts[0]->email, "a@x.com");
  EXPECT_EQ(list.accounts[1]->email, "c@x.com");
  EXPECT_EQ(list.accounts[2]->email, "d@x.com");
  // Removal closes the gap: a, b, c, d without b becomes a, c, d in slots 0 to 2, and the freed
  // slot 3 is emptied.
  EXPECT_FALSE(list.accounts[3]);
  EXPECT_EQ(HasAccount(&list, "b@x.com"), 0);

  // A password with a tab and a line break survives the file: it is sealed.
  std::filesystem::create_directories(root_);
  ASSERT_EQ(SaveAccounts(&list), 0);
  // Three lines for three accounts show that the line break inside each password did not reach the
  // file.
  EXPECT_EQ(FileFields().size(), 3u);
  AccountListPtr loaded = LoadAccounts(root_.c_str(), kAccountFileName);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->count, 3);
  EXPECT_EQ(loaded->accounts[2]->email, "d@x.com");
  EXPECT_EQ(loaded->accounts[2]->password, "p\tw\n");
}

TEST_F(AccountsTest, LongLinesLoadWhole) {
  // A long account name and a long sealed password make lines of several hundred bytes; they are
  // read whole, not cut into pieces.
  AccountList list;
  list.path = file_;
  const std::string account(259, 'n');
  const std::string password(200, 'p');
  ASSERT_EQ(AddAccount(&list, account.c_str(), "long@example.com", password.c_str(), "123"), 0);
  std::filesystem::create_directories(root_);
  ASSERT_EQ(SaveAccounts(&list), 0);
  // Makes sure the case is long enough to mean something. Account, address, uid, three tabs and
  // the line end take 259 + 16 + 3 + 3 + 1 = 282 bytes, so the sealed password has to bring at
  // least 232 more.
  ASSERT_GT(ReadFile(file_).size(), 513u);
  AccountListPtr loaded = LoadAccounts(root_.c_str(), kAccountFileName);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->count, 1);
  EXPECT_EQ(loaded->accounts[0]->account, account);
  EXPECT_EQ(loaded->accounts[0]->password, password);
  EXPECT_EQ(loaded->accounts[0]->uid, "123");
}

// A file that exists but cannot be read is kept apart from a missing one: the caller gets null,
// not an empty list that could be mistaken for having no accounts.
TEST_F(AccountsTest, UnreadableFileGivesNoList) {
  std::filesystem::create_directories(file_);  // a directory where the file should be
  EXPECT_FALSE(LoadAccounts(root_.c_str(), kAccountFileName));
  EXPECT_NE(LogText().find("can't read from accountInfoFileName file\n"), std::string::npos);
}

}  // namespace
