// Account commands: signup, add-account, accounts, passwd, quota.
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "control/account_commands.h"
#include "control/keep_alive.h"
#include "engine/engine_ops.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "store/accounts.h"
#include "store/protected_storage.h"

namespace cli {

namespace {

// The characters refused in names and passwords.
constexpr const char* kSpecialChars = "`!#$%^&*()+~={}|[]:;'<>?,/ ";

bool HasSpecial(const std::string& text) {
  return text.find_first_of(kSpecialChars) != std::string::npos;
}

// "@" not first and a "." after it.
bool ValidSignupAddress(const std::string& email) {
  size_t at = email.find('@');
  return at != std::string::npos && at > 0 && email.find('.', at + 1) != std::string::npos;
}

constexpr const char* kSignupUsage =
    "usage: cargolane-cli signup --email EMAIL --first NAME --last NAME\n"
    "       cargolane-cli add-account --email EMAIL [--first NAME --last NAME]\n"
    "\n"
    "Signs the account up with the control server (add-account: an account that exists already,\n"
    "with its password) and adds it to the account file. The password is read from the\n"
    "environment variable CARGOLANE_PASSWORD, else from the first line of standard input; an\n"
    "optional second line (or CARGOLANE_PASSWORD_REPEAT) must repeat it.\n";

}  // namespace

int CmdSignup(const std::vector<std::string>& args, bool existing) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {{"email", true}, {"first", true}, {"last", true}}, &p, &error)) return Fail(2, error);
  if (p.help) return Usage(kSignupUsage);
  if (!p.positional.empty()) return Fail(2, "unexpected argument " + p.positional[0]);
  const std::string email = p.Get("email");
  const std::string first = p.Get("first");
  const std::string last = p.Get("last");
  if (email.empty()) return Fail(2, "--email is required");
  if (email.size() > 64 || first.size() > 32 || last.size() > 32) return Fail(2, "a field is too long");
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  std::string password;
  if (!ReadPassword("CARGOLANE_PASSWORD", &password)) return Fail(2, "no password given");
  std::string repeat;
  if (const char* env = std::getenv("CARGOLANE_PASSWORD_REPEAT"); env && *env) {
    repeat = env;
  } else if (!std::getenv("CARGOLANE_PASSWORD") || !*std::getenv("CARGOLANE_PASSWORD")) {
    ReadPassword("CARGOLANE_PASSWORD_REPEAT", &repeat);
  }
  if (repeat.empty()) repeat = password;
  if (password.size() > 32) return Fail(1, "a password has at most 32 characters");

  if (!ValidSignupAddress(email))
    return Fail(1, "Sorry, but that's not a valid email address. Please re-enter");
  if (!existing || !first.empty() || !last.empty()) {
    if (first.empty() || last.empty()) return Fail(1, "Please input your name!");
    if (HasSpecial(first) || HasSpecial(last)) {
      return Fail(1, "Sorry, we can't accommodate special characters in your name");
    }
  }
  if (HasSpecial(password)) return Fail(1, "Sorry, we can't accommodate special characters in your password");
  if (password != repeat) return Fail(1, "Sorry, your passwords are not the same. Please re-enter them");

  AccountListPtr list = LoadAccountList();
  if (!list) return 1;
  if (list->count >= 5) return Fail(1, "You can't register more accounts!");
  if (HasAccount(list.get(), email.c_str())) {
    Log(40, "RedundantAccount %s\n", email.c_str());
    return Fail(1, "Account already in your list!");
  }
  if (int rc = StartNetwork(); rc != 0) return rc;

  UserProfile profile;
  profile.firstName = first;
  profile.lastName = last;
  profile.password = password;
  profile.email = email;
  profile.account = email + "/PC";
  profile.workPhone = "";
  profile.homePhone = "";
  profile.cellPhone = "";
  profile.gender = "M";
  profile.homeAddr1 = "";
  profile.homeAddr2 = "";
  profile.city = "";
  profile.state = "";
  profile.zip = "";
  profile.country = "";
  std::string uid;
  int rc = Register(profile, uid);
  Log(20, "register return %d\n", rc);
  if (rc == KT_SVR_RET_OK || rc == KT_SVR_RET_ACCOUNT_EXISTS) {
    LoadUsers(list.get());
    AddUser(email, email + "/PC", password, uid);
    if (AddAccount(list.get(), (email + "/PC").c_str(), email.c_str(), password.c_str(), uid.c_str()) != 0 ||
        SaveAccounts(list.get()) != 0) {
      WipeText(password);
      return Fail(1, "the account file cannot be written");
    }
    WipeText(password);
    std::printf("Ok, you're ready to make big things happen with Cargolane.\n");
    return 0;
  }
  WipeText(password);
  if (rc == KT_ERROR_SOCKET) {
    Log(40, "registration failed because of network error\n");
    return Fail(1, "Sorry, it seems there is a problem with your network. Please retry later.");
  }
  if (rc == KT_SVR_RET_PASSWD_ERR) {
    Log(40, "wrong account or password\n");
    return Fail(1, "We don't recognize that account or password. Please re-enter");
  }
  char text[96];
  std::snprintf(text, sizeof text, "Registration failed, error code = %d\n", rc);
  Log(40, "%s", text);
  return Fail(1, text);
}

