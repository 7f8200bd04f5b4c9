#include "transfer/upload_window.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "codec/packet.h"
#include "log/log.h"
#include "model/globals.h"
#include "model/router_window.h"
#include "net/socket.h"
#include "platform/file_layer.h"
#include "store/paths.h"
#include "transfer/cipher.h"
#include "transfer/data_conn.h"
#include "transfer/upload_chunk.h"

namespace {

// Chunks read, ciphered and sent with one read of the file and one write to the socket.
constexpr int kBatchChunks = 32;
constexpr size_t kChunkPacket = kPacketHeaderSize + kUploadChunkMax;

struct InFlight {
  int32_t offset = 0;
  int32_t size = 0;
  bool last = false;
};

// The chunks sent and not yet confirmed, oldest first.
class Window {
 public:
  bool Empty() const { return count_ == 0; }
  int Count() const { return count_; }
  const InFlight& Oldest() const { return slots_[head_]; }
  void Push(const InFlight& c) {
    slots_[(head_ + count_) % slots_.size()] = c;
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
  std::array<InFlight, kRouterWindowMax> slots_{};
  int head_ = 0;
  int count_ = 0;
};

std::string PackagePath(const Job* job) {
  std::string path;
  JoinPath(job->jobDir, "data", path);
  return path;
}

struct Sender {
  Job* job = nullptr;
  int withLogin = 0;
  int32_t next = 0;  // package position of the next chunk to send
  bool ended = false;  // the chunk that ends the package is sent
  std::vector<unsigned char> stage;
  std::vector<unsigned char> packets;
};

// Reads, ciphers and sends up to want chunks from s.next, recording each in the window. Returns 0
// or a failure code (logged).
int SendBatch(Sender& s, Window& window, int want) {
  Job* job = s.job;
  // One byte more than the chunks: its presence tells that the last chunk read is not the end.
  const size_t ask = static_cast<size_t>(want) * kUploadChunkMax;
  s.stage.resize(ask + 1);
  bool moreAfter = false;
  const ssize_t got = UploadReadPackage(job, s.stage.data(), ask, s.next, moreAfter);
  if (got < 0) {
    Log(40, "upload: read failed at offset %d\n", s.next);
    return KT_ERROR_FILE;
  }
  const auto bytes = static_cast<size_t>(got);
  if (bytes == 0 && s.next != KTFileSize(PackagePath(job))) {
    Log(40, "file error at offset %d\n", s.next);
    return KT_ERROR_FILE;
  }
  // The cipher keys every byte by its package position. A state at another position (chunks
  // ciphered but never confirmed on an earlier connection) is rebuilt, which the cipher does at
  // fileOffset: that is where a step starts, and within a step the state runs on with the chunks.
  if (job->cipherState && job->cipherState->position != static_cast<uint64_t>(s.next)) {
    if (s.next != job->fileOffset.load()) {
      Log(40, "upload: cipher at %llu, chunk at %d\n",
          static_cast<unsigned long long>(job->cipherState->position), s.next);
      return KT_ERROR_UNKNOWN_ERROR;
    }
    FreeCipherState(job);
  }
  if (bytes > 0 && PayloadEncrypt(job, s.stage.data(), bytes) != 0) return KT_ERROR_UNKNOWN_ERROR;

  // Packets: header and payload, chunk after chunk (a package that ends here on a chunk boundary
  // is ended by a chunk of size 0 at its end).
  const int chunks = bytes == 0 ? 1 : static_cast<int>((bytes + kUploadChunkMax - 1) / kUploadChunkMax);
  s.packets.resize(static_cast<size_t>(chunks) * kChunkPacket);
  size_t len = 0;
  size_t from = 0;
  for (int i = 0; i < chunks; ++i) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(kUploadChunkMax, bytes - from));
    unsigned char* p = s.packets.data() + len;
    if (n > 0) std::memcpy(p + kPacketHeaderSize, s.stage.data() + from, static_cast<size_t>(n));
    const int32_t at = s.next + static_cast<int32_t>(from);
    SealPacket(p, at, n, static_cast<size_t>(n));
    Log(20, "to write off:%d n:%d\n", at, n);
    len += kPacketHeaderSize + static_cast<size_t>(n);
    from += static_cast<size_t>(n);
    InFlight c;
    c.offset = at;
    c.size = n;
    c.last = !moreAfter && from == bytes;
    window.Push(c);
  }
  if (DRWritePacket(job, s.packets.data(), static_cast<int>(len), s.withLogin) < static_cast<int>(len)) {
    Log(40, "upload: Write PacketHeader failed\n");
    return KT_ERROR_NETWORK_SENDING;
  }
  Log(10, "write successful\n");
  s.withLogin = 0;
  s.next += static_cast<int32_t>(bytes);
  s.ended = !moreAfter;
  return 0;
}

