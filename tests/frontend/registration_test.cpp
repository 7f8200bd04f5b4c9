/*
 * Checks the sign-up form from its fields to the point where a server would be asked.
 * ValidateRegistration returns the number of the first failed check, or 0, and shows one message
 * box for it; RegistrationProfile turns accepted fields into a profile; SubmitRegistration
 * validates before it contacts anyone. The fixture's box handler records caption and text and
 * answers OK, so no test waits for a user.
 */
#include "frontend/registration.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/message_box.h"
#include "model/globals.h"
#include "store/accounts.h"
#include "support/logged_test.h"

namespace {

class RegistrationTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, int) {
      boxes_.push_back(caption + ": " + text);
      return KT_IDOK;
    });
  }
  void TearDown() override {
    // The handler holds a pointer to this fixture and has to go before the fixture does.
    SetMessageBoxHandler({});
    LoggedTest::TearDown();
  }
  std::vector<std::string> boxes_;
};

// The step numbers follow the order of the checks: address, missing name, characters in the name,
// characters in the password, repetition, account already listed. The order matters when several
// fields are wrong, as in the row with a bad address and no first name, which gives 1 and not 2.
TEST_F(RegistrationTest, ValidationOrder) {
  AccountListPtr list = LoadAccounts(sandbox_.path().c_str(), kAccountFileName);
  ASSERT_TRUE(list);
  // Puts one account into the list in memory, so that step 6 has something to collide with.
  ASSERT_EQ(AddAccount(list.get(), "old@example.net/PC", "old@example.net", "pw", "7"), 0);
  const RegistrationFields good{"ann@example.net", "secret", "secret", "Ann", "Lee", false};
  struct Case {
    const char* name;
    RegistrationFields fields;
    int step;
    const char* box;
  };
  // Copies the good fields and changes what one case needs, so a refusal can only come from that
  // change. The password case changes both password fields, or the differing repetition would be a
  // second fault.
  auto with = [&](auto change) {
    RegistrationFields f = good;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"dot only before the @", with([](auto& f) { f.email = "ann.lee@example"; }), 1,
       "Validate Registration Information: Sorry, but that's not a valid email address. Please re-enter"},
      {"@ first", with([](auto& f) { f.email = "@example.net"; }), 1,
       "Validate Registration Information: Sorry, but that's not a valid email address. Please re-enter"},
      {"bad address wins over a missing name", with([](auto& f) { f.email = "x"; f.firstName = ""; }), 1,
       "Validate Registration Information: Sorry, but that's not a valid email address. Please re-enter"},
      {"no last name", with([](auto& f) { f.lastName = ""; }), 2,
       "Validate Registration Information: Please input your name!"},
      {"a blank in the name", with([](auto& f) { f.firstName = "Ann Marie"; }), 3,
       "Validate Registration Information: Sorry, we can't accommodate special characters in your name"},
      {"a special character in the password", with([](auto& f) { f.password = f.repeat = "se;cret"; }), 4,
       "Validate Registration Information: Sorry, we can't accommodate special characters in your password"},
      {"repetition differs", with([](auto& f) { f.repeat = "secreT"; }), 5,
       "Validate Registration Information: Sorry, your passwords are not the same. Please re-enter them"},
      {"already in the list", with([](auto& f) { f.email = "old@example.net"; }), 6,
       "Error: Account already in your list!"},
      {"all good", good, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    EXPECT_EQ(ValidateRegistration(c.fields, list.get()), c.step);
    if (c.step == 0) {
      EXPECT_TRUE(boxes_.empty());
    } else {
      // Exactly one box shows that the checks stop at the first failure.
      ASSERT_EQ(boxes_.size(), 1u);
      EXPECT_EQ(boxes_[0], c.box);
    }
  }
  // The refused duplicate also leaves a line in the log, not only a box.
  EXPECT_TRUE(Logged("RedundantAccount old@example.net"));
}

TEST_F(RegistrationTest, ProfileCarriesAccountNameAndEmptyHiddenFields) {
  UserProfile p = RegistrationProfile({"ann@example.net", "pw", "pw", "Ann", "Lee", true});
  EXPECT_EQ(p.account, "ann@example.net/PC");
  // The last field of the form chooses the gender: true gives "F" and false gives "M".
  EXPECT_EQ(p.gender, "F");
  // The fields that the form does not ask for must be present but empty. They are checked for
  // presence before they are dereferenced.
  ASSERT_TRUE(p.country && p.zip && p.workPhone);
  EXPECT_EQ(*p.country, "");
  EXPECT_EQ(RegistrationProfile({"a@b.c", "", "", "A", "B", false}).gender, "M");
}

TEST_F(RegistrationTest, RefusedSignUpNeverReachesTheServer) {
  // The control host points nowhere: a sign-up that got past validation would end in -530.
  AccountListPtr list = LoadAccounts(sandbox_.path().c_str(), kAccountFileName);
  ASSERT_TRUE(list);
  // The passwords "a" and "b" differ, so the call ends at validation. Its 0 here means refused,
  // which the unchanged list and the missing log line confirm.
  EXPECT_EQ(SubmitRegistration({"ann@example.net", "a", "b", "Ann", "Lee", false}, list.get()), 0);
  EXPECT_EQ(list->count, 0);
  EXPECT_FALSE(Logged("register return"));
}

}  // namespace
