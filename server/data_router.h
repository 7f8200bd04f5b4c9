// The data router service: accepts plain TCP and HTTP-wrapped connections on one listen
// address, runs a RouterSession per connection against the job store and the router's package
// files, and deletes packages that nobody needs any more. StartDataRouter and RouterPackageDir
// (server/server.h) are the entry points; this header offers the pieces below them.
//
// Durability: a package's bytes are forced to disk before the router answers a resume question
// or confirms the end of an upload, and the stored held size is updated only then, so a crash can
// lose only bytes that were never counted as held.
//
// Threads: connections run on the io threads, each on its own strand; the backend and sweeper
// call the storage, which is safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "server/package_store.h"
#include "server/router_session.h"
#include "server/storage.h"

// How often a router looks for packages to delete.
constexpr int kRouterSweepSeconds = 30;
// Bytes of an upload after which their write-back to disk is started.
constexpr int64_t kRouterWriteBackBytes = 32 << 20;

// The backend of one connection of router routerIndex: checks logins against storage and holds
// the job's open package file.
class StorageRouterBackend : public RouterBackend {
 public:
  StorageRouterBackend(Storage& storage, const PackageStore& packages, int routerIndex)
      : storage_(storage), packages_(packages), routerIndex_(routerIndex) {}

  RouterRole Login(const RouterLogin& login, int64_t& fileSize, int64_t& held, std::string& reason) override;
  int64_t FlushHeld() override;
  int WriteAt(int64_t offset, const void* data, size_t n) override;
  int ReadAt(int64_t offset, void* out, size_t n) override;

 private:
  Storage& storage_;
  const PackageStore& packages_;
  int routerIndex_;
  PackageFile file_;
  std::string jobId_;
  int64_t fileSize_ = 0;
  int64_t writeBackFrom_ = -1;  // start of the written bytes whose write-back is not started
};

// Deletes the package files of router routerIndex whose jobs are finished, cancelled or expired
// at now, and marks them deleted in storage. Returns how many were deleted, or -1 when the store
// failed.
int SweepPackages(Storage& storage, const PackageStore& packages, int routerIndex, int64_t now);
