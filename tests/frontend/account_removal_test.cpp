/*
 * Drives the removal prompt, the deferred deletion of an account's store and the sign-up limit
 * without a real dialog. The fixture installs a message box handler that records each box and
 * returns answer_, so a test picks the user's button before making the call. Removal has two
 * stages: AskRemoveAccount shortens the list in memory, and CloseAccounts later deletes the
 * directories, with the removed vector carrying the accounts from one to the other.
 */
#include "frontend/account_removal.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/message_box.h"
#include "store/accounts.h"
#include "store/mail_store.h"
#include "support/logged_test.h"

using testing_support::Exists;

namespace {

class AccountRemovalTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    root_ = sandbox_.Path("root");
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, int flags) {
      boxes_.push_back(caption + ": " + text);
      flags_.push_back(flags);
      return answer_;
    });
  }
  void TearDown() override {
    // The handler captures this, so it must be replaced before the fixture is destroyed, or a
    // later box would call into a dead object.
    SetMessageBoxHandler({});
    LoggedTest::TearDown();
  }
  std::string root_;
  std::vector<std::string> boxes_;
  std::vector<int> flags_;
  int answer_ = KT_IDNO;
};

TEST_F(AccountRemovalTest, RemovalAsksWithNoPreselectedAndYesDeletesTheStoreOnClose) {
  {
    AccountListPtr list = LoadAccounts(root_.c_str(), kAccountFileName);
    ASSERT_TRUE(list);
    ASSERT_EQ(AddAccount(list.get(), "ann@example.net/PC", "ann@example.net", "pw", "1"), 0);
    ASSERT_EQ(AddAccount(list.get(), "bob@example.org/PC", "bob@example.org", "pw", "2"), 0);
    ASSERT_EQ(SaveAccounts(list.get()), 0);
  }
  AccountListPtr list = LoadAccounts(root_.c_str(), kAccountFileName);  // makes both stores
  ASSERT_TRUE(Exists(root_ + "/ann@example.net/Inbox"));
  std::vector<std::string> removed;

  answer_ = KT_IDNO;
  EXPECT_EQ(AskRemoveAccount(list.get(), "ann@example.net", &removed), 0);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Cargolane: Remove the account ann@example.net and delete all of its messages?");
  // KT_MB_DEFBUTTON2 preselects the second button, which is No, so a careless Enter does not
  // delete mail.
  EXPECT_EQ(flags_[0], KT_MB_YESNO | KT_MB_DEFBUTTON2);
  EXPECT_EQ(list->count, 2);
  EXPECT_TRUE(removed.empty());

  answer_ = KT_IDYES;
  EXPECT_EQ(AskRemoveAccount(list.get(), "ann@example.net", &removed), 1);
  EXPECT_EQ(list->count, 1);
  EXPECT_TRUE(Exists(root_ + "/ann@example.net"));  // nothing deleted before the dialog closes
  EXPECT_EQ(CloseAccounts(list.get(), root_, removed), 0);
  EXPECT_FALSE(Exists(root_ + "/ann@example.net"));
  EXPECT_TRUE(Exists(root_ + "/bob@example.org/Inbox"));
  // The file held two accounts before, so loading it afresh and finding one shows that closing
  // also saved the shortened list.
  AccountListPtr again = LoadAccounts(root_.c_str(), kAccountFileName);
  ASSERT_EQ(again->count, 1);
  EXPECT_EQ(again->accounts[0]->email, "bob@example.org");
}

TEST_F(AccountRemovalTest, TheDefaultHandlerAnswersThePreselectedNo) {
  // An empty handler brings back the default one, which has no user to ask.
  SetMessageBoxHandler({});
  AccountListPtr list = LoadAccounts(root_.c_str(), kAccountFileName);
  ASSERT_EQ(AddAccount(list.get(), "ann@example.net/PC", "ann@example.net", "pw", "1"), 0);
  std::vector<std::string> removed;
  EXPECT_EQ(AskRemoveAccount(list.get(), "ann@example.net", &removed), 0);
  EXPECT_EQ(list->count, 1);
}

TEST_F(AccountRemovalTest, SignUpLimit) {
  EXPECT_EQ(CanSignUp(4), 1);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(CanSignUp(5), 0);
  EXPECT_EQ(boxes_.back(), "Sorry: You can't register more accounts!");
}

}  // namespace
