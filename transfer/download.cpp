#include "transfer/download.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include "codec/checksum.h"
#include "codec/package_digest.h"
#include "codec/packet.h"
#include "log/log.h"
#include "platform/file_layer.h"
#include "store/paths.h"
#include "transfer/data_conn.h"
#include "transfer/download_piece.h"
#include "transfer/download_window.h"
#include "transfer/package_sum.h"

namespace {

std::string PackagePath(const Job* job) {
  std::string path;
  JoinPath(job->jobDir, "data", path);
  return path;
}

}  // namespace

int DownloadStep(Job* job, int withLogin) {
  int32_t at = 0;
  if (!DownloadWritesPackage(job)) {
    // A fresh file state: the length on disk is the progress.
    if (int rc = DownloadCheckSpace(job, 0); rc != 0) return rc;
    if (int rc = DownloadHeld(job, at); rc != 0) return rc;
  } else {
    if (int rc = DownloadHeld(job, at); rc != 0) return rc;
    if (int rc = DownloadCheckSpace(job, at); rc != 0) return rc;
  }
  if (const int window = DownloadWindowFor(job, at); window > 0) return DownloadWindowStep(job, withLogin, window);
  Log(20, "download: ask server for offset %lu\n", static_cast<unsigned long>(static_cast<uint32_t>(at)));

  const std::string request = MakeBarePacket(at, 0);
  if (DRWritePacket(job, request.data(), static_cast<int>(request.size()), withLogin) !=
      static_cast<int>(request.size())) {
    Log(40, "download: Write PacketHeader failed\n");
    return KT_ERROR_NETWORK_SENDING;
  }
  unsigned char* payload = nullptr;
  int32_t size = 0;
  if (int rc = DownloadTakeReply(job, at, payload, size); rc != 0) return rc;
  return DownloadStorePiece(job, at, payload, size);
}

int VerifyDownload(Job* job) {
  const std::string path = PackagePath(job);
  std::string text;
  KTStatInfo info;
  if (KTStat(path, &info) != 0) {
    if (errno == ENOENT) text = "0";
    GetFileChecksum(path, text);
  } else if (!PackageSumText(job, path, text)) {
    // The transfer did not move the whole file on this thread, or the file changed since: it is
    // read once here.
    GetFileChecksum(path, text);
  }
  if (text.empty() || text != job->checksum) {
    Log(40, "EOF: checksum verified failed!\n");
    return JOB_CHECKSUM_FAILED;
  }
  // A job whose sender named a digest is held to it as well: the checksum alone can be made to
  // match again by anyone on the data connection.
  if (IsKnownPackageDigest(job->packageDigest)) {
    std::string digest;
    if (!PackageSumDigest(job, path, digest) && !FilePackageDigest(path, digest)) {
      if (errno == ENOENT) digest = PackageDigestStream().Text();
    }
    if (digest != job->packageDigest) {
      Log(40, "EOF: package digest differs (%s, not %s)!\n", digest.c_str(), job->packageDigest.c_str());
      return JOB_CHECKSUM_FAILED;
    }
    Log(20, "EOF: package digest verified OK!\n");
  }
  Log(20, "EOF: checksum verified OK!\n");
  return JOB_VERIFIED;
}
