// How engine threads reach the user: modal message boxes and opening web addresses.
//
// The front end installs handlers; until it does (and in the command-line client) a box prints
// its caption and text to standard error and answers its default button, and an address is
// printed to standard output. Tests install recording handlers.
//
// A box handler is a blocking call from an engine thread (the engine thread, a worker, a folder
// sync thread) into the front end: it runs on that engine thread, may be called from several of
// them at once, and must not return before the user has answered. The calling thread holds no
// engine lock (gJobMutex, the folder-map mutex: model/engine_lock.h): a scan shows a SendFile
// verdict after it has released gJobMutex, and a box asked for with an engine lock held stops a
// build with the tests or a debug build (CheckNoEngineLock) and is logged otherwise. A handler never
// takes an engine lock and never waits for an engine thread; a desktop client hands the box to
// its user-interface thread and waits for the answer there. Only the calling thread waits: every
// other engine thread goes on, and the job snapshot (engine/job_snapshot.h) still answers.
#pragma once

#include <functional>
#include <string>

// Box flags (the buttons shown) and the answers a box returns.
enum : int {
  KT_MB_OK = 0,     // one OK button
  KT_MB_YESNO = 4,  // Yes and No buttons
  KT_MB_YESNOCANCEL = 3,  // Yes, No and Cancel buttons
  KT_MB_DEFBUTTON2 = 0x100,  // added to KT_MB_YESNO: No is the preselected (default) button
};
enum : int {
  KT_IDOK = 1,
  KT_IDCANCEL = 2,
  KT_IDYES = 6,
  KT_IDNO = 7,
};

// Shows text with caption and the buttons of flags; returns the button pressed.
using MessageBoxHandler = std::function<int(const std::string& text, const std::string& caption, int flags)>;
// Opens a web address in the user's browser; returns 0 when it was handed over.
using OpenAddressHandler = std::function<int(const std::string& address)>;

// Installs the handlers (any thread); an empty function restores the default one.
void SetMessageBoxHandler(MessageBoxHandler handler);
void SetOpenAddressHandler(OpenAddressHandler handler);

// A box with one OK button (flags 0) or the given buttons. Returns 0 once the box is closed.
int EngineMessageBox(const std::string& text, const std::string& caption, int flags);
// The same box; returns the button pressed (KT_IDOK, KT_IDYES, KT_IDNO, KT_IDCANCEL).
int EngineAskBox(const std::string& text, const std::string& caption, int flags);

// Opens address with the user's default browser. Only "http:" and "https:" addresses (any
// letter case) are handed to the handler; any other is logged and refused with -1.
int EngineOpenAddress(const std::string& address);
