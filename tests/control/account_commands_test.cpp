/*
 * Exercises Register and ChangePassword in two ways: against a running server for real account
 * outcomes, and against a ScriptedPeer whose prepared replies show the exact request text and how
 * reply lines are read. gCtrlPort decides which server the commands reach, so a scripted case
 * creates its peer first and then sets the port. Where uid starts with a marker text, the test can
 * tell an untouched output from a written one.
 */
#include "control/account_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ctrl_test_env.h"
#include "model/codes.h"

namespace {

using namespace std::string_literals;
using ctrl_test::CtrlTest;
using ctrl_test::ReplyFrame;
using ctrl_test::ScriptedPeer;
using ctrl_test::WithServer;

// Sets just the three fields that the "three fields" case expects in a request; the others keep
// their defaults and send no line.
UserProfile Profile(const std::string& email, const std::string& password) {
  UserProfile p;
  p.email = email;
  p.account = email + "/PC";
  p.password = password;
  return p;
}

// Against a running cargolane-server.
class AccountServerTest : public WithServer<CtrlTest> {};

TEST_F(AccountServerTest, SignUpSignInAndPasswordChange) {
  std::string uid;
  ASSERT_EQ(Register(Profile("ann@example.test", "first-pw"), uid), KT_SVR_RET_OK);
  ASSERT_FALSE(uid.empty());
  EXPECT_EQ(uid.find_first_not_of("0123456789"), std::string::npos) << uid;

  std::string again = "before";
  // Registering again with the right password serves as a sign-in: the code says the account
  // exists, and the uid is the one given before.
  EXPECT_EQ(Register(Profile("ann@example.test", "first-pw"), again), KT_SVR_RET_ACCOUNT_EXISTS);
  EXPECT_EQ(again, uid);

  std::string refused = "before";
  EXPECT_EQ(Register(Profile("ann@example.test", "wrong-pw"), refused), KT_SVR_RET_PASSWD_ERR);
  EXPECT_EQ(refused, "before");
  EXPECT_NE(LogText().find("ERROR: retCode [-1030]\n"), std::string::npos);

  EXPECT_EQ(ChangePassword(uid, "wrong-pw", "second-pw"), KT_SVR_RET_PASSWD_ERR);
  EXPECT_EQ(ChangePassword(uid, "first-pw", "second-pw"), KT_SVR_RET_OK);
  // The old password must stop working once changed. The sign-in below then shows that "second-pw"
  // holds and this refused change had no effect.
  EXPECT_EQ(ChangePassword(uid, "first-pw", "third-pw"), KT_SVR_RET_PASSWD_ERR);
  std::string signedIn;
  EXPECT_EQ(Register(Profile("ann@example.test", "second-pw"), signedIn), KT_SVR_RET_ACCOUNT_EXISTS);
  EXPECT_EQ(signedIn, uid);

  // The log is read after the last call, so every password used above has had its chance to appear
  // in it.
  const std::string log = LogText();
  for (const char* secret : {"first-pw", "second-pw", "third-pw", "wrong-pw"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(AccountServerTest, UnreachableServerGives530) {
  int freePort;
  {
    // The inner block destroys this peer before its port is used, leaving a port number on which
    // the test no longer listens.
    ScriptedPeer gone({ReplyFrame("1000\n")});
    freePort = gone.port();
  }
  gCtrlPort = freePort;
  std::string uid = "kept";
  EXPECT_EQ(Register(Profile("bob@example.test", "pw"), uid), KT_ERROR_SOCKET);
  EXPECT_EQ(uid, "kept");
  EXPECT_EQ(ChangePassword("1", "a", "b"), KT_ERROR_SOCKET);
}

class AccountScriptTest : public CtrlTest {};

TEST_F(AccountScriptTest, RegisterRequestLines) {
  // Nearly every field has a value of its own, so two swapped lines would show in the comparison.
  UserProfile full;
  full.firstName = "Ann";
  full.lastName = "Lee";
  full.password = "pw";
  full.email = "ann@example.test";
  full.account = "ann@example.test/PC";
  full.workPhone = "1";
  full.homePhone = "2";
  full.cellPhone = "3";
  full.gender = "F";
  full.homeAddr1 = "Street 1";
  full.homeAddr2 = "Flat 2";
  full.city = "Town";
  full.state = "ST";
  full.zip = "12345";
  full.country = "Land";
  UserProfile noAccount = Profile("c@example.test", "pw");
  // account is optional: without it the Account line is left out and the log notes it, which is
  // checked after the loop.
  noAccount.account.reset();
  struct Case {
    const char* name;
    UserProfile profile;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"three fields", Profile("ann@example.test", "pw"),
       "1.8 Register\nPassword: pw\nEMAIL: ann@example.test\nAccount: ann@example.test/PC\n"},
      {"every field", full,
       "1.8 Register\nFirstName: Ann\nLastName: Lee\nPassword: pw\nEMAIL: ann@example.test\n"
       "Account: ann@example.test/PC\nWorkPhone: 1\nHomePhone: 2\nCellPhone: 3\nGender: F\n"
       "HomeAddr1: Street 1\nHomeAddr2: Flat 2\nCity: Town\nState: ST\nZip: 12345\nCountry: Land\n"},
      {"no account", noAccount, "1.8 Register\nPassword: pw\nEMAIL: c@example.test\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer for each case makes lastRequest belong to that case alone.
    ScriptedPeer peer({ReplyFrame("1000\nUID: 1\n")});
    gCtrlPort = peer.port();
    std::string uid;
    EXPECT_EQ(Register(c.profile, uid), KT_SVR_RET_OK);
    EXPECT_EQ(peer.lastRequest(), c.request);
  }
  EXPECT_NE(LogText().find("up->account is NULL\n"), std::string::npos);
}

TEST_F(AccountScriptTest, RegisterReplies) {
  struct Case {
    const char* name;
    std::string reply;
    int rc;
    std::string uid;
  };
  // Keys match in any case, but the colon needs a space after it, a line counts only with its line
  // feed, and a later UID replaces an earlier one. With its line feed, a line of 1023 bytes is
  // read past, while one of 1024 ends the reading. The s suffix keeps the embedded NULs in the
  // string, and the last literal is split because "\04" would be a single octal escape.
  const std::vector<Case> cases = {
      {"new account", "1000\nTimeStamp: 01-02-2026 03:04:05\nUID: 42\n", 1000, "42"},
      {"existing account", "-1060\nUID: 43\n", -1060, "43"},
      {"no UID line", "1000\nTimeStamp: x\n", 1000, "untouched"},
      {"lower-case key", "1000\nuid: 44\n", 1000, "44"},
      {"no space after colon", "1000\nUID:45\n", 1000, "untouched"},
      {"refused carries no UID", "-1030\nUID: 46\n", -1030, "untouched"},
      {"last line without line feed", "1000\nUID: 47", 1000, "untouched"},
      {"1023-character line ends the reading", "1000\nUID: 48\n" + std::string(1023, 'x') + "\nUID: 49\n",
       1000, "48"},
      {"1022-character line is read past", "1000\nUID: 48\n" + std::string(1022, 'x') + "\nUID: 49\n", 1000,
       "49"},
      {"value keeps its carriage return", "1000\r\nUID: 50\r\n", 1000, "50\r"},
      {"server text not a number", "hello\nUID: 51\n", 0, "untouched"},
      {"text ends at its first NUL", "1000\nUID: 52\n\0\nUID: 53\n"s, 1000, "52"},
      {"NUL inside a value",
       "1000\nUID: 5\0"
       "4\n"s,
       1000, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({ReplyFrame(c.reply)});
    gCtrlPort = peer.port();
    std::string uid = "untouched";
    EXPECT_EQ(Register(Profile("ann@example.test", "pw"), uid), c.rc);
    EXPECT_EQ(uid, c.uid);
  }
}

TEST_F(AccountScriptTest, ChangePasswordExchange) {
  struct Case {
    const char* name;
    std::string reply;
    int rc;
  };
  // These replies are complete frames, unlike the texts in RegisterReplies, so that one of them
  // can be broken. A first line without its line feed is a receiving error, while a line that is
  // no number counts as code 0.
  const std::vector<Case> cases = {
      {"changed", ReplyFrame("1000\n"), 1000},
      {"refused", ReplyFrame("-1030\n"), -1030},
      {"not a number", ReplyFrame("changed\n"), 0},
      {"no first line", ReplyFrame("1000"), KT_ERROR_NETWORK_RECEIVING},
      {"broken frame", ctrl_test::RawFrame("", 0), KT_ERROR_UNKNOWN_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({c.reply});
    gCtrlPort = peer.port();
    EXPECT_EQ(ChangePassword("42", "old pw", "new pw"), c.rc);
    // The same request is expected in the failing cases too, since it has gone out before the
    // reply is read. The blanks inside the passwords are sent unchanged.
    EXPECT_EQ(peer.lastRequest(), "1.8 ChangePassword\nUID: 42\nPassword: old pw\nNewPassword: new pw\n");
  }
}

}  // namespace
