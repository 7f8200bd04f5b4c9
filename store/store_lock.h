// One engine per mail store: the exclusive lock file "engine.lock" in the mail root.
//
// Every process that runs the engine (cargolane-cli run, the desktop client) takes the lock
// before its engine starts and keeps it for the rest of its life; commands that only queue work
// (send, delete, map) never take it. The lock is a flock on a descriptor that stays open (and is
// closed on exec): the kernel releases it when the process ends in any way, kill -9 included, so
// a stale lock file is never mistaken for a running engine. While held, the file holds one line
// "PID PROGRAM" naming the holder, for the message a second start shows.
//
// Threads: the StoreLock object belongs to one thread (the front end's, at start-up); the
// descriptor it holds is shared by nothing else. flock locks belong to the open file: a second
// StoreLock on the same root conflicts with the first even within one process.
#pragma once

#include <cstdint>
#include <string>

// The lock file's name in the mail root.
inline constexpr char kStoreLockFile[] = "engine.lock";

// Who holds a mail store's lock, as its lock file says.
struct StoreLockHolder {
  int64_t pid = 0;      // 0 when the file names nobody yet (the holder is still writing it)
  std::string program;  // the holder's program name, e.g. "cargolane-cli"
};

class StoreLock {
 public:
  StoreLock() = default;
  ~StoreLock();  // releases the lock
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // Takes the lock of the mail root root without waiting: creates root/engine.lock (0600) when
  // missing, locks it exclusively and writes "PID PROGRAM\n" into it. Returns 0 (also when this
  // object holds the lock of root already); KT_ERROR_STORE_LOCKED when another open file (another
  // process) holds it, with *holder (when given) filled from the file; -1 (logged with the system
  // error) when the lock file cannot be opened or locked for another reason.
  int Acquire(const std::string& root, const std::string& program, StoreLockHolder* holder);
  // Unlocks and closes the file (the file itself stays). Nothing when not held.
  void Release();
  bool Held() const { return fd_ >= 0; }
  // The mail root whose lock is held; empty when none.
  const std::string& Root() const { return root_; }

 private:
  int fd_ = -1;
  std::string root_;
};

// The process's own lock, taken by the front end of every process that runs the engine.
extern StoreLock gStoreLock;

// root/engine.lock.
std::string StoreLockPath(const std::string& root);

// Reads who holds the lock of root without taking it. Returns 1 when it is held (*holder filled;
// pid 0 when the holder has not written its line yet), 0 when it is free (or the file is
// missing), -1 when the file cannot be examined.
int ProbeStoreLock(const std::string& root, StoreLockHolder* holder);

// The holder for messages: "process 1234 (cargolane-cli)", or "another process" when unnamed.
std::string StoreLockHolderText(const StoreLockHolder& holder);
