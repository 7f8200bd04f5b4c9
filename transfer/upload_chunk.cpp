/*
 * Opens the package, reads chunks at explicit offsets and judges the router's acks. Bytes read are
 * fed to the package sum, and the ack of the last chunk seals that sum. fileOffset moves forward
 * only in UploadTakeAck, after every check has passed.
 */
#include "transfer/upload_chunk.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "log/log.h"
#include "platform/byte_order.h"
#include "platform/file_layer.h"
#include "store/paths.h"
#include "transfer/package_sum.h"

int UploadOpenPackage(Job* job) {
  if (job->dataFile != nullptr) return 0;
  std::string path;
  JoinPath(job->jobDir, "data", path);
  job->dataFile = path.empty() ? nullptr : KTFopen(path, "rb");
  if (job->dataFile == nullptr) {
    Log(40, "open [%s] failed\n", path.c_str());
    return KT_ERROR_FILE;
  }
  return 0;
}

ssize_t UploadReadAt(int fd, unsigned char* to, size_t len, int64_t at) {
  size_t got = 0;
  while (got < len) {
    // Resumes after the bytes already read, so a short read does not pass for the end of the file.
    const ssize_t r = pread(fd, to + got, len - got, static_cast<off_t>(at + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

ssize_t UploadReadPackage(Job* job, unsigned char* to, size_t len, int64_t at, bool& more) {
  // With len 8192, a result of 8193 means more follows and 8192 bytes are reported; 8192 or fewer
  // means the file ends here.
  const ssize_t got = UploadReadAt(KTFileno(job->dataFile), to, len + 1, at);
  if (got < 0) return -1;
  more = static_cast<size_t>(got) > len;
  const size_t bytes = more ? len : static_cast<size_t>(got);
  // Summed before the caller enciphers the buffer in place, and without the extra byte, which
  // belongs to the next chunk.
  PackageSumMoved(job, at, to, bytes);
  return static_cast<ssize_t>(bytes);
}

int UploadTakeAck(Job* job, const PacketHeader& ack, int32_t at, int32_t n, bool last) {
  Log(20, "Got ack: offset=%d, size=%d\n", ack.offset, ack.size);
  // The checksum test works on header bytes, so the decoded fields are put back into big-endian
  // order.
  std::array<unsigned char, kPacketHeaderSize> header;
  PutBE32(header.data(), ack.checksum);
  PutBE32(header.data() + 4, static_cast<uint32_t>(ack.offset));
  PutBE32(header.data() + 8, static_cast<uint32_t>(ack.size));
  if (!PacketChecksumMatches(header.data(), 0)) {
    Log(40, "2checksum failed\n");
    return KT_ERROR_UNKNOWN_ERROR;
  }
  if (ack.offset != at) {
    Log(40, "confirmedOffset(%d) != jb->fileOffset(%d)\n", ack.offset, at);
    job->fileOffset = -1;
    return KT_ERROR_UNKNOWN_ERROR;
  }
  // Unlike a wrong offset, this leaves fileOffset at the start of the chunk.
  if (ack.size != n) {
    Log(40, "confirmedSize(%d) != nReadFromFile(%d)\n", ack.size, n);
    return KT_ERROR_UNKNOWN_ERROR;
  }
  job->fileOffset = at + n;
  if (last) {
    // Without an open file the sum stays unsealed and its getters return false.
    PackageSumSeal(job, job->dataFile != nullptr ? KTFileno(job->dataFile) : -1);
    Log(20, "send file transfer completed!\n");
    return JOB_TRANSFERRED;
  }
  return 0;
}
