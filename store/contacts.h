// The contact file "ktcontacts.info": the address book of the people messages were sent to.
//
// File format: a text file in the mail root, one contact per line, at most 2000 lines used, no
// header:
//   email \t account \n
// written with LF, read with LF or CR LF, sorted by account in ascending byte order. The account
// is the key (byte for byte); no field is empty or holds a tab or a line break. Every operation
// loads the file, works on the list and replaces the whole file atomically (store/atomic_save.h).
//
// Ownership: a list owns its records and a record its strings. Threads: a list belongs to the
// thread that loaded it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

struct Job;

inline constexpr char kContactFileName[] = "ktcontacts.info";
constexpr int kMaxContacts = 2000;

struct ContactInfo {
  std::string email;    // shown to the user
  std::string account;  // the key of the list
};

struct ContactList {
  std::string path;  // the contact file's full path
  int32_t count = 0;
  std::array<std::unique_ptr<ContactInfo>, kMaxContacts> contacts;  // slots from count on are empty
};

using ContactListPtr = std::unique_ptr<ContactList>;
using ContactInfoPtr = std::unique_ptr<ContactInfo>;

// Loads root/fileName, creating an empty file when there is none. Returns null (logged) when root
// or fileName is null or the file cannot be read. Lines without a tab or with an empty field are
// skipped silently; a repeated account with "redundant contact [%s] in cfg\n".
ContactListPtr LoadContacts(const char* root, const char* fileName);

// Sorts the list by account and replaces the file. Returns 0; -1 when list or its path is missing;
// -2 (logged) when the file cannot be written (the old file is then unchanged). Logs at level 30
// "to save %d contacts\n".
int SaveContacts(ContactList* list);

// Appends a contact. Returns 0; -1 when list is null or full; -2 when a string is null or empty or
// holds a tab or a line break (the file cannot carry it). Duplicates are not checked.
int AddContact(ContactList* list, const char* account, const char* email);

// 1 when a contact with this account is in the list, else 0.
int HasContact(const ContactList* list, const char* account);

// Loads the file, removes the first contact with this e-mail address, saves and returns the save's
// result; 0 without a save when none matches; -1 when the file cannot be loaded ("failed to load
// contacts\n").
int RemoveContact(const char* root, const char* fileName, const char* email);

// Loads the file and adds the job's sender and receivers whose accounts are not in it yet; a
// receiver without an e-mail address gets its account name cut at the last "/", and that value is
// also filled into the job's receiverEmail. Saves only when something was added. Returns 0 (or the
// save's failure), -1 when the file cannot be loaded ("failed to load contacts\n").
int AddContactsFromMessage(const char* root, const char* fileName, Job* job);

void FreeContactList(ContactListPtr& list);
// A record, or null when either string is null.
ContactInfoPtr NewContactInfo(const char* account, const char* email);
void FreeContactInfo(ContactInfoPtr& info);
