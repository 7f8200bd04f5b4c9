// The folder map dialogs' rules: titles and help texts of both directions, the map editor's checks
// in order and the change it makes to the engine's list, and the list's removal and close.
//
// The lists are the engine's own (gIncomingFolderMaps, gOutgoingFolderMaps); every change goes
// through the store's functions, which take the folder-map mutex. Threads: the user-interface
// thread; the caller holds no lock.
#pragma once

#include <string>

struct FolderMapList;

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

// OK, or any other close (byButton false: "Closing folder map list dialogue\n" is logged at level
// 20 first): saves the list. Returns SaveFolderMaps's result.
int CloseFolderMapList(FolderMapList* list, bool byButton);
