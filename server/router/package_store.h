// The data router's packages on disk: one file per job, named by its job id, in the router's
// package directory (RouterPackageDir). A package file holds the bytes uploaded so far, exactly as
// the sender's client sent them (ciphered end to end); its length is the upload's progress.
//
// Threads: a PackageFile belongs to one connection; the store's functions may run on any thread.
// Several PackageFiles may hold the same package at once (a receiver reading while another
// connection of the sender still exists); each uses positioned reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class PackageFile {
 public:
  PackageFile() = default;
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  // Bytes in the file, or -1.
  int64_t Size() const;
  // Writes all n bytes at offset. Returns 0 or -1 (logged).
  int WriteAt(int64_t offset, const void* data, size_t n);
  // Reads exactly n bytes at offset. Returns 0, or -1 when the file is shorter or fails (logged).
  int ReadAt(int64_t offset, void* out, size_t n) const;
  // Forces the file's data to disk. Returns 0 or -1 (logged).
  int Sync();
  // Starts writing n bytes from offset back to disk without waiting for it (a later Sync then has
  // less to do). Nothing is promised about durability.
  void StartWriteBack(int64_t offset, int64_t n);

 private:
  friend class PackageStore;
  int fd_ = -1;
};

class PackageStore {
 public:
  explicit PackageStore(std::string dir) : dir_(std::move(dir)) {}

  // Creates the directory (and its parents, mode 0700) when missing. Returns 0 or -1 (logged).
  int Prepare() const;
  // Job ids are decimal digits only (1 to 40), so that a job id can name a file and nothing else.
  static bool ValidJobId(const std::string& jobId);
  // The package file's path; empty for an invalid job id.
  std::string PathOf(const std::string& jobId) const;
  // Opens the job's package: for writing (created with mode 0600 when missing) or for reading.
  // Returns 0, or -1 (an invalid job id, or a file that cannot be opened; a missing file when
  // reading is not logged).
  int Open(const std::string& jobId, bool forWrite, PackageFile& file) const;
  // Removes the job's package. Returns 0, also when there was none; -1 when it cannot be removed.
  int Remove(const std::string& jobId) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};
