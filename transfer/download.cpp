#include "transfer/download.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/checksum.h"
#include "codec/packet.h"
#include "log/log.h"
#include "model/globals.h"
#include "net/socket.h"
#include "platform/file_layer.h"
#include "store/mail_store.h"
#include "store/paths.h"
#include "transfer/cipher.h"
#include "transfer/data_conn.h"

FreeDiskQuery gDownloadFreeDiskQuery = GetFreeDiskKB;

namespace {

std::string PackagePath(const Job* job) {
  std::string path;
  JoinPath(job->jobDir, "data", path);
  return path;
}

// Opens the package file as the download keeps it. Returns 0 or -240 (logged).
int OpenPackage(Job* job, const std::string& path) {
  job->dataFile = path.empty() ? nullptr : KTFopen(path, "a+b");
  if (job->dataFile == nullptr) {
    Log(40, "open [%s] failed\n", path.c_str());
    return KT_ERROR_FILE;
  }
  setvbuf(job->dataFile, nullptr, _IONBF, 0);
  return 0;
}

// The end of the package: forces what the file holds to disk.
void FinishPackage(Job* job) {
  if (job->dataFile == nullptr) {
    Log(10, "data file hasn't been opened yet\n");
    return;
  }
  fflush(job->dataFile);
  const int fd = KTFileno(job->dataFile);
  Log(20, "fd is %d\n", fd);
  if (fd >= 0 && KTFsync(fd) == 0) {
    Log(20, "KTFsync OK\n");
  } else {
    Log(40, "KTFsync failed!\n");
  }
}

}  // namespace

int DownloadStep(Job* job, int withLogin) {
  const int64_t freeKB = gDownloadFreeDiskQuery(KTRootDir, nullptr);
  if (freeKB <= kDownloadMinFreeKB) {
    Log(40, "out of disk space\n");
    return KT_ERROR_DISK_FULL;
  }
  const std::string path = PackagePath(job);
  const int64_t held = job->dataFile ? KTFtell(job->dataFile) : KTFileSize(path);
  if (held < 0 || held > INT32_MAX) {
    // No position that a request can carry.
    Log(40, "download: KTSeek failed\n");
    return KT_ERROR_SEEK;
  }
  job->fileOffset = static_cast<int32_t>(held);
  const int32_t at = job->fileOffset.load();
  Log(20, "download: ask server for offset %lu\n", static_cast<unsigned long>(static_cast<uint32_t>(at)));

  const std::string request = MakeBarePacket(at, 0);
  if (DRWritePacket(job, request.data(), static_cast<int>(request.size()), withLogin) !=
      static_cast<int>(request.size())) {
    Log(40, "download: Write PacketHeader failed\n");
    return KT_ERROR_NETWORK_SENDING;
  }
  uint32_t checksum = 0;
  int32_t offset = 0;
  int32_t size = 0;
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
  unsigned char* payload = area.data() + kPacketHeaderSize;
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
  if (size == 0) {
    FinishPackage(job);
    return JOB_TRANSFERRED;
  }

  if (job->dataFile == nullptr) {
    const int rc = OpenPackage(job, path);
    if (rc != 0) return rc;
  }
  if (KTSeek(job->dataFile, at, SEEK_SET) != 0) {
    Log(40, "download: KTSeek failed\n");
    return KT_ERROR_SEEK;
  }
  // The cipher keys every byte by its package position: a state left at another position is
  // rebuilt at this piece's offset.
  if (job->cipherState && job->cipherState->position != static_cast<uint64_t>(at)) FreeCipherState(job);
  if (PayloadDecrypt(job, payload, static_cast<size_t>(size)) != 0) return KT_ERROR_UNKNOWN_ERROR;
  const int written = static_cast<int>(KTFwrite(payload, 1, static_cast<size_t>(size), job->dataFile));
  if (written != size) {
    Log(40, "only wrote %d of %d bytes to disk\n", written, size);
    KTFclose(job->dataFile);
    job->dataFile = nullptr;
    return KT_ERROR_DISK_WRITE;
  }
  job->fileOffset = at + written;
  return 0;
}

int VerifyDownload(Job* job) {
  const std::string path = PackagePath(job);
  std::string text;
  KTStatInfo info;
  if (KTStat(path, &info) != 0 && errno == ENOENT) text = "0";
  GetFileChecksum(path, text);
  if (!text.empty() && text == job->checksum) {
    Log(20, "EOF: checksum verified OK!\n");
    return JOB_VERIFIED;
  }
  Log(40, "EOF: checksum verified failed!\n");
  return JOB_CHECKSUM_FAILED;
}
