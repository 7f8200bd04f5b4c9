// The lock that keeps one cargolane-server per data directory: an exclusive flock on
// "<dir>/lock", held until the process ends (the kernel drops it on any exit, kill -9 included).
// The file holds the holder's process id, for the message a second start prints.
#pragma once

#include <string>

class DataDirLock {
 public:
  DataDirLock() = default;
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  // Takes the lock of dir (which must exist). Returns 0; 1 when another process holds it (why
  // names that process); -1 when the file cannot be opened (why says so).
  int Acquire(const std::string& dir, std::string& why);

 private:
  int fd_ = -1;
};