int CmdAccounts(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {}, &p, &error)) return Fail(2, error);
  if (p.help) {
    return Usage(
        "usage: cargolane-cli accounts\n\nLists the accounts of the mail root: e-mail address, account name "
        "and uid, one per line.\n");
  }
  if (!p.positional.empty()) return Fail(2, "unexpected argument " + p.positional[0]);
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  AccountListPtr list = LoadAccountList();
  if (!list) return 1;
  for (int i = 0; i < list->count; ++i) {
    const AccountInfo& a = *list->accounts[i];
    std::printf("%s\t%s\t%s\n", a.email.c_str(), a.account.c_str(), a.uid.c_str());
  }
  return 0;
}

int CmdPasswd(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {{"account", true}}, &p, &error)) return Fail(2, error);
  if (p.help) {
    return Usage(
        "usage: cargolane-cli passwd [--account EMAIL]\n\nChanges the account's password with the control "
        "server. The old password is read from CARGOLANE_PASSWORD, else the first line of standard input; "
        "the "
        "new one from CARGOLANE_NEW_PASSWORD, else the next line.\n");
  }
  if (!p.positional.empty()) return Fail(2, "unexpected argument " + p.positional[0]);
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  AccountListPtr list = LoadAccountList();
  if (!list) return 1;
  AccountInfo* account = ChooseAccount(list.get(), p.Get("account"));
  if (!account) return 1;
  std::string oldPassword;
  std::string newPassword;
  if (!ReadPassword("CARGOLANE_PASSWORD", &oldPassword) ||
      !ReadPassword("CARGOLANE_NEW_PASSWORD", &newPassword)) {
    return Fail(1, "Sorry, empty password is not allowed. Please re-enter it");
  }
  if (newPassword.size() > 32) return Fail(1, "a password has at most 32 characters");
  if (int rc = StartNetwork(); rc != 0) return rc;
  int rc = ChangePassword(account->uid, oldPassword, newPassword);
  Log(20, "ChangePassword return %d\n", rc);
  WipeText(oldPassword);
  if (rc != KT_SVR_RET_OK) {
    WipeText(newPassword);
    Log(20, "Your password is wrong\n");
    return Fail(1, "Your password is wrong.");
  }
  Log(20, "ChangePassword successful\n");
  LoadUsers(list.get());
  SetUserPassword(account->uid, newPassword);
  account->password = newPassword;
  WipeText(newPassword);
  if (SaveAccounts(list.get()) != 0) return Fail(1, "the account file cannot be written");
  std::printf("Password successfully changed.\n");
  return 0;
}

int CmdQuota(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {}, &p, &error)) return Fail(2, error);
  if (p.help) {
    return Usage(
        "usage: cargolane-cli quota\n\nRuns one keep-alive for every account (new jobs announced by it land "
        "in "
        "\"Incoming\" for the engine) and prints the remaining quota of each.\n");
  }
  if (!p.positional.empty()) return Fail(2, "unexpected argument " + p.positional[0]);
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  AccountListPtr list = LoadAccountList();
  if (!list) return 1;
  if (list->count == 0) return Fail(1, "Please register your account first.");
  if (int rc = StartNetwork(); rc != 0) return rc;
  const int count = LoadUsers(list.get());
  FreeAccountList(list);
  for (int i = 0; i < count; ++i) {
    std::string uid;
    std::string password;
    GetUserCredentials(gUsers[i].userAcct, &uid, &password);
    KeepAlive(&gUsers[i], uid, password);
    WipeText(password);
  }
  std::string text;
  int rc = GetQuotaText(&text);
  std::fputs(text.c_str(), stdout);
  return rc == 0 ? 0 : 1;
}

}  // namespace cli
