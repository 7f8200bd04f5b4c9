// Feeds arbitrary bytes as a data router's replies to UploadStep or DownloadStep over a socket
// pair, running steps with the worker's rules until one does not return 0, and checks the
// contract after each: only the step's own codes, fileOffset within the package, and a download
// file that grows only by an accepted piece (never on a failure).
//
// Input: byte 0 picks the mode (bit 0 download, bit 1 wrapped in HTTP, bit 2 AES instead of the
// scrambler), byte 1 the upload's starting fileOffset (0xff: -1, else 0 to 4 times 4096) or the
// download's bytes already held (times 4096); the rest is what the router sends.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "model/globals.h"
#include "model/job.h"
#include "net/socket.h"
#include "platform/file_layer.h"
#include "transfer/data_conn.h"
#include "transfer/download.h"
#include "transfer/upload.h"

namespace {

constexpr int32_t kPackageSize = 20000;
constexpr size_t kMaxInput = 120000;

int64_t PlentyOfSpace(const std::string&, uint32_t*) {
  return 1 << 30;
}

std::string Scratch() {
  const char* dir = std::getenv("FUZZ_SCRATCH");
  return dir ? dir : ".";
}

void WriteBytes(const std::string& path, size_t n) {
  FILE* f = KTFopen(path, "wb");
  if (!f) std::abort();
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7);
  if (n && KTFwrite(bytes.data(), 1, n, f) != n) std::abort();
  KTFclose(f);
}

bool Allowed(int rc, bool download) {
  switch (rc) {
    case 0:
    case JOB_TRANSFERRED:
    case KT_ERROR_UNKNOWN_ERROR:
    case KT_ERROR_NETWORK_SENDING:
    case KT_ERROR_NETWORK_RECEIVING:
      return true;
    case KT_ERROR_FILE:
    case KT_ERROR_SEEK:
      return true;
    case KT_ERROR_DISK_WRITE:
    case KT_ERROR_DISK_FULL:
      return download;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  static bool ready = false;
  static std::string upDir, downDir;
  if (!ready) {
    SockStartup();
    gSocketTimeout = 1;
    gDownloadFreeDiskQuery = PlentyOfSpace;
    KTRootDir = Scratch();
    upDir = KTRootDir + "/up";
    downDir = KTRootDir + "/down";
    KTMkDir(upDir, 0755);
    KTMkDir(downDir, 0755);
    WriteBytes(upDir + "/data", kPackageSize);
    ready = true;
  }
  const bool download = data[0] & 1;
  gNeedTunneling = (data[0] & 2) ? 10 : 0;
  SetProxyHost("0.0.0.0");

  Job job;
  InitJob(&job);
  job.jobId = "12345678901234567890";
  job.senderAcct = "a@a.example/PC";
  job.nReceivers = 1;
  job.receiverAcct[0] = "b@b.example/PC";
  job.fileSize = kPackageSize;
  job.dataRouterIp = "127.0.0.1";
  job.dataRouterPort = 8080;
  job.encalg = (data[0] & 4) ? 1 : 0;
  job.enckey = "AAECAwQFBgcICQoLDA0ODw==";
  job.uIndex = download ? 1 : -1;
  const std::string packagePath = (download ? downDir : upDir) + "/data";
  job.jobDir = download ? downDir : upDir;
  if (download) {
    KTUnlink(packagePath);
    const size_t held = static_cast<size_t>(data[1] % 8) * 4096;
    if (held) WriteBytes(packagePath, held);
  } else {
    job.fileOffset = data[1] == 0xff ? -1 : static_cast<int32_t>(data[1] % 5) * 4096;
  }

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  int big = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const ssize_t put = write(fds[1], data + 2, size - 2);
  (void)put;  // what did not fit is simply not sent
  shutdown(fds[1], SHUT_WR);
  job.dataSocket = fds[0];

  for (int step = 0; step < 8; ++step) {
    const int64_t before = KTFileSize(packagePath);
    const int withLogin = step == 0 || gNeedTunneling.load() == 10;
    const int rc = download ? DownloadStep(&job, withLogin) : UploadStep(&job, withLogin);
    if (!Allowed(rc, download)) std::abort();
    const int32_t offset = job.fileOffset.load();
    if (offset < -1 || offset > kPackageSize + 76032 * 8) std::abort();
    if (!download && offset > kPackageSize) std::abort();
    if (!download && rc == JOB_TRANSFERRED && offset != kPackageSize) std::abort();
    if (download) {
      if (job.dataFile) fflush(job.dataFile);
      const int64_t after = KTFileSize(packagePath);
      if (rc != 0 && after != before) std::abort();
      if (rc == 0 && (after <= before || after - before > 76032 || after != offset)) std::abort();
    }
    if (rc != 0) break;
    if (job.httpFlags & 8) break;  // the worker would close this connection now
  }
  CloseDataSock(&job);
  if (job.dataFile) {
    KTFclose(job.dataFile);
    job.dataFile = nullptr;
  }
  close(fds[1]);
  FreeJob(&job);
  return 0;
}
