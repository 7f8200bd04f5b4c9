/*
 * Runs the engine's account operations against the process-wide gUsers table and reads the slots
 * back directly. A typical test builds an account list with MakeList, hands it to LoadUsers, calls
 * one operation and then compares the slots it should have changed with those it should have left
 * alone. Because the table and the flags outlive a test, SetUp empties them with
 * LoadUsers(nullptr) and zero stores. The root directory is set before that, since adding a user
 * makes folders beneath it.
 */
#include "engine/engine_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "store/accounts.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::LoggedTest;

namespace {

struct Account {
  std::string email, account, password, uid;
};

// The list's own count is the index of the next free entry, so it is raised only after the entry
// is filled. NewAccountInfo takes the account before the email, the reverse of the order in
// Account. Callers pass at most kMaxUsers entries.
AccountListPtr MakeList(const std::vector<Account>& accounts) {
  auto list = std::make_unique<AccountList>();
  for (const Account& a : accounts) {
    list->accounts[list->count] =
        NewAccountInfo(a.account.c_str(), a.email.c_str(), a.password.c_str(), a.uid.c_str(), 0);
    ++list->count;
  }
  return list;
}

Account Nth(int i) {
  std::string n = std::to_string(i);
  return {"user" + n + "@example.com", "user" + n + "@example.com/PC", "pw" + n, "uid" + n};
}

class EngineOpsTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    SetRootDir(sandbox_.Path("root"));
    LoadUsers(nullptr);
    gShutdown.store(0);
    gNeedSync.store(0);
  }
  void TearDown() override {
    LoadUsers(nullptr);
    LogClose();
  }
};

TEST_F(EngineOpsTest, LoadUsersCopiesAccountsInOrderAndResetsEverySlot) {
  // Leave traces in a slot that the new list does not use: they must go.
  gUsers[3].email = "stale@example.com";
  gUsers[3].jobs[1].status.store(JOB_TRANSFER);
  // Slot 0 is taken by the new list, so its old quota of 77 must also go back to -1, the value for
  // no figure yet.
  gUsers[0].quota.store(77);
  const std::string longPassword(32, 'p');  // what the account dialogs accept, kept whole
  auto list = MakeList({{"b@example.com", "b@example.com/PC", longPassword, "u-b"}, Nth(1)});
  // LoadUsers takes no time argument, so the clock is read on both sides of the call; nextCheck
  // must lie between the two readings plus kCheckPeriod, even if the clock ticks in between.
  uint32_t before = EngineNow();
  EXPECT_EQ(LoadUsers(list.get()), 2);
  uint32_t after = EngineNow();
  ASSERT_EQ(gUserCount.load(), 2);
  EXPECT_EQ(gUsers[0].email, "b@example.com");
  EXPECT_EQ(gUsers[0].userAcct, "b@example.com/PC");
  EXPECT_EQ(gUsers[0].password, longPassword);
  EXPECT_EQ(gUsers[0].uid, "u-b");
  EXPECT_EQ(gUsers[1].email, "user1@example.com");
  // Runs over the unused slots as well as the two loaded ones, because the reset covers the whole
  // table.
  for (int i = 0; i < kMaxUsers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gUsers[i].quota.load(), -1);
    EXPECT_EQ(gUsers[i].startFlag.load(), 1);
    EXPECT_GE(gUsers[i].nextCheck.load(), before + kCheckPeriod);
    EXPECT_LE(gUsers[i].nextCheck.load(), after + kCheckPeriod);
    for (const Job& job : gUsers[i].jobs) EXPECT_EQ(job.status.load(), JOB_FREE);
  }
  EXPECT_EQ(gUsers[3].email, "");
}

