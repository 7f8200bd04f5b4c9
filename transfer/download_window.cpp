#include "transfer/download_window.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "codec/packet.h"
#include "log/log.h"
#include "model/globals.h"
#include "model/router_window.h"
#include "transfer/data_conn.h"
#include "transfer/download_piece.h"

namespace {

// The requests sent and not yet answered, oldest first.
class Requests {
 public:
  bool Empty() const { return count_ == 0; }
  int Count() const { return count_; }
  int32_t Oldest() const { return slots_[head_]; }
  void Push(int32_t offset) {
    slots_[(head_ + count_) % slots_.size()] = offset;
    ++count_;
  }
  void Pop() {
    head_ = static_cast<int>((head_ + 1) % slots_.size());
    --count_;
  }
  void Clear() {
    head_ = 0;
    count_ = 0;
  }

 private:
  std::array<int32_t, kDownloadWindowMax> slots_{};
  int head_ = 0;
  int count_ = 0;
};

// The piece a request at offset asks for when the router serves whole pieces.
int32_t ExpectedPiece(const Job* job, int32_t offset) {
  return std::min<int32_t>(kDownloadPieceMax, job->fileSize - offset);
}

struct Asker {
  Job* job = nullptr;
  int withLogin = 0;
  int32_t next = 0;       // offset of the next request
  bool endAsked = false;  // the request at the package's end is sent
};

// Sends requests until window are in flight (or the package ends). Returns 0 or -150 (logged).
int Ask(Asker& a, Requests& inFlight, int window) {
  thread_local std::vector<unsigned char> out(kPacketHeaderSize * kDownloadWindowMax);
  size_t len = 0;
  while (inFlight.Count() < window && !a.endAsked) {
    SealPacket(out.data() + len, a.next, 0, 0);
    Log(20, "download: ask server for offset %lu\n", static_cast<unsigned long>(static_cast<uint32_t>(a.next)));
    len += kPacketHeaderSize;
    inFlight.Push(a.next);
    if (a.next >= a.job->fileSize) {
      a.endAsked = true;
    } else {
      a.next += ExpectedPiece(a.job, a.next);
    }
  }
  if (len == 0) return 0;
  if (DRWritePacket(a.job, out.data(), static_cast<int>(len), a.withLogin) != static_cast<int>(len)) {
    Log(40, "download: Write PacketHeader failed\n");
    return KT_ERROR_NETWORK_SENDING;
  }
  a.withLogin = 0;
  return 0;
}

// What a windowed download keeps between its steps on one connection: the requests in flight,
// the next offset to ask for and how far the window has grown.
struct Flight {
  bool live = false;
  const Job* job = nullptr;
  uint64_t connection = 0;  // DataConnSerial of the connection the requests went out on
  int window = 0;
  Requests inFlight;
  Asker a;
};
thread_local Flight tFlight;

}  // namespace

int DownloadWindowFor(const Job* job, int32_t at) {
  if (gNeedTunneling.load() != 0 || job->routerWindow <= 0) return 0;
  if (job->fileSize <= 0 || at >= job->fileSize) return 0;
  return std::min(job->routerWindow, kDownloadWindowMax);
}

int DownloadWindowStep(Job* job, int withLogin, int window) {
  window = std::clamp(window, 1, kDownloadWindowMax);
  Flight& f = tFlight;
  const int32_t held = job->fileOffset.load();
  if (!f.live || f.job != job || f.connection != DataConnSerial() || job->dataSocket == -1 ||
      f.inFlight.Empty() || f.inFlight.Oldest() != held) {
    // A new connection (or another job): nothing is in flight on it.
    f.job = job;
    f.connection = DataConnSerial();
    f.window = std::min(window, kDownloadWindowStartPieces);
    f.inFlight.Clear();
    f.a.next = held;
    f.a.endAsked = false;
  }
  f.live = false;  // set again when the step ends with requests in flight
  f.a.job = job;
  f.a.withLogin = withLogin;
  if (int rc = Ask(f.a, f.inFlight, std::min(f.window, window)); rc != 0) return rc;
  int stored = 0;
  while (!f.inFlight.Empty()) {
    const int32_t at = f.inFlight.Oldest();
    unsigned char* payload = nullptr;
    int32_t size = 0;
    if (int rc = DownloadTakeReply(job, at, payload, size); rc != 0) return rc;
    if (int rc = DownloadStorePiece(job, at, payload, size); rc != 0) return rc;
    f.inFlight.Pop();
    if (size != ExpectedPiece(job, at)) {
      // The requests in flight ask for offsets this piece does not end at: drop them with the
      // connection; the next step asks again from what the file holds.
      Log(30, "download: piece of %d bytes at %d where %d were due, window dropped\n", size, at,
          ExpectedPiece(job, at));
      CloseDataSock(job);
      return 0;
    }
    if (int rc = DownloadCheckSpace(job, job->fileOffset.load()); rc != 0) return rc;
    if (job->cancelRequested.load() != 0) {
      // The user cancelled: the requests in flight are dropped with the connection, so that the
      // worker sees the cancellation after this piece, as between one-step pieces.
      Log(30, "download: cancelled at %d, window dropped\n", job->fileOffset.load());
      CloseDataSock(job);
      return 0;
    }
    // The window grows by a request per piece stored, up to the window named.
    f.window = std::min(window, f.window + 1);
    ++stored;
    // New requests go out in batches, when half the window is free.
    if (f.inFlight.Count() <= f.window / 2) {
      if (int rc = Ask(f.a, f.inFlight, f.window); rc != 0) return rc;
    }
    if (stored >= kDownloadWindowRunPieces && !f.inFlight.Empty() && f.inFlight.Oldest() < job->fileSize) {
      // Back to the worker between steps, the requests still in flight.
      f.live = true;
      return 0;
    }
  }
  return 0;
}
