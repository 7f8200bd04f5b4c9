/*
 * Carries out the folder map dialogs' decisions on lists of maps and shows the boxes that explain
 * a refusal. A dialog gets its list from FolderMapsForEdit, changes it through ApplyMapEdit and
 * RemoveMapRow, and gives it to CloseFolderMapList together with the base it started from. Until
 * that last call the edits touch only the list passed in. The editing functions answer 1 for a
 * change to the list and 0 for none, so the caller knows whether to stay open.
 */
#include "frontend/folder_map_edit.h"

#include <cstdio>
#include <vector>

#include "engine/message_box.h"
#include "log/log.h"
#include "model/globals.h"
#include "platform/file_layer.h"
#include "store/folder_maps.h"
#include "store/mail_store.h"
#include "store/text_utils.h"

namespace {

constexpr const char* kCaption = "Validate Mapping";

// Returns ApplyMapEdit's "stays open" result, so that a failed check can show its text and leave
// in one statement.
int Stay(const std::string& text) {
  EngineMessageBox(text, kCaption, KT_MB_OK);
  return 0;
}

}  // namespace

// Here and in the functions below, a direction other than kMapIncoming gets the outgoing wording.
std::string FolderMapListTitle(int direction) {
  return direction == kMapIncoming ? "Map Incoming Folders" : "Map Outgoing Folders";
}

std::string MapEditorTitle(int direction) {
  return direction == kMapIncoming ? "Map Incoming Folder" : "Map Outgoing Folder";
}

std::string FolderMapAccountsColumn(int direction) {
  return direction == kMapIncoming ? "From Address" : "To Address";
}

std::string FolderMapHelpText(int direction) {
  if (direction == kMapIncoming) {
    return "You can map an \"incoming\" folder to one or more Cargolane accounts so that file attachments from "
           "the Cargolane accounts can be automatically extracted and saved in the folder you specify here.";
  }
  return "You can map an \"outgoing\" folder to up to 10 Cargolane accounts so that files or folders you drop "
         "into that folder will be automatically sent to the Cargolane accounts you specify here.\n\nPlease "
         "note that it might take up to 30 seconds for the software to detect the new dropped files. Files "
         "will be sent from your first Cargolane account, and will be removed from the outgoing folder after "
         "delivery.";
}

// Compares whole pieces between commas, so a part of a longer address does not count. For "ann,
// Bob" and address "bob" the first comma is at 3, the second piece is " Bob", and it matches once
// trimmed; "bo" would not.
bool AccountsNameAddress(const std::string& accounts, const std::string& address) {
  // Without this, an empty address would match an empty piece, as in "ann,,bob" or an empty
  // accounts text.
  if (address.empty()) return false;
  size_t start = 0;
  while (start <= accounts.size()) {
    size_t end = accounts.find(',', start);
    // The last piece has no comma and runs to the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = accounts.size();
    if (EqualsNoCase(TrimBlanks(std::string_view(accounts).substr(start, end - start)), address)) return true;
    start = end + 1;
  }
  return false;
}

int ApplyMapEdit(FolderMapList* list, int direction, const std::string& folder, const std::string& accounts,
                 const std::string* oldFolder, const std::string* oldAccounts) {
  if (accounts.empty()) return Stay("Please input account information!");
  if (folder.empty()) return Stay("Please input path information!");
  KTStatInfo st;
  if (KTStat(folder, &st) != 0) return Stay("This path is invalid!");
  if (!st.isDir) return Stay("This path is not a directory!");
  // The outgoing check below reads gUsers[0], which needs at least one account.
  if (gUserCount.load() <= 0) return Stay("Sorry, you need to set up a Cargolane account first!");
  if (direction == kMapOutgoing) {
    // Files of an outgoing map are sent from the first account, so it may not also be one of the
    // map's receivers.
    const std::string first = gUsers[0].email;
    if (AccountsNameAddress(accounts, first)) {
      char text[400];
      std::snprintf(text, sizeof text, "%s can not appear in an outgoing map, please try again.", first.c_str());
      return Stay(text);
    }
    if (CountDirEntries(folder) > 0) {
      int answer = EngineAskBox(
          "There are files in the directory. In this version files will be removed after delivering. Do you "
          "want to continue?",
          kCaption, KT_MB_YESNO);
      if (answer != KT_IDYES) return 0;
    }
  }
  const bool editing = oldFolder != nullptr && oldAccounts != nullptr;
  // Up to here the list is unchanged, so a failed check needs no undoing. The old map goes first
  // so that it does not stand beside its replacement during the add, for instance when only the
  // accounts were edited and the folder is the same.
  if (editing) RemoveFolderMap(list, oldAccounts->c_str(), oldFolder->c_str());
  if (AddFolderMap(list, accounts.c_str(), folder.c_str()) != 0) {
    if (editing) AddFolderMap(list, oldAccounts->c_str(), oldFolder->c_str());
    EngineMessageBox("Failed to add new item!", kCaption, KT_MB_OK);
    return 0;
  }
  return 1;
}

int RemoveMapRow(FolderMapList* list, const std::string& folder, const std::string& accounts) {
  if (folder.empty()) {
    EngineMessageBox("Please select an item first!", "Information", KT_MB_OK);
    return 0;
  }
  RemoveFolderMap(list, accounts.c_str(), folder.c_str());
  return 1;
}

FolderMapListPtr FolderMapsForEdit(int direction) {
  const bool outgoing = direction == kMapOutgoing;
  FolderMapListPtr copy = CopyEngineFolderMaps(outgoing);
  // A null copy means the engine has no list yet. The reload is tried only with a mail root set,
  // and the second copy may still be null, which the empty list below covers.
  if (!copy && !KTRootDir.empty()) {
    ReloadFolderMaps();
    copy = CopyEngineFolderMaps(outgoing);
  }
  return copy ? std::move(copy) : std::make_unique<FolderMapList>();
}

int CloseFolderMapList(int direction, const FolderMapList& base, const FolderMapList& edited, bool byButton) {
  if (!byButton) Log(20, "Closing folder map list dialogue\n");
  std::vector<std::string> refused;
  // The merge gets both base and edited, since only their difference shows what the dialog
  // changed. Refused folders are reported afterwards and leave rc as it is.
  const int rc = MergeFolderMapEdits(direction == kMapOutgoing, base, edited, &refused);
  if (!refused.empty()) {
    std::string text = "The folder maps were changed elsewhere meanwhile; these folders were not mapped:";
    for (const std::string& folder : refused) text += "\n" + folder;
    EngineMessageBox(text, "Folder Maps", KT_MB_OK);
  }
  return rc;
}
