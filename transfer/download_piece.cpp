#include "transfer/download_piece.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/packet.h"
#include "log/log.h"
#include "model/globals.h"
#include "net/socket.h"
#include "platform/file_layer.h"
#include "store/mail_store.h"
#include "store/paths.h"
#include "transfer/cipher.h"
#include "transfer/data_conn.h"
#include "transfer/package_sum.h"

FreeDiskQuery gDownloadFreeDiskQuery = GetFreeDiskKB;

namespace {

// Bytes of the package between two queries of the free space while the package file is open.
constexpr int64_t kFreeSpaceCheckBytes = 4 << 20;
// Bytes of the package after which their write-back to disk is started.
constexpr int64_t kWriteBackBytes = 32 << 20;

// What this worker thread knows of the package file it writes (one job per worker thread).
struct DiskState {
  const Job* job = nullptr;
  int64_t spaceCheckedAt = 0;  // package length at the last free-space query
  int64_t writeBackFrom = 0;   // start of the bytes whose write-back is not yet started
};
thread_local DiskState tDisk;

std::string PackagePath(const Job* job) {
  std::string path;
  JoinPath(job->jobDir, "data", path);
  return path;
}

}  // namespace

bool DownloadWritesPackage(const Job* job) { return job->dataFile != nullptr && tDisk.job == job; }

int DownloadCheckSpace(Job* job, int64_t held) {
  if (job->dataFile != nullptr && tDisk.job == job && held >= tDisk.spaceCheckedAt &&
      held - tDisk.spaceCheckedAt < kFreeSpaceCheckBytes) {
    return 0;
  }
  const int64_t freeKB = gDownloadFreeDiskQuery(KTRootDir, nullptr);
  if (freeKB <= kDownloadMinFreeKB) {
    Log(40, "out of disk space\n");
    return KT_ERROR_DISK_FULL;
  }
  if (job->dataFile != nullptr && tDisk.job == job) tDisk.spaceCheckedAt = held;
  return 0;
}

int DownloadHeld(Job* job, int32_t& at) {
  int64_t held = 0;
  if (job->dataFile != nullptr && tDisk.job == job && job->fileOffset.load() >= 0) {
    held = job->fileOffset.load();  // kept by DownloadStorePiece, the only writer of the file
  } else {
    held = job->dataFile ? KTFtell(job->dataFile) : KTFileSize(PackagePath(job));
  }
  if (held < 0 || held > INT32_MAX) {
    // No position that a request can carry.
    Log(40, "download: KTSeek failed\n");
    return KT_ERROR_SEEK;
  }
  at = static_cast<int32_t>(held);
  job->fileOffset = at;
  return 0;
}

