// The web page's way to a package: a receiver's download over the data router protocol, the
// bytes deciphered on their way (AES-128 in counter mode keyed by each byte's package position,
// as the clients do), handed on piece by piece. Nothing larger than the requests in flight is
// held: a package never lands whole in memory or on the web node's disk.
//
// Threads: one reader belongs to one thread at a time; it blocks on its socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "package/package_format.h"
#include "server/storage/storage.h"

// Called with each deciphered run of bytes, in package order; false stops the read.
using PackageSink = std::function<bool(const unsigned char* data, size_t n)>;

class RouterReader {
 public:
  RouterReader();
  ~RouterReader();
  RouterReader(const RouterReader&) = delete;
  RouterReader& operator=(const RouterReader&) = delete;
  // Connects to job's router and signs in as its receiver receiverAcct (the account as the
  // sender named it). Returns 0, or -1 with err.
  int Open(const JobRecord& job, const std::string& receiverAcct, std::string& err);
  // Reads package bytes [from, to), at most `window` requests in flight. Returns 0, 1 when the
  // sink stopped it, or -1 with err (the router closed, a checksum failed, a piece out of place).
  int Read(int64_t from, int64_t to, const PackageSink& sink, std::string& err);
  // Reads and checks the package header. Returns its length, or -1 with err.
  int ReadHeader(PackageHeader& header, std::string& err);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The sender's upload of the package file at path for job (announced, its receivers rs) over the
// router protocol, enciphered on the way, resumed where the router's copy ends. Returns 0 once
// the router holds the whole package, or -1 with err.
int UploadPackage(const JobRecord& job, const std::vector<ReceiverRecord>& rs, const std::string& path,
                  std::string& err);
