#include "frontend/password_change.h"

#include "control/account_commands.h"
#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "log/log.h"
#include "store/accounts.h"

namespace {
constexpr const char* kValidateCaption = "Validate Registration Information";

// Besides the bounds this refuses an empty entry, so callers may dereference the account
// afterwards.
bool InRange(const AccountList* list, int index) {
  return list != nullptr && index >= 0 && index < list->count && list->accounts[index];
}
}  // namespace

int CanChangePassword(const AccountList* list) {
  if (list == nullptr || list->count <= 0) {
    EngineMessageBox("Please register your account first.", "Cargolane", KT_MB_OK);
    return 0;
  }
  return 1;
}

int ValidatePasswordChange(const AccountList* list, int index, const std::string& oldPassword,
                           const std::string& newPassword, const std::string& repeat) {
  // Empty fields are tested before the comparison, because two empty new passwords would count as
  // equal.
  if (oldPassword.empty() || newPassword.empty() || repeat.empty()) {
    EngineMessageBox("Sorry, empty password is not allowed. Please re-enter it", kValidateCaption, KT_MB_OK);
    return 1;
  }
  if (newPassword != repeat) {
    EngineMessageBox("Sorry, your new passwords are not the same. Please re-enter them", kValidateCaption,
                     KT_MB_OK);
    return 1;
  }
  if (!InRange(list, index)) {
    EngineMessageBox("No account was chosen.", "Cargolane", KT_MB_OK);
    return 2;
  }
  return 0;
}

int ApplyPasswordChange(AccountList* list, int index, const std::string& oldPassword,
                        const std::string& newPassword) {
  if (!InRange(list, index)) return -1;
  AccountInfo& account = *list->accounts[index];
  int rc = ChangePassword(account.uid, oldPassword, newPassword);
  Log(20, "ChangePassword return %d\n", rc);
  // Returning here, before any local copy is touched, keeps the engine and the account file on the
  // old password.
  if (rc != 1000) {
    EngineMessageBox("Your password is wrong.", "Cargolane", KT_MB_OK);
    Log(20, "Your password is wrong\n");
    return rc;
  }
  EngineMessageBox("Password successfully changed.", "Cargolane", KT_MB_OK);
  Log(20, "ChangePassword successful\n");
  SetUserPassword(account.uid, newPassword);
  // The list entry must hold the new password before SaveAccounts is handed the list.
  account.password = newPassword;
  SaveAccounts(list);
  return rc;
}

bool PasswordDialogCloses(int rc) { return rc == 1000; }