int DownloadStorePiece(Job* job, int32_t at, unsigned char* payload, int32_t size) {
  if (job->dataFile == nullptr) {
    const std::string path = PackagePath(job);
    job->dataFile = path.empty() ? nullptr : KTFopen(path, "a+b");
    if (job->dataFile == nullptr) {
      Log(40, "open [%s] failed\n", path.c_str());
      return KT_ERROR_FILE;
    }
    setvbuf(job->dataFile, nullptr, _IONBF, 0);
    // The file is opened for appending: every write lands at its end, which is where at stands.
    if (KTSeek(job->dataFile, 0, SEEK_END) != 0 || KTFtell(job->dataFile) != at) {
      Log(40, "download: KTSeek failed\n");
      return KT_ERROR_SEEK;
    }
    tDisk.job = job;
    tDisk.spaceCheckedAt = at;
    tDisk.writeBackFrom = at;
  }
  // The cipher keys every byte by its package position: a state left at another position is
  // rebuilt at this piece's offset.
  if (job->cipherState && job->cipherState->position != static_cast<uint64_t>(at)) FreeCipherState(job);
  if (PayloadDecrypt(job, payload, static_cast<size_t>(size)) != 0) return KT_ERROR_UNKNOWN_ERROR;
  const int fd = KTFileno(job->dataFile);
  int written = 0;
  while (written < size) {
    const ssize_t n = write(fd, payload + written, static_cast<size_t>(size - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<int>(n);
  }
  if (written != size) {
    PackageSumForget(job);
    Log(40, "only wrote %d of %d bytes to disk\n", written, size);
    KTFclose(job->dataFile);
    job->dataFile = nullptr;
    tDisk.job = nullptr;
    return KT_ERROR_DISK_WRITE;
  }
  PackageSumMoved(job, at, payload, static_cast<size_t>(size));
  job->fileOffset = at + written;
  // Start writing the package back to disk in steps, so that the final sync has little left.
  const int64_t end = static_cast<int64_t>(at) + written;
  if (tDisk.job == job && end - tDisk.writeBackFrom >= kWriteBackBytes) {
    sync_file_range(fd, tDisk.writeBackFrom, end - tDisk.writeBackFrom, SYNC_FILE_RANGE_WRITE);
    tDisk.writeBackFrom = end;
  }
  return 0;
}

void DownloadFinishPackage(Job* job) {
  if (job->dataFile == nullptr) {
    Log(10, "data file hasn't been opened yet\n");
    return;
  }
  fflush(job->dataFile);
  const int fd = KTFileno(job->dataFile);
  Log(20, "fd is %d\n", fd);
  PackageSumSeal(job, fd);
  if (fd >= 0 && KTFsync(fd) == 0) {
    Log(20, "KTFsync OK\n");
  } else {
    Log(40, "KTFsync failed!\n");
  }
}

int DownloadTakeReply(Job* job, int32_t at, unsigned char*& payload, int32_t& size) {
  uint32_t checksum = 0;
  int32_t offset = 0;
  size = 0;
  DRReadCounts counts;
  if (DRReadReplyHeader(job, checksum, offset, size, &counts) != 0) {
    Log(40, "download: partial packet %d %d %d\n", counts.checksum, counts.offset, counts.size);
    return KT_ERROR_NETWORK_RECEIVING;
  }
  if (size < 0 || size > kDownloadPieceMax) {
    Log(40, "repliedSize(%d) error!\n", size);
    return KT_ERROR_UNKNOWN_ERROR;
  }
  // One reply area per worker thread, reused by every step (no allocation or clearing per piece).
  thread_local std::vector<unsigned char> area(kPacketHeaderSize + kDownloadPieceMax);
  payload = area.data() + kPacketHeaderSize;
  if (size > 0) {
    const int got = SockReadAll(job->dataSocket, payload, size);
    if (got != size) {
      Log(40, "client: only %d of %d received!\n", got, size);
      return KT_ERROR_NETWORK_RECEIVING;
    }
  }
  PutBE32(area.data(), checksum);
  PutBE32(area.data() + 4, static_cast<uint32_t>(offset));
  PutBE32(area.data() + 8, static_cast<uint32_t>(size));
  if (!PacketChecksumMatches(area.data(), static_cast<size_t>(size))) {
    Log(40, "3checksum failed\n");
    return KT_ERROR_UNKNOWN_ERROR;
  }
  Log(20, "Got replied (Offset=%d, Size=%d)\n", offset, size);
  if (offset != at) {
    Log(40, "repliedOffset(%d) != jb->fileOffset(%d)\n", offset, at);
    return KT_ERROR_UNKNOWN_ERROR;
  }
  // A piece that runs past the package's size holds bytes that are not the package's.
  if (job->fileSize >= 0 && static_cast<int64_t>(at) + size > static_cast<int64_t>(job->fileSize)) {
    Log(40, "repliedSize(%d) at %d runs past the package size %d\n", size, at, static_cast<int>(job->fileSize));
    return KT_ERROR_UNKNOWN_ERROR;
  }
  if (size == 0) {
    DownloadFinishPackage(job);
    return JOB_TRANSFERRED;
  }
  return 0;
}
