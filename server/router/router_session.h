// One data router connection as a state machine over bytes: it takes the bytes a peer sends and
// produces the bytes to send back, one reply at a time. Sockets, timers and storage stay outside:
// the connection feeds it (data_router.cpp), and a RouterBackend checks logins and holds the
// package.
//
// A connection speaks one of two forms, chosen by its first bytes:
// - plain: a login part, then requests (a 12-byte packet header and its payload) back to back;
// - HTTP: POST requests to the handler (http_wrap.h), each body a login part and one request; a
//   later request on a kept-alive connection may leave the login part out.
// Requests and replies are those of the packet codec (codec/packet.h):
//   uploader: resume question (offset -1, size 0) -> offset = bytes on disk; chunk (offset p <=
//             bytes held, size 1 .. 8192, p + size <= package size) -> (p, size) once written
//             (consecutive chunks that arrive together are written as one run, see FlushWrites);
//             end (offset = package size = bytes held, size 0) -> (package size, 0) once flushed;
//   downloader: (offset p <= package size, size 0) -> (p, n) and n package bytes from p, n up to
//             76032, 0 at the end.
// Anything else (bad login, bad checksum, an offset or size out of range, a request of the other
// role) ends the connection without a reply; the reason says why, for the log.
//
// Threads: a session and its backend are used by one handler at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/uio.h>

#include "server/router/http_wrap.h"
#include "server/router/router_login.h"

// What a session needs from the router for one connection.
class RouterBackend {
 public:
  virtual ~RouterBackend() = default;
  // Checks the login against the job store and opens the job's package. Returns the role (kNone
  // with reason set when the peer may do nothing); for a role, fileSize is the package size and
  // held the bytes the package file holds now.
  virtual RouterRole Login(const RouterLogin& login, int64_t& fileSize, int64_t& held,
                           std::string& reason) = 0;
  // Uploader: forces the package file to disk and records its size; returns that size, or -1.
  virtual int64_t FlushHeld() = 0;
  // Uploader: writes n bytes at offset. Returns 0 or -1.
  virtual int WriteAt(int64_t offset, const void* data, size_t n) = 0;
  // Uploader: writes the count pieces of iov one after the other from offset, as one write where
  // the backend can. Returns 0 or -1. This form calls WriteAt for each piece.
  virtual int WriteRunAt(int64_t offset, const iovec* iov, int count);
  // Downloader: reads exactly n bytes at offset into out. Returns 0 or -1.
  virtual int ReadAt(int64_t offset, void* out, size_t n) = 0;
  // Downloader: the checksum of the reply header for the piece of n bytes at offset when the
  // backend knows it without reading the piece (from an earlier reply of the same package), and
  // the backend can send the piece from its file itself (FileSpan). This form knows none.
  virtual bool KnownPieceSum(int64_t /*offset*/, size_t /*n*/, uint32_t& /*sum*/) { return false; }
  // Downloader: the checksum of a reply header just made for the piece of n bytes at offset, for
  // later replies of the same package. This form forgets it.
  virtual void NotePieceSum(int64_t /*offset*/, size_t /*n*/, uint32_t /*sum*/) {}
};

// A reply's payload that stays in the package file: len bytes from offset, to be sent after the
// first at bytes of the reply buffer (and before the rest).
struct FileSpan {
  size_t at = 0;
  int64_t offset = 0;
  size_t len = 0;
};

enum class SessionStep {
  kNeedMore,       // nothing to send: receive more bytes
  kReply,          // send out, then call Step again
  kReplyAndClose,  // send out, then close the connection
  kClose,          // close the connection now (closeReason() says why)
};

class RouterSession {
 public:
  explicit RouterSession(RouterBackend& backend);
  RouterSession(const RouterSession&) = delete;
  RouterSession& operator=(const RouterSession&) = delete;

  // Appends received bytes. Call only after Step asked for more (the session holds at most the
  // rest of one request plus one receive buffer; a peer may send requests ahead of the replies,
  // which Step then answers one after the other).
  void Receive(const void* data, size_t n);
  // The same without the copy: room for at least minRoom received bytes, to be filled by the
  // caller and handed over with Received(n), n <= the room's size. Same rule as Receive.
  char* ReceiveArea(size_t minRoom, size_t& room);
  void Received(size_t n) { end_ += n; }
  // Works on the received bytes until one reply is ready or more bytes are needed; out is
  // replaced by the reply.
  SessionStep Step(std::string& out);
  // Step flushes the written run before each reply it hands out, so every reply may be sent as
  // it comes.
  //
  // The same, with the reply appended to out (replies of requests that arrived together are sent
  // with one write). A step that closes leaves out as it was, less the acks of a run that could
  // not be written. Upload chunks that follow one another are gathered into one run and written
  // together: their acks are in out before their bytes are written, so the caller must call
  // FlushWrites before it sends any of out; a step that returns kNeedMore or kClose has flushed
  // already. When spans is given and the backend can send pieces from its file, a download reply
  // may leave its payload in the file: out then holds the header and spans names the payload.
  SessionStep StepAppend(std::string& out, std::vector<FileSpan>* spans = nullptr);
  // Writes the run of upload chunks gathered so far. True when it is written (or there was none);
  // false when the write failed: the session is closed and the acks of the run are cut from out.
  bool FlushWrites(std::string& out);
  // True when no byte of a next request has arrived: the connection is between requests.
  bool BetweenRequests() const;
  const std::string& closeReason() const { return closeReason_; }
  RouterRole role() const { return role_; }
  const std::string& jobId() const { return jobId_; }

 private:
  enum class State {
    kStart,
    kLoginHeader,
    kLoginBody,
    kPacketHeader,
    kPayload,
    kHttpHeader,
    kHttpBody,
    kClosed
  };

  SessionStep Close(const std::string& reason);
  // StepAppend's work without the flush at its end.
  SessionStep Advance(std::string& out, std::vector<FileSpan>* spans);
  // Checks a decoded login text and takes its role. False after Close.
  bool TakeLogin(const std::string& text);
  // Answers the request packet[0 .. 12 + payloadLen). False after Close.
  bool Answer(const unsigned char* packet, size_t payloadLen, std::string& reply,
              std::vector<FileSpan>* spans = nullptr);
  // Adds one upload chunk to the run (writing the run first when the chunk does not follow it).
  // False after Close.
  bool AddToRun(int64_t offset, const unsigned char* data, size_t n, std::string& reply);
  // Refuses a header whose size is out of range for the role before its payload is read.
  bool SizeAllowed(int32_t size) const;
  SessionStep HttpBody(std::string& out);
  size_t Available() const { return end_ - pos_; }
  const unsigned char* Data() const { return reinterpret_cast<const unsigned char*>(in_.data()) + pos_; }

  RouterBackend& backend_;
  State state_ = State::kStart;
  std::vector<char> in_;  // received bytes are in_[pos_ .. end_)
  size_t pos_ = 0;        // first unconsumed byte of in_
  size_t end_ = 0;        // end of the received bytes
  size_t want_ = 0;       // bytes of the current unit (login body, payload, HTTP body)
  DrHttpRequest request_;
  RouterRole role_ = RouterRole::kNone;
  std::string jobId_;
  int64_t fileSize_ = 0;
  int64_t held_ = 0;
  std::string closeReason_;
  // The run of upload chunks received but not yet written: they point into in_, which stays put
  // until the run is written (a step that needs more bytes writes it first).
  std::vector<iovec> run_;
  int64_t runStart_ = 0;
  int64_t runEnd_ = 0;
  size_t runOutStart_ = 0;  // where the first ack of the run stands in out
};
