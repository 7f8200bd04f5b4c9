// How engine threads reach the user: modal message boxes and opening web addresses.
//
// The front end installs handlers; until it does (and in the command-line client) a box prints
// its caption and text to standard error and answers its default button, and an address is
// printed to standard output. Tests install recording handlers. Each call blocks only the calling
// thread until the handler returns; handlers may be called from any thread at once.
#pragma once

#include <functional>
#include <string>

// Box flags (the buttons shown) and the answers a box returns.
enum : int {
  KT_MB_OK = 0,     // one OK button
  KT_MB_YESNO = 4,  // Yes and No buttons
  KT_MB_DEFBUTTON2 = 0x100,  // added to KT_MB_YESNO: No is the preselected (default) button
};
enum : int {
  KT_IDOK = 1,
  KT_IDYES = 6,
  KT_IDNO = 7,
};

// Shows text with caption and the buttons of flags; returns the button pressed.
using MessageBoxHandler = std::function<int(const std::string& text, const std::string& caption, int flags)>;
// Opens a web address in the user's browser; returns 0 when it was handed over.
using OpenAddressHandler = std::function<int(const std::string& address)>;

// Installs the handlers; an empty function restores the default one.
void SetMessageBoxHandler(MessageBoxHandler handler);
void SetOpenAddressHandler(OpenAddressHandler handler);

// A box with one OK button (flags 0) or the given buttons. Returns 0 once the box is closed.
int EngineMessageBox(const std::string& text, const std::string& caption, int flags);
// The same box; returns the button pressed (KT_IDOK, KT_IDYES, KT_IDNO).
int EngineAskBox(const std::string& text, const std::string& caption, int flags);

// Opens address with the user's default browser. Only "http:" and "https:" addresses (any
// letter case) are handed to the handler; any other is logged and refused with -1.
int EngineOpenAddress(const std::string& address);
