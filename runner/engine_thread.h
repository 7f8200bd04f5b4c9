// The engine thread: start-up, the one-second main loop with the per-account check schedule and
// the disk resynchronisation, and the shutdown that ends the process.
//
// Check schedule: at start-up every slot in use gets its first keep-alive at now plus a
// pseudo-random 0..1799 seconds (with gLaunchFlag: due at once, nextCheck = now - 1, and the first
// pass runs before the loop's first sleep); a pass runs a slot's keep-alive only when now is
// strictly later than its nextCheck, and then sets nextCheck = now + 1800 (now as taken before the
// keep-alive). A slot that the wait thread woke (runner/arrival_wait.h) is checked in the next
// pass whatever its nextCheck, and the loop's sleep ends early for it. Resynchronisation: a pass runs SyncDiskJobsWithMem when more than 500 seconds
// (unsigned difference) have gone since gLastSyncTime or gNeedSync is raised, lowering the flag
// first. A pass that leaves gNeedSync raised (a job registered or announced) is followed at once
// by a second one, so the new job starts without waiting a tick.
//
// Threads: EngineThread runs on a thread of its own that the front end starts once, after
// SetMachineId, SetRootDir and LoadUsers; it never returns. It holds no lock of its own; the calls
// it makes take theirs.
#pragma once

#include <cstdint>
#include <string>

struct User;

// The calls of the engine thread that leave the engine thread's own rules: the network, the job
// discovery and the version check. They default to the real ones; tests point them at fakes.
// Change them only while no engine thread runs.
struct EngineLoopOps {
  int (*sockStartup)();
  int (*initCtrlSSL)();
  int (*checkNewVersion)(int silent);
  int (*fsckJobs)(User* user, const std::string& folder);
  int (*syncDiskJobs)(int count);
  int (*keepAlive)(User* user, const std::string& uid, const std::string& password);
};
extern EngineLoopOps gEngineLoopOps;
EngineLoopOps DefaultEngineLoopOps();

// Start-up steps up to the folder maps, at time now: seeds the engine's random generator with
// now, starts the log, reads the proxy settings (applied only when the file is read whole), starts
// the socket library (a failure is shown to the user and the engine goes on), the control
// channel's secure context and a silent version check; then for each slot in use, in slot order,
// makes its store, repairs its leftovers (runner/job_repair.h), checks its "Outgoing" and then
// "Incoming" job directories and schedules its first check; finally reloads the folder maps.
// Starts no thread.
void EngineStartup(uint32_t now);

// Starts IncomingFolderSyncThreadFunc and OutgoingFolderSyncThreadFunc (detached); one that cannot
// be started is logged and left out. Returns how many were started.
int StartFolderSyncThreads();

// One pass of the main loop at time now (taken after the one-second sleep): the
// resynchronisation when due, the retry of unpackings that wait for disk space
// (runner/inbox_unpack.h), then every due keep-alive in slot order.
void EngineLoopPass(uint32_t now);

// Logs "main loop, to shutdown...\n", prints the resource report, sleeps 1 second, cleans up the
// socket library, closes the log and ends the process with status 0 (no static destructors run).
[[noreturn]] void EngineShutdown();

// The engine thread's function: EngineStartup, StartFolderSyncThreads, the wait thread
// (StartArrivalWaitThread), then a pass every second (or at once after a wake)
// until gShutdown is raised (tested before every pass), then EngineShutdown.
[[noreturn]] void EngineThread();
