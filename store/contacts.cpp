/*
 * Keeps the address book as a list in memory that is loaded, changed and written back whole.
 * RemoveContact and AddContactsFromMessage each run that full cycle, while AddContact changes only
 * the list and needs a SaveContacts to last. Slots 0 to count - 1 hold the contacts, and adding
 * and removing keep them without gaps. Order matters only in the file, because lookups scan the
 * list from the start.
 */
#include "store/contacts.h"

#include <algorithm>
#include <string_view>

#include "log/log.h"
#include "model/job.h"
#include "platform/file_layer.h"
#include "store/atomic_save.h"
#include "store/paths.h"

namespace {

bool FitsField(std::string_view text) {
  // Tab and line breaks separate fields and records in the file, and a line with an empty field is
  // skipped on load, so such values would not survive a save.
  return !text.empty() && text.find_first_of("\t\r\n") == std::string_view::npos;
}

// The e-mail address in an account name made at sign-up ("<address>/PC"): the name cut at its
// last "/" (the whole name when it has none).
std::string EmailOfAccount(const std::string& account) {
  size_t slash = account.rfind('/');
  return slash == std::string::npos ? account : account.substr(0, slash);
}

}  // namespace

ContactInfoPtr NewContactInfo(const char* account, const char* email) {
  if (!account || !email) return nullptr;
  auto info = std::make_unique<ContactInfo>();
  info->account = account;
  info->email = email;
  return info;
}

void FreeContactInfo(ContactInfoPtr& info) {
  info.reset();
}

void FreeContactList(ContactListPtr& list) {
  list.reset();
}

ContactListPtr LoadContacts(const char* root, const char* fileName) {
  if (!root) {
    Log(40, "ktClientRootDir is null\n");
    return nullptr;
  }
  if (!fileName) {
    Log(40, "contactInfoFileName is null\n");
    return nullptr;
  }
  std::string path;
  if (JoinPath(root, fileName, path) != 0) {
    Log(40, "can't read from contactInfoFileName file\n");
    return nullptr;
  }
  KTStatInfo info;
  if (KTStat(path, &info) != 0) {
    // Append mode creates the file without emptying it if another process made it first. A failure
    // is only logged here, as the read below decides the result.
    KTFile created(KTFopen(path, "a"));
    if (!created) Log(40, "can't write contactInfoFileName file\n");
  }
  std::string text;
  if (ReadWholeFile(path, &text) != 0) {
    Log(40, "can't read from contactInfoFileName file\n");
    return nullptr;
  }
  auto list = std::make_unique<ContactList>();
  list->path = path;
  for (const std::string& line : SplitTextLines(text)) {
    if (list->count >= kMaxContacts) break;
    size_t tab = line.find('\t');
    // The first tab splits the line. A tab at 0 means no address, and one in the last position,
    // such as index 3 of 4 characters, means no account.
    if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) continue;
    std::string email = line.substr(0, tab);
    std::string account = line.substr(tab + 1);
    if (HasContact(list.get(), account.c_str())) {
      Log(40, "redundant contact [%s] in cfg\n", account.c_str());
      continue;
    }
    list->contacts[list->count++] = NewContactInfo(account.c_str(), email.c_str());
  }
  return list;
}

int SaveContacts(ContactList* list) {
  if (!list || list->path.empty()) return -1;
  Log(30, "to save %d contacts\n", list->count);
  auto end = list->contacts.begin() + std::clamp(list->count, 0, kMaxContacts);
  // This reorders the caller's list too, so indexes taken before a save no longer fit. Two empty
  // slots compare as equal, as std::sort requires.
  std::sort(list->contacts.begin(), end, [](const ContactInfoPtr& x, const ContactInfoPtr& y) {
    if (!x || !y) return static_cast<bool>(x) && !y;  // empty slots last
    return x->account < y->account;
  });
  std::string text;
  for (auto it = list->contacts.begin(); it != end; ++it) {
    if (*it) text += (*it)->email + '\t' + (*it)->account + '\n';
  }
  if (AtomicSave(list->path, text) != 0) return -2;
  return 0;
}

int AddContact(ContactList* list, const char* account, const char* email) {
  if (!list || list->count >= kMaxContacts) return -1;
  // Null must be ruled out before FitsField, which builds a string_view from the pointer.
  if (!account || !email) return -2;
  if (!FitsField(account) || !FitsField(email)) {
    Log(40, "contact [%s] not added: an empty field, a tab or a line break\n", account);
    return -2;
  }
  ContactInfoPtr info = NewContactInfo(account, email);
  if (!info) return -2;
  list->contacts[list->count++] = std::move(info);
  return 0;
}

int HasContact(const ContactList* list, const char* account) {
  if (!list || !account) return 0;
  for (int i = 0; i < list->count; ++i) {
    if (list->contacts[i] && list->contacts[i]->account == account) return 1;
  }
  return 0;
}

int RemoveContact(const char* root, const char* fileName, const char* email) {
  ContactListPtr list = LoadContacts(root, fileName);
  if (!list) {
    Log(40, "failed to load contacts\n");
    return -1;
  }
  if (!email) return 0;
  for (int i = 0; i < list->count; ++i) {
    if (!list->contacts[i] || list->contacts[i]->email != email) continue;
    int last = list->count - 1;
    // The last contact fills the gap: with count 5 and i 1, slot 4 moves to slot 1 and count
    // becomes 4. SaveContacts sorts again, so the lost order does not matter.
    if (i != last) list->contacts[i] = std::move(list->contacts[last]);
    list->contacts[last].reset();
    --list->count;
    return SaveContacts(list.get());
  }
  return 0;
}

int AddContactsFromMessage(const char* root, const char* fileName, Job* job) {
  ContactListPtr list = LoadContacts(root, fileName);
  if (!list) {
    Log(40, "failed to load contacts\n");
    return -1;
  }
  if (!job) return 0;
  int added = 0;
  if (!HasContact(list.get(), job->senderAcct.c_str()) &&
      AddContact(list.get(), job->senderAcct.c_str(), job->senderEmail.c_str()) == 0) {
    ++added;
  }
  int receivers = std::clamp(job->nReceivers, 0, kMaxReceivers);
  for (int i = 0; i < receivers; ++i) {
    const std::string& account = job->receiverAcct[i];
    // The list grows as receivers are added, so an account repeated in the job is caught here the
    // second time. A receiver already known is passed over before the address is filled in.
    if (HasContact(list.get(), account.c_str())) continue;
    if (job->receiverEmail[i].empty()) job->receiverEmail[i] = EmailOfAccount(account);
    if (AddContact(list.get(), account.c_str(), job->receiverEmail[i].c_str()) == 0) ++added;
  }
  if (added == 0) return 0;
  return SaveContacts(list.get());
}
