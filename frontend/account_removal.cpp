/*
 * Applies the account limit and carries out removals in two stages that share the list and the
 * removed vector: a confirmed question fills the vector, and closing the dialog acts on it.
 */
#include "frontend/account_removal.h"

#include "engine/message_box.h"
#include "store/accounts.h"
#include "store/mail_store.h"

int CanSignUp(int shownAccounts) {
  if (shownAccounts < kMaxSignUpAccounts) return 1;
  EngineMessageBox("You can't register more accounts!", "Sorry", KT_MB_OK);
  return 0;
}

int AskRemoveAccount(AccountList* list, const std::string& email, std::vector<std::string>* removed) {
  const std::string text = "Remove the account " + email + " and delete all of its messages?";
  if (EngineAskBox(text, "Cargolane", KT_MB_YESNO | KT_MB_DEFBUTTON2) != KT_IDYES) return 0;
  RemoveAccount(list, email.c_str());
  removed->push_back(email);
  return 1;
}

int CloseAccounts(AccountList* list, const std::string& root, const std::vector<std::string>& removed) {
  int rc = SaveAccounts(list);
  for (const std::string& email : removed) {
    // An address removed and then signed up again before closing is back in the list, so its store
    // has to survive.
    if (HasAccount(list, email.c_str())) continue;
    RemoveAccountStore(root, email);
  }
  return rc;
}
