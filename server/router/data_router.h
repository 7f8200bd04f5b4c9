// The data router service: accepts plain TCP and HTTP-wrapped connections on one listen
// address, runs a RouterSession per connection against the job store and the router's package
// files, and deletes packages that nobody needs any more. StartDataRouter and RouterPackageDir
// (router.h) are the entry points; this header offers the pieces below them.
//
// Durability: a package's bytes are forced to disk before the router answers a resume question
// or confirms the end of an upload, and the stored held size is updated only then, so a crash can
// lose only bytes that were never counted as held.
//
// Threads: connections run on the io threads, each on its own strand; the backend and sweeper
// call the storage, which is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/router/package_store.h"
#include "server/router/router_session.h"
#include "server/storage/storage.h"

// How often a router looks for packages to delete.
constexpr int kRouterSweepSeconds = 30;
// Bytes of an upload after which their write-back to disk is started.
constexpr int64_t kRouterWriteBackBytes = 32 << 20;

// The backend of one connection of the router whose database id is routerId: checks logins
// against storage and holds the job's open package file. The first byte written for a job that
// had none is recorded (MarkUploadStarted), so the job no longer counts as never uploaded.
// With a PieceSumsRegistry, a downloader's pieces are sent from the package file once any
// connection has read them (the connection sends the FileSpans from fd()).
class StorageRouterBackend : public RouterBackend {
 public:
  StorageRouterBackend(Storage& storage, const PackageStore& packages, int routerId,
                       PieceSumsRegistry* sums = nullptr)
      : storage_(storage), packages_(packages), routerId_(routerId), registry_(sums) {}

  RouterRole Login(const RouterLogin& login, int64_t& fileSize, int64_t& held, std::string& reason) override;
  int64_t FlushHeld() override;
  int WriteAt(int64_t offset, const void* data, size_t n) override;
  int WriteRunAt(int64_t offset, const iovec* iov, int count) override;
  int ReadAt(int64_t offset, void* out, size_t n) override;
  bool KnownPieceSum(int64_t offset, size_t n, uint32_t& sum) override;
  void NotePieceSum(int64_t offset, size_t n, uint32_t sum) override;
  // The open package file's descriptor, or -1.
  int fd() const { return file_.fd(); }

 private:
  Storage& storage_;
  const PackageStore& packages_;
  int routerId_;
  PieceSumsRegistry* registry_;
  std::shared_ptr<PieceSums> sums_;  // a downloader's, with a registry
  PackageFile file_;
  std::string jobId_;
  int64_t fileSize_ = 0;
  int64_t writeBackFrom_ = -1;  // start of the written bytes whose write-back is not started
  bool uploadStarted_ = true;  // false until the first byte of a job that had none

  // Records the first byte of an upload and starts the write-back of what was written.
  void AfterWrite(int64_t offset, int64_t n);
};

// Deletes the package files of the router with database id routerId whose jobs are finished,
// cancelled or expired at now, and marks them deleted in storage. Only the router that holds a
// package sweeps it, and a job in those states never becomes live again, so no connection of
// another node can still be owed the package. Returns how many were deleted, or -1 when the
// store failed.
int SweepPackages(Storage& storage, const PackageStore& packages, int routerId, int64_t now);
