// Folder maps: local folders tied to lists of e-mail addresses, and their two files
// "incomingFolders.map" (senders whose attachments are extracted into the folder) and
// "outgoingFolders.map" (receivers of whatever is dropped into the folder).
//
// File format: a text file in the mail root, one map per line, at most 40 lines used, no header:
//   folder ==> accounts \n
// (folder, one space, "==>", one space, accounts), written with LF, read with LF or CR LF, sorted
// by folder in ascending byte order. accounts are addresses joined by commas. No two lines share
// the accounts or the folder; neither part is empty or holds a line break, and a folder never
// holds "==>". Saves replace the file atomically (store/atomic_save.h).
//
// The engine keeps one list per direction (gIncomingFolderMaps, gOutgoingFolderMaps); a reload
// (the "maps" wake) or a dialog's save replaces a list, so nothing outside this file keeps a
// pointer into one. gFolderMapMutex (model/globals.h) guards both and is held only for a few
// list operations, never across packing, unpacking, network I/O or a message box: the folder
// sync threads and the folder map dialog work on copies (CopyEngineFolderMaps), the syncs write
// back a map's last scan (NoteFolderMapScanned), the dialog saves its edit in one call
// (MergeFolderMapEdits). The functions here that take the mutex say so; their callers must not
// hold it. Lock order: gJobMutex may be held while taking it, never the other way
// round.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct Job;

inline constexpr char kIncomingMapFileName[] = "incomingFolders.map";
inline constexpr char kOutgoingMapFileName[] = "outgoingFolders.map";
constexpr int kMaxFolderMaps = 40;
constexpr size_t kOwnerEmailCap = 256;
constexpr size_t kOwnerAccountCap = 259;

struct FolderMap {
  std::string accounts;      // the addresses as typed, joined by commas
  std::string folder;        // full path of the local folder
  std::string ownerEmail;    // e-mail of the engine's first account slot when the map was made
  std::string ownerAccount;  // account name of that slot; an outgoing map sends from it
  uint32_t lastScan = 0;     // seconds since 1970 of the folder sync's last scan; 0 for a new map
};

struct FolderMapList {
  std::string path;  // the map file's full path
  int32_t count = 0;
  std::array<std::unique_ptr<FolderMap>, kMaxFolderMaps> maps;  // slots from count on are empty
};

using FolderMapListPtr = std::unique_ptr<FolderMapList>;

// The engine's two lists, made by ReloadFolderMaps; guarded by gFolderMapMutex. Only tests
// set them directly.
extern FolderMapListPtr gIncomingFolderMaps;
extern FolderMapListPtr gOutgoingFolderMaps;

// Loads root/fileName. Returns null (logged "ktClientRootDir is null\n" or "mappingFileName is
// null\n") when an argument is null; a file that cannot be opened gives an empty list holding the
// path, after "can't read from folder map file\n". Lines without "==>" or with an empty part are
// skipped; a repeated accounts text or folder with "redundant map [%s] in cfg\n".
FolderMapListPtr LoadFolderMaps(const char* root, const char* fileName);

// Under gFolderMapMutex, replaces both engine lists with fresh loads from KTRootDir. Returns 0; -1
// when KTRootDir is not set (the lists are then null).
int ReloadFolderMaps();

// Appends a map owned by the first account slot, lastScan 0, under gFolderMapMutex. Returns 0; -1
// when list is null or holds 40 maps; -2 when a string is null or empty, holds a line break, or the
// folder holds "==>" (the file cannot carry it).
int AddFolderMap(FolderMapList* list, const char* accounts, const char* folder);

// Removes, under gFolderMapMutex, the first map whose accounts and folder equal these byte for
// byte; the last map takes its place. Returns 0 (also when none matches), -1 when list is null.
int RemoveFolderMap(FolderMapList* list, const char* accounts, const char* folder);

// Under gFolderMapMutex, sorts the list by folder and replaces the file at list->path. Returns 0;
// -1 when list is null; -2 (logged) when the file cannot be written (the old file then stays).
int SaveFolderMaps(FolderMapList* list);

void FreeFolderMapList(FolderMapListPtr& list);

// A copy of the engine's outgoing (outgoing true) or incoming list, made under gFolderMapMutex;
// null when the engine has none. The copy is the caller's own.
FolderMapListPtr CopyEngineFolderMaps(bool outgoing);

// Under gFolderMapMutex, sets lastScan of the engine's map with map's folder and accounts to now;
// nothing when the engine's list holds no such map any more.
void NoteFolderMapScanned(bool outgoing, const FolderMap& map, uint32_t now);

// 1 when an incoming map of the engine names senderEmail (MapNamesSender), else 0. Takes
// gFolderMapMutex.
int IncomingMapsNameSender(const char* senderEmail);

// Saves a dialog's edit in one call, under gFolderMapMutex: edited is base (a copy taken when
// the dialog opened) after the user's changes. The change is applied to the map file as it is now
// (another program may have changed it since): the maps of base that edited lacks are removed,
// the maps of edited that base lacks are added, unless a map with the same folder or the same
// accounts is there by now or the file holds kMaxFolderMaps (such a map is left out, its folder
// put into *refused). The file is saved and the engine's list replaced by it (maps it had keep
// their last scan). Returns 0; 1 when a map was left out; -1 when KTRootDir is not set; -2 (logged)
// when the file cannot be written (the file and the engine's list then stay as they were).
int MergeFolderMapEdits(bool outgoing, const FolderMapList& base, const FolderMapList& edited,
                        std::vector<std::string>* refused);

// 1 when some map of list names senderEmail as one of its addresses, else 0. Takes
// gFolderMapMutex (for a list of the engine's, use IncomingMapsNameSender: reading the pointer
// needs the mutex too).
int IsSenderMapped(const FolderMapList* list, const char* senderEmail);

// 1 when one of the map's addresses equals sender: accounts split at commas, blanks around each
// address trimmed, ASCII case ignored; empty addresses never match. No lock.
int MapNamesSender(const FolderMap& map, std::string_view sender);

// Fills the receivers of job from an outgoing map's accounts: each address (split at commas,
// blanks around it trimmed, empty ones skipped) becomes receiverEmail[i], and receiverAcct[i] is
// "<address>/PC". At most 10 are taken; when more follow, "addr list %d too big, stop it here\n"
// is logged with 10. Sets and returns nReceivers. No lock.
int SplitMapReceivers(std::string_view accounts, Job* job);
