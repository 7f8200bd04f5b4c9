/*
 * Keeps a running checksum and digest of package bytes as they are moved, one pair per thread.
 * PackageSumMoved feeds it, PackageSumSeal records the file's state afterwards, and the two
 * getters answer only while the file still matches that record. Moving more bytes breaks the seal.
 */
#include "transfer/package_sum.h"

#include <sys/stat.h>

#include "codec/checksum.h"
#include "codec/package_digest.h"

namespace {

struct Sum {
  const Job* job = nullptr;
  std::string jobId;
  std::string jobDir;
  bool usable = false;
  bool sealed = false;
  struct stat seal {};
  FileChecksumStream stream;
  PackageDigestStream digest;
};
thread_local Sum tSum;

// Compares id and directory as well as the pointer, since a later job may occupy the same address.
bool Holds(const Job* job) {
  return tSum.usable && tSum.job == job && tSum.jobId == job->jobId && tSum.jobDir == job->jobDir;
}

}  // namespace

void PackageSumMoved(const Job* job, int64_t at, const void* data, size_t n) {
  if (at == 0) {
    tSum.job = job;
    tSum.jobId = job->jobId;
    tSum.jobDir = job->jobDir;
    tSum.usable = true;
    tSum.sealed = false;
    tSum.stream = FileChecksumStream();
    tSum.digest = PackageDigestStream();
  }
  if (!Holds(job)) return;
  tSum.sealed = false;
  const int64_t have = tSum.stream.Length();
  const int64_t end = at + static_cast<int64_t>(n);
  // A gap cannot be filled later, so the sum stays unusable until bytes at position 0 restart it.
  if (at > have) {
    tSum.usable = false;
    return;
  }
  if (end <= have) return;
  // Adds only the unseen tail: with 8192 bytes held, 8192 bytes at 4096 skip 4096 and add 4096.
  const auto skip = static_cast<size_t>(have - at);
  tSum.stream.Add(static_cast<const unsigned char*>(data) + skip, n - skip);
  tSum.digest.Add(static_cast<const unsigned char*>(data) + skip, n - skip);
}

void PackageSumForget(const Job* job) {
  if (tSum.job == job) tSum.usable = false;
}

void PackageSumSeal(const Job* job, int fd) {
  if (!Holds(job)) return;
  tSum.sealed = fd >= 0 && fstat(fd, &tSum.seal) == 0;
}

namespace {

// True when the sum holds exactly the bytes of the file at path, unchanged since the seal.
bool SumIsTheFile(const Job* job, const std::string& path) {
  if (!Holds(job) || !tSum.sealed) return false;
  struct stat now {};
  if (stat(path.c_str(), &now) != 0) return false;
  const struct stat& was = tSum.seal;
  // The length test also rejects a sum that covers only part of the file.
  if (now.st_dev != was.st_dev || now.st_ino != was.st_ino || now.st_size != was.st_size ||
      now.st_mtim.tv_sec != was.st_mtim.tv_sec || now.st_mtim.tv_nsec != was.st_mtim.tv_nsec ||
      tSum.stream.Length() != static_cast<int64_t>(now.st_size)) {
    return false;
  }
  return true;
}

}  // namespace

bool PackageSumText(const Job* job, const std::string& path, std::string& text) {
  if (!SumIsTheFile(job, path)) return false;
  text = std::to_string(tSum.stream.Sum());
  return true;
}

bool PackageSumDigest(const Job* job, const std::string& path, std::string& text) {
  if (!SumIsTheFile(job, path)) return false;
  text = tSum.digest.Text();
  return true;
}