TEST_F(EngineOpsTest, AddUserFillsTheNextSlotAndMakesItsStore) {
  auto list = MakeList({Nth(0)});
  LoadUsers(list.get());
  // The time is passed in as 5000, so the next check can be compared exactly instead of within a
  // range.
  EXPECT_EQ(AddUserAt("new@example.com", "new@example.com/PC", "secret", "u-new", 5000), 0);
  ASSERT_EQ(gUserCount.load(), 2);
  EXPECT_EQ(gUsers[1].email, "new@example.com");
  EXPECT_EQ(gUsers[1].userAcct, "new@example.com/PC");
  EXPECT_EQ(gUsers[1].password, "secret");
  EXPECT_EQ(gUsers[1].uid, "u-new");
  EXPECT_EQ(gUsers[1].nextCheck.load(), 5000u + kCheckPeriod);
  for (const char* folder : {"Inbox", "Sent", "Incoming", "Outgoing", "Temp"}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(Exists(sandbox_.Path(std::string("root/new@example.com/") + folder)));
  }
}

TEST_F(EngineOpsTest, AddUserWithTenAccountsRefusesAndChangesNothing) {
  std::vector<Account> ten;
  for (int i = 0; i < kMaxUsers; ++i) ten.push_back(Nth(i));
  auto list = MakeList(ten);
  ASSERT_EQ(LoadUsers(list.get()), kMaxUsers);
  EXPECT_EQ(AddUser("eleven@example.com", "eleven@example.com/PC", "pw", "uid11"), -1);
  EXPECT_EQ(gUserCount.load(), kMaxUsers);
  for (int i = 0; i < kMaxUsers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gUsers[i].email, Nth(i).email);
    EXPECT_EQ(gUsers[i].password, Nth(i).password);
  }
  // The refusal has to come before the store is made, or a folder would remain for an account that
  // has no slot.
  EXPECT_FALSE(Exists(sandbox_.Path("root/eleven@example.com")));
}

