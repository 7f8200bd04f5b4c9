// The folder map dialogs' rules: titles and help texts of both directions, the map editor's checks
// in order and the change it makes to the engine's list, and the list's removal and close.
//
// The dialog edits a copy of the engine's list (FolderMapsForEdit) and saves it with one call
// (CloseFolderMapList), which applies the edit to the maps as they are by then (the command line
// may have changed them meanwhile) and hands the result to the engine. Nothing here keeps a
// pointer into the engine's lists. Threads: the user-interface thread; the caller holds no lock,
// and none is held while a box is shown.
#pragma once

#include <string>

#include "store/folder_maps.h"

enum : int { kMapIncoming = 1, kMapOutgoing = 2 };

std::string FolderMapListTitle(int direction);   // "Map Incoming Folders" / "Map Outgoing Folders"
std::string MapEditorTitle(int direction);       // "Map Incoming Folder" / "Map Outgoing Folder"
std::string FolderMapAccountsColumn(int direction);  // "From Address" / "To Address"
std::string FolderMapHelpText(int direction);

// Whether accounts (addresses separated by commas, blanks around each ignored) names address as a
// whole, ASCII case ignored.
bool AccountsNameAddress(const std::string& accounts, const std::string& address);

// OK in the map editor. The checks, in order, each with caption "Validate Mapping" (the dialog
// stays open): accounts given; folder given; the folder can be examined and is a directory; the
// engine holds a signed-in account; for outgoing maps the engine's first account is not among the
// accounts; for a non-empty outgoing folder the question about removal after delivery is answered
// Yes. Then, when editing (old given), the old map is removed and the new one added; when the
// add fails ("Failed to add new item!") the old map is put back. Returns 1 when the editor closes
// with OK, 0 when it stays open.
int ApplyMapEdit(FolderMapList* list, int direction, const std::string& folder, const std::string& accounts,
                 const std::string* oldFolder, const std::string* oldAccounts);

// Remove in the list: with no row chosen (folder empty) "Please select an item first!" (caption
// "Information") is shown and 0 returned; else the map leaves the list and 1 is returned.
int RemoveMapRow(FolderMapList* list, const std::string& folder, const std::string& accounts);

// The list of direction for the dialog to edit: a copy of the engine's (read from the mail root
// first when the engine has none yet). Never null; an empty list when there is no mail root.
FolderMapListPtr FolderMapsForEdit(int direction);

// OK, or any other close (byButton false: "Closing folder map list dialogue\n" is logged at level
// 20 first): saves edited, the dialog's copy of base, with MergeFolderMapEdits. A map left out
// because the maps changed meanwhile is named in a box (caption "Folder Maps"). Returns
// MergeFolderMapEdits's result.
int CloseFolderMapList(int direction, const FolderMapList& base, const FolderMapList& edited, bool byButton);
