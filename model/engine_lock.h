// The engine locks (gJobMutex, gFolderMapMutex) are taken only through EngineLock, which counts
// the engine locks the calling thread holds. A call that may wait on a person or on the world (a
// message box, a connection, packing or unpacking a package) first calls CheckNoEngineLock: such a
// wait is never made with an engine lock held, since every other engine thread that needs the
// lock would wait as long as the person or the network does, and a user-interface thread that
// answers a box while an engine thread waits for it could never be reached.
//
// The state a wait needs is copied (or the decision recorded) under the lock, the lock released,
// the wait done, and the result written back under the lock after checking that the job is still
// the one seen.
#pragma once

#include <mutex>

class EngineLock {
 public:
  explicit EngineLock(std::mutex& mutex);
  ~EngineLock();
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

 private:
  std::mutex& mutex_;
};

// How many engine locks the calling thread holds.
int EngineLocksHeld();

// what is about to wait on a person, the network or a package. When the calling thread holds an
// engine lock it logs (level 40) "<what> with an engine lock held" and, in a build with the tests
// or a debug build (CARGOLANE_STRICT_LOCKS), also prints it to standard error and aborts, so that
// the fault shows where it is made. Returns the number of engine locks held (0 when all is well).
int CheckNoEngineLock(const char* what);
