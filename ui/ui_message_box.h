// The engine's message boxes and web addresses as the desktop client shows them: a top-most
// QMessageBox on the user-interface thread. A call from any other thread waits (blocking queued
// call into the user-interface thread) while the windows go on running; a call from the
// user-interface thread shows the box at once.
#pragma once

#include <string>

// Installs the handlers of engine/message_box.h. Call once, on the user-interface thread, after
// the QApplication exists.
void InstallUiMessageBoxes();

// The application is quitting (its event loops have ended and do not run again): from now on a
// box is not shown but answered at once with its default (OK; No for a question) and logged, so
// that a worker the user-interface thread waits for is never left waiting on a box. Any thread.
void AnswerUiBoxesByDefault();

// The box itself (user-interface thread): flags KT_MB_OK or KT_MB_YESNO (No preselected with
// KT_MB_DEFBUTTON2);
// returns KT_IDOK, KT_IDYES or KT_IDNO.
int ShowUiBox(const std::string& text, const std::string& caption, int flags);
