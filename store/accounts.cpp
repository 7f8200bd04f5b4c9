/*
 * Loads, edits and saves the list of mail accounts that is stored as a tab-separated text file.
 * LoadAccounts parses the file into records, turning each stored password into clear text, and
 * prepares the directories; AddAccount and RemoveAccount change only the list in memory, so
 * SaveAccounts must follow for a change to last. ReadPasswordField and SaveAccounts work as a
 * pair: a sealed field that cannot be opened now is remembered at load and written back at save.
 * Folder and account ids are set when a record is made and are what FindFolderById searches.
 */
#include "store/accounts.h"

#include <string_view>
#include <vector>

#include "log/log.h"
#include "platform/file_layer.h"
#include "store/atomic_save.h"
#include "store/base64.h"
#include "store/mail_store.h"
#include "store/paths.h"
#include "store/protected_storage.h"

namespace {

struct FolderNames {
  const char* displayName;
  const char* dirName;
};
constexpr FolderNames kFolders[kAccountFolders] = {{"InBox", kFolderInbox},
                                                   {"Sent", kFolderSent},
                                                   {"Receiving", kFolderIncoming},
                                                   {"Sending", kFolderOutgoing}};

// Tabs separate the fields of the account file and line breaks end its records, so either one
// inside a value would shift or split the line when it is read back.
bool HasLineBreakOrTab(std::string_view text) {
  return text.find_first_of("\t\r\n") != std::string_view::npos;
}

// The clear password of a stored field (see the file format in the header).
void ReadPasswordField(const std::string& field, AccountInfo* info) {
  std::string clear;
  int opened = UnprotectPassword(field, &clear);
  if (opened == 0) {
    info->password = std::move(clear);
    return;
  }
  if (Base64DecodeText(field, kLegacyPasswordCap, &clear)) {
    info->password = std::move(clear);
  } else {
    Log(40, "password field of [%s] could not be decoded\n", info->email.c_str());
    info->password = field;
  }
  if (opened == -2) {
    // A sealed field this user's key cannot open now: keep it as it stands for the next save.
    Log(40, "sealed password of [%s] kept until its key can be used\n", info->email.c_str());
    info->keptField = field;
    // Records the fallback reading. SaveAccounts compares it with the current password to tell
    // whether the user has entered a new one since loading.
    info->keptFor = info->password;
  }
}

}  // namespace

// keptFor holds a second copy of the password text, so it is wiped along with password.
AccountInfo::~AccountInfo() {
  WipeText(password);
  WipeText(keptFor);
}

FolderInfoPtr NewFolderInfo(const char* displayName, const char* dirName, int32_t a, int32_t b, uint32_t id) {
  if (!displayName || !dirName) return nullptr;
  auto info = std::make_unique<FolderInfo>();
  info->displayName = displayName;
  info->dirName = dirName;
  info->a = a;
  info->b = b;
  info->id = id;
  return info;
}

void FreeFolderInfo(FolderInfoPtr& info) {
  info.reset();
}

AccountInfoPtr NewAccountInfo(const char* account, const char* email, const char* password, const char* uid,
                              uint32_t baseId) {
  if (!account || !email || !password) return nullptr;
  auto info = std::make_unique<AccountInfo>();
  info->account = account;
  info->email = email;
  info->password = password;
  info->uid = uid ? uid : "";
  info->baseId = baseId;
  info->nFolders = kAccountFolders;
  for (int i = 0; i < kAccountFolders; ++i) {
    // Ids follow the order of kFolders: a baseId of 200 gives 201 to 204. The fifth slot of
    // folders stays null, so code that walks the whole array has to test each pointer.
    info->folders[i] = NewFolderInfo(kFolders[i].displayName, kFolders[i].dirName, 0, 0, baseId + 1 + i);
  }
  return info;
}

void FreeAccountInfo(AccountInfoPtr& info) {
  info.reset();
}

void FreeAccountList(AccountListPtr& list) {
  list.reset();
}

AccountListPtr LoadAccounts(const char* root, const char* fileName) {
  if (!root) {
    Log(40, "ktClientRootDir is null\n");
    return nullptr;
  }
  if (!fileName) {
    Log(40, "accountInfoFileName is null\n");
    return nullptr;
  }
  KTStatInfo info;
  // The root has to exist before the account file can be created in it, so a first start makes the
  // directory here.
  if (KTStat(root, &info) != 0) KTMkDirPrivate(root);
  std::string path;
  if (JoinPath(root, fileName, path) != 0) {
    Log(40, "can't read from accountInfoFileName file\n");
    return nullptr;
  }
  if (KTStat(path, &info) != 0) {
    // Append mode creates a missing file but does not truncate one that has appeared since the
    // check. A failure is only logged here; the read below then decides whether loading fails.
    KTFile created(KTFopen(path, "a"));
    if (!created) Log(40, "can't write accountInfoFileName file\n");
  }
  std::string text;
  if (ReadWholeFile(path, &text) != 0) {
    Log(40, "can't read from accountInfoFileName file\n");
    return nullptr;
  }
  auto list = std::make_unique<AccountList>();
  list->path = path;
  for (const std::string& line : SplitTextLines(text)) {
    if (list->count >= kMaxAccounts) break;
    size_t tab1 = line.find('\t');
    if (tab1 == std::string::npos) continue;
    size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    size_t tab3 = line.find('\t', tab2 + 1);
    if (tab3 == std::string::npos) continue;
    std::string email = line.substr(0, tab1);
    std::string account = line.substr(tab1 + 1, tab2 - tab1 - 1);
    std::string field = line.substr(tab2 + 1, tab3 - tab2 - 1);
    std::string uid = line.substr(tab3 + 1);
    // The first line for an address wins. Checking before the record is made means that a repeated
    // line uses up neither a slot nor an id.
    if (HasAccount(list.get(), email.c_str())) {
      Log(40, "redundant account [%s] in cfg\n", email.c_str());
      continue;
    }
    // The id comes from the number of accounts accepted so far, not from the line number, so
    // skipped lines leave no gaps: the third accepted account gets 300.
    uint32_t baseId = static_cast<uint32_t>(list->count + 1) * 100;
    // The record starts with an empty password, which ReadPasswordField then fills, as it needs
    // the e-mail address for its log lines.
    AccountInfoPtr record = NewAccountInfo(account.c_str(), email.c_str(), "", uid.c_str(), baseId);
    ReadPasswordField(field, record.get());
    WipeText(field);
    list->accounts[list->count++] = std::move(record);
  }
  WipeText(text);
  for (int i = 0; i < list->count; ++i) MakeAccountStore(root, list->accounts[i]->email);
  std::string drafts;
  if (MakeFolderPath(root, "", kFolderDrafts, drafts) == 0 && KTStat(drafts, &info) != 0) {
    KTMkDir(drafts, 0755);
  }
  // The drafts folder takes the next hundred after the last account, so with three accounts loaded
  // its id is 400.
  list->drafts = NewFolderInfo("Drafts", kFolderDrafts, 0, 0, static_cast<uint32_t>(list->count + 1) * 100);
  return list;
}

