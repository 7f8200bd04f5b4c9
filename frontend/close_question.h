// Closing a message sheet: a sheet that is packing is told to stop, an editable one asks whether
// its changes are kept as a draft.
//
// Threads: the user-interface thread; the question goes through EngineAskBox.
#pragma once

#include <string>

struct DraftFields;
struct MessageSheet;

enum : int {
  kCloseNothing = 0,        // not editable, or the user answered No
  kCloseCancelledPack = 1,  // the sheet was sending: its cancel word is now -1, nothing asked
  kCloseSaved = 2,          // Yes: the draft was saved into "Drafts"
  kCloseKeepOpen = 3,       // Cancel: nothing saved, and the sheet stays open
};

// While the sheet sends: sets its cancel word to -1 and asks nothing. Otherwise, when it is
// editable: asks "Do you want to save the changes to your Cargolane?" (caption "Save Changes",
// Yes, No and Cancel); Yes saves the draft from fields, Cancel keeps the sheet open. Returns one of the values above, or SaveDraft's
// negative code when the save failed.
int CloseSheet(MessageSheet* sheet, const std::string& root, const DraftFields& fields);
