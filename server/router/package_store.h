// The data router's packages on disk: one file per job, named by its job id, in the router's
// package directory (RouterPackageDir). A package file holds the bytes uploaded so far, exactly as
// the sender's client sent them (ciphered end to end); its length is the upload's progress.
//
// Threads: a PackageFile belongs to one connection; the store's functions may run on any thread.
// Several PackageFiles may hold the same package at once (a receiver reading while another
// connection of the sender still exists); each uses positioned reads and writes.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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
  // Writes the count pieces of iov one after the other from offset, with as few writes as the
  // system allows (one, unless it takes only a part). Returns 0 or -1 (logged).
  int WriteVAt(int64_t offset, const iovec* iov, int count);
  // Reads exactly n bytes at offset. Returns 0, or -1 when the file is shorter or fails (logged).
  int ReadAt(int64_t offset, void* out, size_t n) const;
  // Forces the file's data to disk. Returns 0 or -1 (logged).
  int Sync();
  // Starts writing n bytes from offset back to disk without waiting for it (a later Sync then has
  // less to do). Nothing is promised about durability.
  void StartWriteBack(int64_t offset, int64_t n);
  // The open descriptor (for sending straight from the file), or -1.
  int fd() const { return fd_; }
  // Identifies the file's contents as they are now: device, inode, size and change time.
  std::string Identity() const;

 private:
  friend class PackageStore;
  int fd_ = -1;
};

// The reply-header checksums of one complete package's download pieces (76032 bytes each from
// offset 0, the last one shorter), shared by every connection serving that package: the first
// reply of a piece reads it and notes its checksum; later replies of the same piece, to this or
// any other receiver, send the payload from the file without reading it into the process.
//
// Threads: any connection may note and look up at once (each entry is one atomic word).
class PieceSums {
 public:
  explicit PieceSums(int64_t fileSize);
  // The checksum of the reply for the piece of n bytes at offset, when noted before.
  bool Find(int64_t offset, size_t n, uint32_t& sum) const;
  void Note(int64_t offset, size_t n, uint32_t sum);

 private:
  // Which piece [offset, offset + n) is, or -1 when it is not one of the whole package's pieces.
  int64_t Index(int64_t offset, size_t n) const;
  int64_t fileSize_;
  std::unique_ptr<std::atomic<uint64_t>[]> entries_;  // bit 32 set: noted; low 32 bits: the sum
  int64_t count_;
};

// The PieceSums of the packages being served, one per package file identity (a package file
// that changes gets a new one), kept while any connection holds them and, for the last
// kKeptPackages packages asked for, after that too (a receiver that comes later finds them).
class PieceSumsRegistry {
 public:
  static constexpr size_t kKeptPackages = 16;
  std::shared_ptr<PieceSums> For(const std::string& identity, int64_t fileSize);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<PieceSums>> sums_;
  std::vector<std::shared_ptr<PieceSums>> kept_;  // a ring of the last ones asked for
  size_t next_ = 0;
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
