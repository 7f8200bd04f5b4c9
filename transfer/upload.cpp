#include "transfer/upload.h"

#include <array>
#include <cstdio>
#include <string>

#include "codec/packet.h"
#include "log/log.h"
#include "platform/byte_order.h"
#include "platform/file_layer.h"
#include "store/paths.h"
#include "transfer/cipher.h"
#include "transfer/data_conn.h"
#include "transfer/upload_chunk.h"
#include "transfer/upload_window.h"

namespace {

// The package file's path; empty (logged by the path builder's caller) when it does not fit.
std::string PackagePath(const Job* job) {
  std::string path;
  JoinPath(job->jobDir, "data", path);
  return path;
}

// Asks the router where the upload resumes.
int AskResumePoint(Job* job, int withLogin) {
  const std::string question = MakeBarePacket(kResumeQuestionOffset, 0);
  if (DRWritePacket(job, question.data(), static_cast<int>(question.size()), withLogin) !=
      static_cast<int>(question.size())) {
    Log(40, "upload: Write PacketHeader failed\n");
    return KT_ERROR_NETWORK_SENDING;
  }
  uint32_t checksum = 0;
  int32_t offset = 0;
  int32_t size = 0;
  DRReadCounts counts;
  if (DRReadReplyHeader(job, checksum, offset, size, &counts) != 0) {
    Log(40, "upload: partial error %d %d %d\n", counts.checksum, counts.offset, counts.size);
    return KT_ERROR_NETWORK_RECEIVING;
  }
  Log(20, "upload: got %d %d %d\n", static_cast<int>(checksum), offset, size);
  if (PacketChecksum(offset, size, nullptr, 0) != checksum) {
    Log(20, "lchecksum failed\n");
    return KT_ERROR_UNKNOWN_ERROR;
  }
  Log(10, "lchecksum succ\n");
  const int64_t fileSize = KTFileSize(PackagePath(job));
  if (static_cast<uint32_t>(offset) > static_cast<uint64_t>(fileSize < 0 ? 0 : fileSize)) {
    Log(40, "confirmedOffset(%d) error\n", offset);
    return KT_ERROR_UNKNOWN_ERROR;
  }
  job->fileOffset = offset;
  return 0;
}

// Reads the chunk at offset at into payload (room for kUploadChunkMax + 1 bytes) with one
// positioned read, one byte more than a chunk: the chunk is the last one when that byte is not
// there, so the end is found without asking the file's size per chunk. Returns the chunk's length
// or -1; last tells whether the chunk ends the file.
int ReadChunk(Job* job, int64_t at, unsigned char* payload, bool& last) {
  bool more = false;
  const ssize_t got = UploadReadPackage(job, payload, kUploadChunkMax, at, more);
  if (got < 0) return -1;
  last = !more;
  return static_cast<int>(got);
}

// Sends the chunk at fileOffset and takes its ack.
int SendChunk(Job* job, int withLogin) {
  if (int rc = UploadOpenPackage(job); rc != 0) return rc;
  const int32_t at = job->fileOffset.load();
  // Header, payload and the one byte that tells whether the chunk is the last.
  std::array<unsigned char, kPacketHeaderSize + kUploadChunkMax + 1> area;
  unsigned char* payload = area.data() + kPacketHeaderSize;
  bool last = false;
  const int n = ReadChunk(job, at, payload, last);
  if (n < 0) {
    Log(40, "upload: read failed at offset %d\n", at);
    return KT_ERROR_FILE;
  }
  if (n == 0 && at != KTFileSize(PackagePath(job))) {
    Log(40, "file error at offset %d\n", at);
    return KT_ERROR_FILE;
  }
  if (n > 0) {
    // The cipher keys every byte by its package position: a state left at another position (a
    // chunk that was ciphered but not confirmed) is rebuilt at this chunk's offset.
    if (job->cipherState && job->cipherState->position != static_cast<uint64_t>(at)) FreeCipherState(job);
    if (PayloadEncrypt(job, payload, static_cast<size_t>(n)) != 0) return KT_ERROR_UNKNOWN_ERROR;
  }
  Log(20, "to write off:%d n:%d\n", at, n);
  SealPacket(area.data(), at, n, static_cast<size_t>(n));
  const int len = static_cast<int>(kPacketHeaderSize) + n;
  if (DRWritePacket(job, area.data(), len, withLogin) < len) {
    Log(40, "upload: Write PacketHeader failed\n");
    return KT_ERROR_NETWORK_SENDING;
  }
  Log(10, "write successful\n");

  uint32_t checksum = 0;
  int32_t offset = 0;
  int32_t size = 0;
  DRReadCounts counts;
  if (DRReadReplyHeader(job, checksum, offset, size, &counts) != 0) {
    Log(40, "upload: got partial packet %d %d %d\n", counts.checksum, counts.offset, counts.size);
    job->fileOffset = -1;
    return KT_ERROR_NETWORK_RECEIVING;
  }
  PacketHeader ack;
  ack.checksum = checksum;
  ack.offset = offset;
  ack.size = size;
  return UploadTakeAck(job, ack, at, n, last);
}

}  // namespace

int UploadStep(Job* job, int withLogin) {
  if (job->fileOffset.load() < 0) return AskResumePoint(job, withLogin);
  if (const int window = UploadWindowFor(job); window > 0) return UploadWindowStep(job, withLogin, window);
  return SendChunk(job, withLogin);
}
