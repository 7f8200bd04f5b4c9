// The account file "ktaccounts.info" and the account list the front end keeps in memory.
//
// File format: a text file in the mail root, one account per line, at most 10 lines used, no
// header. Each line holds four fields separated by one tab (0x09):
//   email \t account \t stored password \t uid \n
// Lines are written with LF; a reader accepts CR LF too. No field holds a tab or a line break
// (the uid is the rest of the line after the third tab). The stored password is the password
// sealed for this user (store/protected_storage.h), as one Base64 line; a field that does not open
// that way is read as the Base64 form of the clear password (the older form) and is written sealed
// at the next save. Saves replace the file atomically (store/atomic_save.h).
//
// Ids: the account at position i of a loaded list has baseId (i + 1) * 100 and its four folders
// baseId + 1 .. baseId + 4; the drafts folder gets (count + 1) * 100. AddAccount gives the new
// account count * 100 (count before it).
//
// Ownership: a list owns its accounts, their folders and the drafts folder; records own their
// strings. Passwords are wiped when their record is released and never reach the log.
// Threads: a list belongs to the thread that loaded it; lists share nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

inline constexpr char kAccountFileName[] = "ktaccounts.info";
constexpr int kMaxAccounts = 10;
constexpr int kAccountFolders = 4;
constexpr size_t kLegacyPasswordCap = 256;  // bytes of a clear password read from the older form

struct FolderInfo {
  std::string displayName;  // shown to the user
  std::string dirName;      // the directory in the account store
  int32_t a = 0;            // for the front end's use
  int32_t b = 0;            // for the front end's use
  uint32_t id = 0;
};

struct AccountInfo {
  AccountInfo() = default;
  AccountInfo(const AccountInfo&) = delete;
  AccountInfo& operator=(const AccountInfo&) = delete;
  ~AccountInfo();

  std::string email;     // the key of the list (byte for byte) and the store directory's name
  std::string account;   // the name the service knows ("<email>/PC" for accounts signed up here)
  std::string password;  // in clear, in memory only
  std::string uid;
  int32_t nFolders = kAccountFolders;
  // "InBox"/"Inbox", "Sent"/"Sent", "Receiving"/"Incoming", "Sending"/"Outgoing"; slot 4 empty.
  std::array<std::unique_ptr<FolderInfo>, 5> folders;
  uint32_t baseId = 0;
  // A stored password field that could not be opened at load (no usable key): kept as it stood
  // and written back unchanged while password still holds what was read for it, so a key that
  // becomes usable again still opens it.
  std::string keptField;
  std::string keptFor;
};

struct AccountList {
  std::string path;  // the account file's full path
  int32_t count = 0;
  std::array<std::unique_ptr<AccountInfo>, kMaxAccounts> accounts;  // slots from count on are empty
  std::unique_ptr<FolderInfo> drafts;  // "Drafts", the mail root's drafts directory
};

using AccountListPtr = std::unique_ptr<AccountList>;
using AccountInfoPtr = std::unique_ptr<AccountInfo>;
using FolderInfoPtr = std::unique_ptr<FolderInfo>;

// Loads root/fileName (creating root and an empty file when missing), makes every listed account's
// store (MakeAccountStore) and the root's "Drafts" directory. Returns null (logged) when root or
// fileName is null or the file cannot be read. Malformed lines (fewer than three tabs) are skipped
// silently, repeated e-mail addresses with "redundant account [%s] in cfg\n", lines after the tenth
// account are ignored.
AccountListPtr LoadAccounts(const char* root, const char* fileName);

// Replaces the file at list->path with the list's accounts. Returns 0; -1 when list or its path is
// missing; -2 (logged) when the file cannot be written or a password cannot be sealed; on -2 the
// old file is unchanged.
int SaveAccounts(const AccountList* list);

// Appends a new account with baseId count * 100. Returns 0; -1 when list is null or full; -2 when
// a record cannot be made: a string is null, or email, account or uid holds a tab or a line
// break, which the file cannot carry (logged). Duplicates are not checked (see HasAccount).
int AddAccount(AccountList* list, const char* account, const char* email, const char* password,
               const char* uid);

// 1 when an account with exactly this e-mail address is in the list, else 0.
int HasAccount(const AccountList* list, const char* email);

// Frees the first account with this e-mail address and closes the gap, keeping the order.
// Returns 0 (also when there is none), -1 when list or email is null.
int RemoveAccount(AccountList* list, const char* email);

// Finds a folder or an account by id; *accountOut and *folderOut start null. The drafts id gives
// the drafts folder and 0. Otherwise the accounts are searched in order: a baseId match ends the
// search with *accountOut set and result 1; a folder match sets both outputs and the search goes
// on (a later match replaces it). The result is then 0.
int FindFolderById(AccountList* list, uint32_t id, AccountInfo** accountOut, FolderInfo** folderOut);

void FreeAccountList(AccountListPtr& list);

// A record with its four folders (ids baseId + 1 .. + 4), or null when account, email or password
// is null (a null uid is taken as empty).
AccountInfoPtr NewAccountInfo(const char* account, const char* email, const char* password, const char* uid,
                              uint32_t baseId);
void FreeAccountInfo(AccountInfoPtr& info);

// A folder record, or null when displayName or dirName is null.
FolderInfoPtr NewFolderInfo(const char* displayName, const char* dirName, int32_t a, int32_t b, uint32_t id);
void FreeFolderInfo(FolderInfoPtr& info);
