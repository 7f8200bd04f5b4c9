// The Registration dialog's rules: the order in which a sign-up is checked, the profile it sends
// with Register, and what each outcome does and says.
//
// Texts go through EngineMessageBox; Register blocks the calling thread for one control exchange.
// Threads: the user-interface thread (AddUser may be called from any thread).
#pragma once

#include <string>

#include "control/account_commands.h"

struct AccountList;

// The characters refused in names and passwords (the last one is a blank).
inline constexpr char kRegistrationSpecialCharacters[] = "`!#$%^&*()+~={}|[]:;'<>?,/ ";

struct RegistrationFields {
  std::string email;
  std::string password;
  std::string repeat;
  std::string firstName;
  std::string lastName;
  bool female = false;
};

// The checks before any exchange, in order; the first that fails shows its text and its number is
// returned: 1 address ("@" not first, a "." after it), 2 both names given, 3 no special character
// in the names, 4 none in the password, 5 password and repetition equal, 6 the address not in list
// yet (logged "RedundantAccount %s\n"). 0 when all pass.
int ValidateRegistration(const RegistrationFields& fields, const AccountList* list);

// The profile Register sends: names, password, address, account "<address>/PC", gender "M" or
// "F", every hidden field present and empty.
UserProfile RegistrationProfile(const RegistrationFields& fields);

// OK in the dialog: ValidateRegistration, then Register and its outcome. 1000 and -1060: the
// engine gets the account (AddUser), the list gets it (AddAccount; the file is written when the
// Accounts dialog closes) and "Ok, you're ready to make big things happen with Cargolane." is
// shown (caption "Welcome!"). -530, -1030 and any other code show their texts (caption "Error").
// Returns 1 when the dialog closes with OK, 0 when it stays open.
int SubmitRegistration(const RegistrationFields& fields, AccountList* list);