TEST_F(EngineOpsTest, CheckNowMakesEveryCheckDueAndShortensLongWaits) {
  auto list = MakeList({Nth(0), Nth(1)});
  LoadUsers(list.get());
  struct Case {
    const char* name;
    int32_t status;
    uint32_t sleepLeft;
    uint32_t expected;
  };
  // The wait left is cut to 2 and not raised: 3600, 60 and 3 all become 2, while 2 and 1 stay as
  // they are. The status does not matter as long as the slot is not free.
  const Case cases[] = {
      {"report retry wait", JOB_VERIFIED, 3600, 2},  {"transfer retry wait", JOB_TRANSFER, 60, 2},
      {"three seconds", JOB_TRANSFERRED, 3, 2},      {"two seconds left alone", JOB_TRANSFER, 2, 2},
      {"one second left alone", JOB_TRANSFER, 1, 1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    gUsers[1].jobs[i].status.store(cases[i].status);
    gUsers[1].jobs[i].sleepLeft.store(cases[i].sleepLeft);
  }
  gUsers[0].jobs[0].sleepLeft.store(3600);  // a free slot keeps whatever it holds
  CheckNowAt(9000);
  EXPECT_EQ(gUsers[0].nextCheck.load(), 9001u);
  EXPECT_EQ(gUsers[1].nextCheck.load(), 9001u);
  EXPECT_EQ(gUsers[2].nextCheck.load(), gUsers[3].nextCheck.load());  // unused slots untouched
  // The equality above would also hold if both unused slots had been set to 9001, so that value is
  // ruled out separately.
  EXPECT_NE(gUsers[2].nextCheck.load(), 9001u);
  EXPECT_EQ(gUsers[0].jobs[0].sleepLeft.load(), 3600u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(gUsers[1].jobs[i].sleepLeft.load(), cases[i].expected);
  }
}

TEST_F(EngineOpsTest, QuotaText) {
  struct Case {
    const char* name;
    std::vector<int32_t> quotas;
    int rc;
    std::string text;
  };
  // A quota of 1048576 prints as 1.000 GB and 524288 as 0.500 GB. A single -1, in whichever
  // position, replaces the whole text with the notice and gives -350, so no partial list appears.
  // Zero counts as a real figure.
  const Case cases[] = {
      {"two figures", {1048576, 524288}, 0, "user0@example.com: 1.000 GB\nuser1@example.com: 0.500 GB\n"},
      {"second without figure",
       {1048576, -1},
       -350,
       "Quota info will be retrieved next time your client talks to server\n"},
      {"first without figure",
       {-1, 1048576},
       -350,
       "Quota info will be retrieved next time your client talks to server\n"},
      {"zero", {0}, 0, "user0@example.com: 0.000 GB\n"},
      {"no account", {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Account> accounts;
    for (size_t i = 0; i < c.quotas.size(); ++i) accounts.push_back(Nth(static_cast<int>(i)));
    auto list = MakeList(accounts);
    LoadUsers(list.get());
    for (size_t i = 0; i < c.quotas.size(); ++i) gUsers[i].quota.store(c.quotas[i]);
    // The old content shows that the text is replaced and not appended to; with no account it must
    // end up empty.
    std::string text = "old";
    EXPECT_EQ(GetQuotaText(&text), c.rc);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(EngineOpsTest, PasswordsAndCredentialsByUidAndAccount) {
  auto list = MakeList({Nth(0), Nth(1)});
  LoadUsers(list.get());
  // The result is the number of accounts changed here: 0 for an unknown uid, 1 for a match.
  EXPECT_EQ(SetUserPassword("no-such-uid", "changed"), 0);
  EXPECT_EQ(gUsers[0].password, "pw0");
  EXPECT_EQ(gUsers[1].password, "pw1");

  const std::string longPassword = "0123456789abcdefghijklmnopqrstuv";  // 32 characters
  EXPECT_EQ(SetUserPassword("uid1", longPassword), 1);
  EXPECT_EQ(gUsers[0].password, "pw0");

  // These values show that a failed lookup leaves both output strings as the caller had them.
  std::string uid = "untouched", password = "untouched";
  EXPECT_EQ(GetUserCredentials("user1@example.com", &uid, &password), 0);  // account, not email
  EXPECT_EQ(uid, "untouched");
  EXPECT_EQ(password, "untouched");
  // Also proves that the 32-character password set above is stored and handed back whole.
  EXPECT_EQ(GetUserCredentials("user1@example.com/PC", &uid, &password), 1);
  EXPECT_EQ(uid, "uid1");
  EXPECT_EQ(password, longPassword);

  // A slot past gUserCount is not in use, whatever it holds.
  gUsers[2].uid = "uid2";
  gUsers[2].userAcct = "ghost/PC";
  EXPECT_EQ(SetUserPassword("uid2", "x"), 0);
  EXPECT_EQ(GetUserCredentials("ghost/PC", &uid, &password), 0);
}

// The shutdown flag is still 1 when this test ends; the store in SetUp puts it back to 0 for the
// next one.
TEST_F(EngineOpsTest, FlagsAndShutdown) {
  EXPECT_EQ(GetNeedSync(), 0);
  SetNeedSync();
  EXPECT_EQ(GetNeedSync(), 1);
  ClearNeedSync();
  EXPECT_EQ(GetNeedSync(), 0);
  EXPECT_EQ(ClientNotifyShutdown(), 0);
  EXPECT_EQ(gShutdown.load(), 1);
}

TEST_F(EngineOpsTest, SettingsAreCutToTheirCapacities) {
  SetMachineId(std::string(300, 'm'));
  EXPECT_EQ(gMachineId, std::string(kMachineIdCap, 'm'));
  // A short value after the cut one shows that the setting is replaced, with nothing left of the
  // longer text.
  SetMachineId("{0123}");
  EXPECT_EQ(gMachineId, "{0123}");
  SetRootDir(std::string(3000, 'r'));
  EXPECT_EQ(KTRootDir.size(), kRootDirCap);
}

}  // namespace
