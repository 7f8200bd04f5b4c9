// The Change Password command's rules: the dialog's checks and the change with the control server.
//
// A new password reaches the account file and the engine only after the server accepted it.
// Threads: the user-interface thread; ChangePassword blocks it for one control exchange.
#pragma once

#include <string>

struct AccountList;

// Before the dialog: with no accounts "Please register your account first." is shown and 0
// returned; else 1.
int CanChangePassword(const AccountList* list);

// OK in the dialog: any empty field: "Sorry, empty password is not allowed. Please re-enter it";
// new and repetition differ: "Sorry, your new passwords are not the same. Please re-enter them"
// (caption "Validate Registration Information"); no account chosen (index out of range): "No
// account was chosen.". Returns 0 when the dialog may close, else 1 (it stays; for no account it
// closes without sending: 2).
int ValidatePasswordChange(const AccountList* list, int index, const std::string& oldPassword,
                           const std::string& newPassword, const std::string& repeat);

// ChangePassword for the account at index. 1000: "Password successfully changed.", the engine's
// slot and the account file get the new password. Anything else: "Your password is wrong." and
// nothing changes. Returns ChangePassword's result (-1 for an index out of range).
int ApplyPasswordChange(AccountList* list, int index, const std::string& oldPassword,
                        const std::string& newPassword);

// Whether the dialog closes after ApplyPasswordChange returned rc: only once the password was
// changed (1000). A refusal keeps it open with the three fields as typed, to correct one of them.
bool PasswordDialogCloses(int rc);
