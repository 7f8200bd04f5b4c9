/*
 * Checks a sign-up form, registers it with the control server and, on success, makes the new
 * account known to the engine and the account list. SubmitRegistration drives the sequence:
 * validation, building the profile, the exchange, then one message box for the outcome. A rejected
 * form never reaches the server, and a failed exchange leaves engine and list as they were.
 */
#include "frontend/registration.h"

#include <cstdio>

#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "log/log.h"
#include "store/accounts.h"

namespace {

constexpr const char* kValidateCaption = "Validate Registration Information";

// Hands the step number back so that a check can show its text and return in one statement.
int Fail(int step, const char* text, const char* caption = kValidateCaption) {
  EngineMessageBox(text, caption, KT_MB_OK);
  return step;
}

bool HasSpecial(const std::string& text) {
  return text.find_first_of(kRegistrationSpecialCharacters) != std::string::npos;
}

}  // namespace

int ValidateRegistration(const RegistrationFields& fields, const AccountList* list) {
  size_t at = fields.email.find('@');
  if (at == std::string::npos || at == 0 || fields.email.find('.', at + 1) == std::string::npos)
    return Fail(1, "Sorry, but that's not a valid email address. Please re-enter");
  if (fields.firstName.empty() || fields.lastName.empty()) return Fail(2, "Please input your name!");
  if (HasSpecial(fields.firstName) || HasSpecial(fields.lastName))
    return Fail(3, "Sorry, we can't accommodate special characters in your name");
  if (HasSpecial(fields.password)) return Fail(4, "Sorry, we can't accommodate special characters in your password");
  if (fields.password != fields.repeat) return Fail(5, "Sorry, your passwords are not the same. Please re-enter them");
  // Without a list the duplicate check is skipped.
  if (list != nullptr && HasAccount(list, fields.email.c_str())) {
    Log(40, "RedundantAccount %s\n", fields.email.c_str());
    return Fail(6, "Account already in your list!", "Error");
  }
  return 0;
}

UserProfile RegistrationProfile(const RegistrationFields& fields) {
  UserProfile p;
  p.firstName = fields.firstName;
  p.lastName = fields.lastName;
  p.password = fields.password;
  p.email = fields.email;
  p.account = fields.email + "/PC";
  // These fields are assigned empty texts so that they are present in the profile rather than
  // unset.
  p.workPhone = "";
  p.homePhone = "";
  p.cellPhone = "";
  p.gender = fields.female ? "F" : "M";
  p.homeAddr1 = "";
  p.homeAddr2 = "";
  p.city = "";
  p.state = "";
  p.zip = "";
  p.country = "";
  return p;
}

int SubmitRegistration(const RegistrationFields& fields, AccountList* list) {
  // The number of the failed check is dropped here, since its text has already been shown; the
  // caller only learns that the dialog stays open.
  if (ValidateRegistration(fields, list) != 0) return 0;
  const UserProfile profile = RegistrationProfile(fields);
  std::string uid;
  int rc = Register(profile, uid);
  Log(20, "register return %d\n", rc);
  // Both codes lead to the same local steps. The uid passed to Register goes to the engine and the
  // list alike, so the two agree on the account.
  if (rc == 1000 || rc == -1060) {
    AddUser(fields.email, *profile.account, fields.password, uid);
    AddAccount(list, profile.account->c_str(), fields.email.c_str(), fields.password.c_str(), uid.c_str());
    EngineMessageBox("Ok, you're ready to make big things happen with Cargolane.", "Welcome!", KT_MB_OK);
    return 1;
  }
  if (rc == -530) {
    Log(40, "registration failed because of network error\n");
    EngineMessageBox("Sorry, it seems there is a problem with your network. Please retry later.", "Error", KT_MB_OK);
  } else if (rc == -1030) {
    Log(40, "wrong account or password\n");
    EngineMessageBox("We don't recognize that account or password. Please re-enter", "Error", KT_MB_OK);
  } else {
    // Codes without a text of their own are shown as a number; snprintf keeps the text within the
    // buffer.
    char text[96];
    std::snprintf(text, sizeof text, "Registration failed, error code = %d\n", rc);
    Log(40, "%s", text);
    EngineMessageBox(text, "Error", KT_MB_OK);
  }
  return 0;
}
