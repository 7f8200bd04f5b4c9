// The lock a builder holds on an outgoing job directory while it is still writing it (the "T"
// name, before the rename to "Q" hands the job to the engine).
//
// The command-line client packs a message in its own process while an engine may be starting
// on the same mail store; the start-up check of "Outgoing" removes a "T" directory without an
// info file, which is what a builder that stopped halfway leaves. The lock tells the two apart:
// a live builder holds a flock on the directory itself, which the kernel drops when the builder
// ends in any way, kill -9 included. The check removes a "T" directory only while it holds that
// lock itself.
//
// Threads: a JobBuildLock belongs to one thread. flock locks belong to the open file: a second
// lock on the same directory conflicts with the first even within one process.
#pragma once

#include <string>

class JobBuildLock {
 public:
  JobBuildLock() = default;
  ~JobBuildLock();  // releases the lock
  JobBuildLock(const JobBuildLock&) = delete;
  JobBuildLock& operator=(const JobBuildLock&) = delete;

  // Makes the directory dir (mode 0755) when it is missing and locks it, waiting while another
  // holder has it. When the directory was removed while this waited, it is made again. Returns
  // 0, or -1 (logged with the system error) when it cannot be made, opened or locked.
  int Begin(const std::string& dir);
  // Locks the existing directory dir without waiting. Returns 0 when this object holds the lock
  // now, 1 when a builder holds it, -1 (logged) when dir cannot be opened or locked.
  int TryTake(const std::string& dir);
  // Unlocks; nothing when not held.
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
