// Per-user protection of the stored account passwords.
//
// A password is sealed with AES-256-GCM under a random 32-byte key that lives in a key file of the
// user's configuration directory ($XDG_CONFIG_HOME, else ~/.config, then "Cargolane", a 0700
// directory), outside the mail root: a copied mail store carries no usable password. The stored
// form is Base64 (one line, "=" padding) of
//   byte 0        version, kProtectedVersion
//   bytes 1..12   random nonce
//   then          the ciphertext, as long as the password
//   last 16       the GCM tag (the version byte is authenticated as additional data)
//
// The key file holds exactly 32 bytes. It is made on the first protection only, exclusively
// (a complete file appears at once under its name, an existing one is never replaced) with mode
// 0600. A key file is refused, as ssh refuses its keys, when it is not a regular file, belongs to
// another user, or grants any access to group or others; a refused key is never replaced.
//
// This file is the platform adapter of that facility: it alone calls the POSIX functions for the
// owner and mode checks. Keys and passwords never reach the log.
//
// Threads: any thread; nothing is cached, every call reads the key file.
#pragma once

#include <string>
#include <string_view>

constexpr unsigned char kProtectedVersion = 1;
constexpr size_t kProtectedKeySize = 32;
constexpr size_t kProtectedNonceSize = 12;
constexpr size_t kProtectedTagSize = 16;

// Where the key file is: when not empty, this path (a setting the front end or a test sets before
// the accounts are loaded); else the environment variable CARGOLANE_KEY_FILE when set and not
// empty; else <config dir>/Cargolane/passwords.key.
extern std::string gPasswordKeyFile;
std::string PasswordKeyFilePath();

// Seals clear into *stored (the Base64 text above). Creates the key file when there is none.
// Returns 0; -1 (logged) when no usable key can be had (refused or unreadable key file, cannot be
// created) or the cipher fails.
int ProtectPassword(std::string_view clear, std::string* stored);

// Opens a stored field. Returns 0 with the password in *clear; -1 when the field is not in the
// protected form (not Base64 of a version byte, nonce and tag); -2 when it is, but does not open:
// no usable key (missing key files are not created here) or a wrong key or altered bytes (logged).
int UnprotectPassword(std::string_view stored, std::string* clear);

// Overwrites the bytes of text before it is released.
void WipeText(std::string& text);