// Reads the acks that have arrived (at least one) and matches them against the window; taken
// counts the chunks confirmed. Returns 0, 50 when the chunk that ends the package is confirmed, or
// a failure code (logged).
int TakeAcks(Job* job, Window& window, int& taken) {
  thread_local std::vector<unsigned char> acks(kPacketHeaderSize * kRouterWindowMax);
  const size_t room = kPacketHeaderSize * static_cast<size_t>(window.Count());
  size_t have = 0;
  taken = 0;
  // At least one whole ack; then whatever else has arrived, up to the acks still due.
  while (have < kPacketHeaderSize || have % kPacketHeaderSize != 0) {
    const int r = SockRecv(job->dataSocket, acks.data() + have, static_cast<int>(room - have));
    if (r <= 0) {
      const int n = static_cast<int>(have % kPacketHeaderSize);
      Log(40, "upload: got partial packet %d %d %d\n", n >= 4 ? 4 : n, n >= 8 ? 4 : (n > 4 ? n - 4 : 0),
          n > 8 ? n - 8 : 0);
      job->fileOffset = -1;
      return KT_ERROR_NETWORK_RECEIVING;
    }
    have += static_cast<size_t>(r);
  }
  for (size_t at = 0; at < have; at += kPacketHeaderSize) {
    PacketHeader h;
    DecodePacketHeader(acks.data() + at, h);
    const InFlight chunk = window.Oldest();
    const int rc = UploadTakeAck(job, h, chunk.offset, chunk.size, chunk.last);
    if (rc < 0) return rc;
    window.Pop();
    ++taken;
    if (rc == JOB_TRANSFERRED) return rc;
  }
  return 0;
}

// What a windowed upload keeps between its steps on one connection: the chunks in flight, where
// the next chunk starts and how far the window has grown.
struct Flight {
  bool live = false;
  const Job* job = nullptr;
  uint64_t connection = 0;  // DataConnSerial of the connection the chunks went out on
  int32_t confirmed = 0;    // the job's fileOffset when the step ended
  int window = 0;
  Window inFlight;
  Sender s;
};
thread_local Flight tFlight;

}  // namespace

int UploadWindowFor(const Job* job) {
  if (gNeedTunneling.load() != 0 || job->routerWindow <= 0) return 0;
  return std::min(job->routerWindow, kRouterWindowMax);
}

int UploadWindowStep(Job* job, int withLogin, int window) {
  window = std::clamp(window, 1, kRouterWindowMax);
  if (int rc = UploadOpenPackage(job); rc != 0) return rc;
  Flight& f = tFlight;
  if (!f.live || f.job != job || f.connection != DataConnSerial() || job->dataSocket == -1 ||
      f.confirmed != job->fileOffset.load()) {
    // A new connection (or another job): nothing is in flight on it.
    f.live = true;
    f.job = job;
    f.connection = DataConnSerial();
    f.window = std::min(window, kUploadWindowStartChunks);
    f.inFlight.Clear();
    f.s.next = job->fileOffset.load();
    f.s.ended = false;
  }
  f.s.job = job;
  f.s.withLogin = withLogin;
  f.live = false;  // set again when the step ends with chunks in flight
  int confirmed = 0;
  for (;;) {
    const int limit = std::min(f.window, window);
    while (!f.s.ended && f.inFlight.Count() < limit && job->cancelRequested.load() == 0) {
      const int want = std::min(limit - f.inFlight.Count(), kBatchChunks);
      if (int rc = SendBatch(f.s, f.inFlight, want); rc != 0) return rc;
    }
    if (f.inFlight.Empty()) return 0;
    if (job->cancelRequested.load() != 0) {
      // The user cancelled: the chunks in flight are dropped with the connection (fileOffset
      // stays what the router confirmed), so that the worker sees the cancellation at once.
      Log(30, "upload: cancelled at %d, window dropped\n", job->fileOffset.load());
      CloseDataSock(job);
      return 0;
    }
    int taken = 0;
    if (int rc = TakeAcks(job, f.inFlight, taken); rc != 0) return rc;
    // The window grows by what was confirmed: it doubles every round trip up to its limit.
    f.window = std::min(window, f.window + taken);
    confirmed += taken;
    if (confirmed >= kUploadWindowRunChunks) {
      // Back to the worker between steps, the window still full on the wire.
      f.live = true;
      f.confirmed = job->fileOffset.load();
      return 0;
    }
  }
}
