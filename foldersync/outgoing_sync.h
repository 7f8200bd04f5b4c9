// The outgoing folder sync: a thread that turns every mapped outgoing folder into a drop box.
// Whatever file or folder is put into it is sent, once it has stopped changing, as the single
// attachment of a "Folder Sync Mail" message from the map's owner to the map's receivers, and is
// deleted from the drop box once its job is queued.
//
// A job is built in the owner's "Outgoing" folder under a "T" name, which the engine ignores,
// exactly as the front end builds a written message ("letter", the package "data" with the letter
// as entry 0, the checksum, "info"), and is handed over by renaming it to its "Q" name; then
// gNeedSync is raised.
//
// Threads and locks: the thread runs for the life of the process. Each pass takes a copy of the
// outgoing maps under the folder-map mutex and works on it with no lock held (packing and message
// boxes included); a map's last scan goes back to the engine's list under the mutex, briefly. It
// never takes gJobMutex. The list of pending folders belongs to this thread alone.
#pragma once

#include <cstdint>
#include <string>

struct FolderMap;
struct Job;

// Items of this size or more are refused (2 GiB minus 1 KiB).
constexpr int64_t kSyncItemLimit = 2147482624;
// A file has settled when both its times are at least this many seconds old.
constexpr uint32_t kSettleSeconds = 8;

constexpr int kSyncKindFile = 1;
constexpr int kSyncKindFolder = 10;

// Logs "enter OutgoingFolderSyncThreadFunc\n", then runs forever: OutgoingSyncPassAt(now) and a
// 5-second sleep.
void OutgoingFolderSyncThreadFunc();

// One pass at time now, on a copy of the outgoing maps: ScanOutgoingFolder for every map whose
// lastScan is more than 10 seconds before now (unsigned difference) or when gNeedSync is raised,
// then the engine's map gets lastScan now (NoteFolderMapScanned). Returns the number of maps
// scanned. The caller must not hold the folder-map mutex.
int OutgoingSyncPassAt(uint32_t now);

// Handles every entry of map's folder (created when missing) at time now: a file is sent once it
// has settled; a folder once a second scan finds its total size unchanged and every file in it
// settled. Items of kSyncItemLimit bytes or more get a message box and stay. map is the pass's
// copy; the caller holds no lock.
void ScanOutgoingFolder(FolderMap* map, uint32_t now);

// Builds and queues the job for one item (kind kSyncKindFile or kSyncKindFolder) into job, which
// is initialised here. Returns 0 when the item may be deleted (queued, or refused because the
// owner is among the receivers), -1 when it must stay; a half-built job directory is removed.
int BuildSyncJob(const FolderMap* map, const std::string& itemPath, int kind, Job* job);

// 0 when the file at path can be opened for reading and both its creation and last-write times
// are at least kSettleSeconds before now; 1 otherwise (also when it cannot be examined).
int FileIsSettled(const std::string& path, uint32_t now);
// The sum of FileIsSettled over every file of the tree at path, stopping at the first that has
// not settled; 0 when all have (an empty tree has). A folder that cannot be listed counts 1.
// Symbolic links are not followed and count as settled (packing skips them).
int DirIsSettled(const std::string& path, uint32_t now);

// For tests: forgets every pending folder.
void ClearPendingFolders();
