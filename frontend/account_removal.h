// The Accounts dialog's rules: how many accounts may be signed up, the removal of an account
// (asked first, because it deletes the account's store with every message in it) and what closing
// the dialog writes.
//
// Removed accounts reach the account file and the disk only when the dialog closes; the engine
// keeps their slots until the client restarts.
// Threads: the user-interface thread.
#pragma once

#include <string>
#include <vector>

struct AccountList;

constexpr int kMaxSignUpAccounts = 5;

// Sign up: 1 when the list shows fewer than 5 accounts; else "You can't register more accounts!"
// (caption "Sorry") is shown and 0 returned.
int CanSignUp(int shownAccounts);

// Remove: asks "Remove the account <email> and delete all of its messages?" (Yes and No, No
// preselected). Yes: the account leaves the list and its address is remembered in *removed;
// returns 1. Anything else keeps it; returns 0.
int AskRemoveAccount(AccountList* list, const std::string& email, std::vector<std::string>* removed);

// OK or any other close: saves the list (SaveAccounts), then deletes the store of every removed
// address that is not in the list again (RemoveAccountStore). Returns SaveAccounts's result.
int CloseAccounts(AccountList* list, const std::string& root, const std::vector<std::string>& removed);
