// The incoming folder sync: a thread that takes the finished jobs of mapped senders out of every
// signed-in account's "Temp" folder, unpacks their attachments into the folder of the incoming
// map that names the sender, and moves them on to "Inbox" with their package.
//
// Threads and locks: the thread runs for the life of the process. Each pass first takes
// gJobMutex just long enough to list the "Temp" folders (the job clean-up moves jobs into "Temp"
// under gJobMutex, so every job seen then is complete), releases it, and then works on a copy of
// the incoming maps taken under the folder-map mutex, with no lock held while it unpacks (a map's
// last scan goes back under the mutex, briefly). The two locks are never held together. Only jobs seen in that listing are handled; a job that arrives later
// waits for the next pass.
//
// Which map takes a job: the first incoming map, in list order, that names the job's sender
// (MapNamesSender). A job whose sender no incoming map names any more (its map was removed after
// the job arrived) is moved to "Inbox" as an unmapped job would be, without unpacking.
#pragma once

#include <cstdint>
#include <set>
#include <string>

struct FolderMap;

// The job directories in "Temp" of each slot in use, as (slot, name), listed under gJobMutex.
// The caller must not hold gJobMutex or the folder-map mutex.
using TempJobSet = std::set<std::pair<int, std::string>>;
TempJobSet ListTempJobs();

// Runs forever: IncomingSyncPassAt(now) and then a 5-second sleep.
void IncomingFolderSyncThreadFunc();

// One pass at time now: lists the "Temp" jobs, then, on a copy of the maps, runs
// SyncIncomingMap for every incoming map whose lastScan is more than 10 seconds before now
// (unsigned difference) or when gNeedSync is raised, setting its lastScan to now; then moves the
// listed jobs that no incoming map names to "Inbox" (in a pass that scanned a map, else at most
// every 10 seconds or while gNeedSync is raised). Returns
// the number of maps scanned. The caller must hold no engine lock.
int IncomingSyncPassAt(uint32_t now);

// ScanTempFolder of map for every slot in use. map is the pass's copy; the caller holds no lock.
void SyncIncomingMap(FolderMap* map, const TempJobSet& jobs);

// Handles every entry of the slot's "Temp" folder for map: files are junk and deleted; a listed
// job directory whose sender map names is unpacked into map's folder and moved to "Inbox"
// (gMsgNumChanged raised). Other directories stay. map is the pass's copy; the caller holds no
// lock (a job of a sender no map names is checked against the engine's incoming maps).
void ScanTempFolder(FolderMap* map, int slot, const TempJobSet& jobs);