int SaveAccounts(const AccountList* list) {
  if (!list || list->path.empty()) return -1;
  std::string text;
  for (int i = 0; i < list->count && i < kMaxAccounts; ++i) {
    const AccountInfo* info = list->accounts[i].get();
    if (!info) continue;
    std::string stored;
    // While the password is still the one read at load, the original sealed field is written back.
    // Sealing the fallback reading instead would lose the real password for good. Once the user
    // sets a different password, the comparison fails and the new one is sealed.
    if (!info->keptField.empty() && info->password == info->keptFor) {
      stored = info->keptField;
    } else if (ProtectPassword(info->password, &stored) != 0) {
      Log(40, "can't seal the password of [%s], [%s] not saved\n", info->email.c_str(), list->path.c_str());
      // Returns before AtomicSave is called, so one password that cannot be sealed leaves the
      // whole file as it was.
      return -2;
    }
    text += info->email + '\t' + info->account + '\t' + stored + '\t' + info->uid + '\n';
  }
  if (AtomicSave(list->path, text) != 0) return -2;
  return 0;
}

int AddAccount(AccountList* list, const char* account, const char* email, const char* password,
               const char* uid) {
  if (!list || list->count >= kMaxAccounts) return -1;
  if (!account || !email || !password) return -2;
  if (!uid) uid = "";
  // The password is not checked, because it is stored in sealed form as a single Base64 line and
  // its own characters never reach the file.
  if (HasLineBreakOrTab(email) || HasLineBreakOrTab(account) || HasLineBreakOrTab(uid)) {
    Log(40, "account [%s] not added: a tab or line break in its fields\n", email);
    return -2;
  }
  AccountInfoPtr info =
      NewAccountInfo(account, email, password, uid, static_cast<uint32_t>(list->count) * 100);
  if (!info) return -2;
  list->accounts[list->count++] = std::move(info);
  return 0;
}

// Compares byte for byte, so addresses that differ only in letter case count as two accounts.
int HasAccount(const AccountList* list, const char* email) {
  if (!list || !email) return 0;
  for (int i = 0; i < list->count; ++i) {
    if (list->accounts[i] && list->accounts[i]->email == email) return 1;
  }
  return 0;
}

// Changes the list alone; the account's store directory stays on disk. The remaining accounts keep
// their ids, so an id no longer tells an account's position. Pointers to the removed record or its
// folders, such as those from FindFolderById, are dangling afterwards.
int RemoveAccount(AccountList* list, const char* email) {
  if (!list || !email) return -1;
  for (int i = 0; i < list->count; ++i) {
    if (!list->accounts[i] || list->accounts[i]->email != email) continue;
    list->accounts[i].reset();
    // Moving a unique_ptr leaves its source null, so the last used slot ends up empty. Removing
    // slot 0 of three moves 1 to 0 and 2 to 1, and slot 2 is null when count drops to 2.
    for (int j = i; j + 1 < list->count; ++j) list->accounts[j] = std::move(list->accounts[j + 1]);
    --list->count;
    return 0;
  }
  return 0;
}

// The outputs are borrowed pointers that the list still owns. The result is 0 for a folder, for
// the drafts and for no match alike, so callers must look at the pointers to tell these apart.
// With an account whose baseId is 200, id 203 gives that account and its third folder,
// "Receiving".
int FindFolderById(AccountList* list, uint32_t id, AccountInfo** accountOut, FolderInfo** folderOut) {
  if (accountOut) *accountOut = nullptr;
  if (folderOut) *folderOut = nullptr;
  // Both outputs are required: if one is null, the other has already been cleared and no search is
  // made.
  if (!list || !accountOut || !folderOut) return 0;
  if (list->drafts && list->drafts->id == id) {
    *folderOut = list->drafts.get();
    return 0;
  }
  for (int i = 0; i < list->count; ++i) {
    AccountInfo* info = list->accounts[i].get();
    if (!info) continue;
    if (info->baseId == id) {
      *accountOut = info;
      return 1;
    }
    for (int f = 0; f < info->nFolders && f < static_cast<int>(info->folders.size()); ++f) {
      if (info->folders[f] && info->folders[f]->id == id) {
        *accountOut = info;
        *folderOut = info->folders[f].get();
      }
    }
  }
  return 0;
}
