// Account commands: signup, add-account, accounts, passwd, quota.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "control/account_commands.h"
#include "control/keep_alive.h"
#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "store/accounts.h"
#include "store/protected_storage.h"

namespace cli {

namespace {

// The characters refused in names and passwords.
constexpr const char* kSpecialChars = "`!#$%^&*()+~={}|[]:;'<>?,/ ";

// An empty text holds none of the characters and passes, so callers test for emptiness themselves.
// "Ann Lee" is refused for its blank, while "Ann-Lee" passes.
bool HasSpecial(const std::string& text) {
  return text.find_first_of(kSpecialChars) != std::string::npos;
}

// "@" not first and a "." after it.
bool ValidSignupAddress(const std::string& email) {
  size_t at = email.find('@');
  return at != std::string::npos && at > 0 && email.find('.', at + 1) != std::string::npos;
}

// CLI11 writes the option values into these fields while it parses. For add-account, first and
// last stay empty when the options are not given.
struct SignupArgs {
  std::string email;
  std::string first;
  std::string last;
};

}  // namespace

// Serves both signup and add-account, told apart by existing. Cheap local checks come first, then
// the password, the account list and the network, so a refused name or a full store never reaches
// Register. The account is written to the store only after the service has answered.
int CmdSignup(const SignupArgs& a, bool existing) {
  const std::string& email = a.email;
  const std::string& first = a.first;
  const std::string& last = a.last;
  // Tested before StartFrontEnd, so an overlong field ends as a usage error with no settings or
  // mail root created. size() counts bytes: 17 letters of two UTF-8 bytes each make 34 and are
  // refused.
  if (email.size() > 64 || first.size() > 32 || last.size() > 32) {
    return Fail(kExitUsage, "a field is too long (the address has at most 64 characters, names 32)");
  }
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  if (!ValidSignupAddress(email)) {
    return Fail(kExitFailure, email + " is not an e-mail address; give --email as name@example.com");
  }
  // add-account may leave out both names, but giving one of them makes the other required and puts
  // both through the character check.
  if (!existing || !first.empty() || !last.empty()) {
    if (first.empty() || last.empty()) return Fail(kExitFailure, "a name is missing; give --first and --last");
    if (HasSpecial(first) || HasSpecial(last)) {
      return Fail(kExitFailure, std::string("a name holds one of the characters ") + kSpecialChars +
                                  " (or a blank); give it without them");
    }
  }
  std::string password;
  // An existing password is read once and with no minimum length; only the new password of a
  // signup goes through the repeat and the typed minimum in ReadNewPassword.
  if (existing) {
    if (!ReadPassword("CARGOLANE_PASSWORD", "Password of " + email + ": ", &password)) {
      return Fail(kExitUsage, "no password given; type it at the prompt, set CARGOLANE_PASSWORD or write it on "
                              "standard input");
    }
  } else {
    std::string error;
    const int got = ReadNewPassword("CARGOLANE_PASSWORD", "CARGOLANE_PASSWORD_REPEAT",
                                    "New password for " + email + ": ", &password, &error);
    // ReadNewPassword leaves error empty when it returns kExitUsage, so the text for that case is
    // supplied here; with its other failure the cause is in error.
    if (got == kExitUsage) {
      return Fail(kExitUsage, "no password given; type it at the prompt, set CARGOLANE_PASSWORD or write it on "
                              "standard input");
    }
    if (got != 0) return Fail(got, error);
  }
  // These two checks cover both branches above, since ReadPassword and ReadNewPassword set no
  // upper length and refuse no characters. Exactly 32 bytes still pass.
  if (password.size() > 32) {
    WipeText(password);
    return Fail(kExitFailure, "a password has at most 32 characters; choose a shorter one");
  }
  if (HasSpecial(password)) {
    WipeText(password);
    return Fail(kExitFailure, std::string("a password cannot hold the characters ") + kSpecialChars +
                                  " (or a blank); choose one without them");
  }

  AccountListPtr list = LoadAccountList();
  if (!list) return 1;
  // Checked before the new entry is added: a store with 4 accounts takes a fifth, and one with 5
  // is refused before the service is asked.
  if (list->count >= 5) {
    WipeText(password);
    return Fail(kExitFailure, "this mail store has 5 accounts, the most it keeps; remove one in the desktop client's Accounts dialog first");
  }
  if (HasAccount(list.get(), email.c_str())) {
    Log(40, "RedundantAccount %s\n", email.c_str());
    WipeText(password);
    return Fail(kExitFailure, email + " is already in this mail store's accounts (see the accounts command)");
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
  // An account the service already knows counts as success for signup too, so the local entry can
  // be made after an earlier run that registered but did not get as far as saving.
  if (rc == KT_SVR_RET_OK || rc == KT_SVR_RET_ACCOUNT_EXISTS) {
    // The stored accounts go into the user table first and the new one is added to it after them.
    // The || makes SaveAccounts run only when AddAccount returned 0, so a list that did not take
    // the entry is not written.
    LoadUsers(list.get());
    AddUser(email, email + "/PC", password, uid);
    if (AddAccount(list.get(), (email + "/PC").c_str(), email.c_str(), password.c_str(), uid.c_str()) != 0 ||
        SaveAccounts(list.get()) != 0) {
      WipeText(password);
      return Fail(1, "the account file cannot be written");
    }
    WipeText(password);
    // Comes after the save, because the engine is told that the accounts changed and the file must
    // already hold the new one. The result is ignored: the sign-up is complete whether or not an
    // engine runs.
    WakeEngine("accounts");
    std::printf("Ok, you're ready to make big things happen with Cargolane.\n");
    return 0;
  }
  WipeText(password);
  Log(40, "registration failed [%d]\n", rc);
  // Must come before the KT_SVR_RET_PASSWD_ERR test: a disabled account arrives with the same
  // -1030, and only RefusalCode tells the two apart.
  if (RefusalCode(rc, email) == kAccountDisabled) return Fail(kExitFailure, email + ": " + ServiceFailureText(kAccountDisabled));
  if (rc == KT_SVR_RET_PASSWD_ERR) {
    return Fail(kExitFailure, "the service refuses " + email +
                                  " with this password (-1030): the address has an account with another "
                                  "password, or sign-up is closed; give its password with add-account");
  }
  return Fail(kExitFailure, "sign-up failed: " + ServiceFailureText(rc));
}

int CmdAccounts() {
  // Read-only: a store that does not exist yet has no accounts, and is not created.
  int started = StartReadOnly(false);
  // -1 means that nothing was reported, so the command prints no lines and still succeeds; other
  // nonzero values are exit codes whose cause has already been told.
  if (started == -1) return kExitOk;
  if (started != 0) return started;
  AccountListPtr list = LoadAccountList();
  if (!list) return 1;
  for (int i = 0; i < list->count; ++i) {
    const AccountInfo& a = *list->accounts[i];
    std::printf("%s\t%s\t%s\n", a.email.c_str(), a.account.c_str(), a.uid.c_str());
  }
  return 0;
}

// The service is asked first, and the user table and the account file change only after it
// accepts, so a refusal leaves the stored password as it was.
int CmdPasswd(const std::string& email) {
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  AccountListPtr list = LoadAccountList();
  if (!list) return 1;
  int code = 0;
  AccountInfo* account = ChooseAccount(list.get(), email, &code);
  // code comes from ChooseAccount, which has already reported the cause: 2 when several accounts
  // exist and none was named, 1 when the address is unknown or the list is empty.
  if (!account) return code;
  std::string oldPassword;
  std::string newPassword;
  if (!ReadPassword("CARGOLANE_PASSWORD", "Current password of " + account->email + ": ", &oldPassword)) {
    return Fail(kExitUsage,
                "no password given; type it at the prompt, or set CARGOLANE_PASSWORD and CARGOLANE_NEW_PASSWORD or "
                "write both lines on standard input");
  }
  std::string error;
  const int got = ReadNewPassword("CARGOLANE_NEW_PASSWORD", nullptr, "New password: ", &newPassword, &error);
  if (got != 0) {
    WipeText(oldPassword);
    if (got == kExitUsage) {
      return Fail(kExitUsage, "no new password given; type it at the prompt, set CARGOLANE_NEW_PASSWORD or write "
                              "it on the second line of standard input");
    }
    return Fail(got, error);
  }
  if (newPassword.size() > 32) {
    WipeText(oldPassword);
    WipeText(newPassword);
    return Fail(kExitFailure, "a password has at most 32 characters; choose a shorter one");
  }
  if (int rc = StartNetwork(); rc != 0) return rc;
  int rc = ChangePassword(account->uid, oldPassword, newPassword);
  Log(20, "ChangePassword return %d\n", rc);
  WipeText(oldPassword);
  if (rc != KT_SVR_RET_OK) {
    WipeText(newPassword);
    Log(40, "ChangePassword failed [%d]\n", rc);
    if (RefusalCode(rc, account->uid) == kAccountDisabled) {
      return Fail(kExitFailure, account->email + ": " + ServiceFailureText(kAccountDisabled));
    }
    if (rc == KT_SVR_RET_PASSWD_ERR) return Fail(kExitFailure, "the service refuses the old password (-1030); give the right one");
    return Fail(kExitFailure, "the password was not changed: " + ServiceFailureText(rc));
  }
  Log(20, "ChangePassword successful\n");
  LoadUsers(list.get());
  SetUserPassword(account->uid, newPassword);
  // account points into list, so this assignment is what SaveAccounts writes below.
  // SetUserPassword changes only the user table, which LoadUsers has just filled from the list.
  account->password = newPassword;
  WipeText(newPassword);
  if (SaveAccounts(list.get()) != 0) return Fail(1, "the account file cannot be written");
  WakeEngine("accounts");
  std::printf("Password successfully changed.\n");
  return 0;
}

int CmdQuota() {
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  AccountListPtr list = LoadAccountList();
  if (!list) return 1;
  if (list->count == 0) return Fail(kExitFailure, "no account yet; sign up (signup) or add one (add-account) first");
  if (int rc = StartNetwork(); rc != 0) return rc;
  // The loop runs over gUsers with the count LoadUsers returned, so the list is no longer needed
  // after this.
  const int count = LoadUsers(list.get());
  FreeAccountList(list);
  for (int i = 0; i < count; ++i) {
    std::string uid;
    std::string password;
    GetUserCredentials(gUsers[i].userAcct, &uid, &password);
    // The check's own boxes are its verdict: told here in the one line of a failure, and passed
    // on when it succeeds.
    std::vector<std::string> boxes;
    SetMessageBoxHandler([&boxes](const std::string& text, const std::string&, int flags) {
      boxes.push_back(text);
      return flags == KT_MB_YESNO ? KT_IDYES : KT_IDOK;
    });
    int rc = KeepAlive(&gUsers[i], uid, password);
    // The handler above holds a reference to boxes, which ends with this pass of the loop, so it
    // must be replaced before then. It also lets the kept texts below come out as ordinary lines.
    UseLineBoxes();
    WipeText(password);
    if (rc == KT_SVR_RET_OK) {
      for (const std::string& text : boxes) EngineMessageBox(text, "Cargolane", KT_MB_OK);
    }
    // The first account that fails ends the command; later ones are not checked, and GetQuotaText
    // is reached only when each check succeeded.
    if (rc != KT_SVR_RET_OK) return Fail(kExitFailure, gUsers[i].email + ": " + ServiceFailureText(RefusalCode(rc, uid)));
  }
  std::string text;
  int rc = GetQuotaText(&text);
  if (rc != 0) return Fail(kExitFailure, "the service gave no quota; try again later");
  std::fputs(text.c_str(), stdout);
  return kExitOk;
}

void AddAccountCommands(CLI::App& app) {
  for (bool existing : {false, true}) {
    // CLI11 keeps references to these fields and fills them after this function has returned, so
    // the lambdas hold shared copies of the pointer to keep the object alive.
    auto a = std::make_shared<SignupArgs>();
    CLI::App* sub = existing ? app.add_subcommand("add-account", "add an account that exists already, with its password")
                             : app.add_subcommand("signup", "sign up a new account with the service");
    sub->add_option("--email", a->email, "the account's e-mail address")->required()->type_name("EMAIL");
    sub->add_option("--first", a->first, "first name")->required(!existing)->type_name("NAME");
    sub->add_option("--last", a->last, "last name")->required(!existing)->type_name("NAME");
    sub->footer(
        "The password is read from CARGOLANE_PASSWORD, else from the first line of standard input; an optional\n"
        "second line (or CARGOLANE_PASSWORD_REPEAT) must repeat it. A running engine takes the account at once.");
    // Parsing only records what to run in gRun; the command itself starts later, when the whole
    // command line has been read.
    sub->callback([a, existing] { gRun = [a, existing] { return CmdSignup(*a, existing); }; });
  }
  app.add_subcommand("accounts", "list the accounts: e-mail address, account name, uid")->callback([] {
    gRun = CmdAccounts;
  });
  auto email = std::make_shared<std::string>();
  CLI::App* passwd = app.add_subcommand("passwd", "change an account's password with the service");
  // Not required: an empty value makes ChooseAccount take the only account, or report a usage
  // error when there are several.
  passwd->add_option("--account", *email, "the account (needed when there are several)")->type_name("EMAIL");
  passwd->footer(
      "The old password is read from CARGOLANE_PASSWORD, else the first line of standard input; the new one\n"
      "from CARGOLANE_NEW_PASSWORD, else the next line.");
  passwd->callback([email] { gRun = [email] { return CmdPasswd(*email); }; });
  app.add_subcommand("quota", "ask the service for every account's remaining quota")->callback([] { gRun = CmdQuota; });
}

}  // namespace cli
