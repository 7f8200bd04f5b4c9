/*
 * Turns the bytes a peer sends into logins, upload writes and download replies. Received bytes
 * wait in in_ between pos_ and end_; Advance moves through the states, consumes one whole unit at
 * a time and hands plain requests to Answer directly and HTTP ones through HttpBody. Upload chunks
 * are not copied: run_ holds pointers into in_ until FlushWrites writes them, so that must happen
 * before the buffer moves and before their acks go out. held_ already counts gathered chunks, and
 * a failure ends in state kClosed, from which no step leads back.
 */
#include "server/router/router_session.h"

#include <algorithm>
#include <cstring>

#include "codec/packet.h"
#include "platform/byte_order.h"

namespace {

// The largest body of a wrapped request: a login part and an upload chunk.
constexpr int64_t kMaxHttpBody = kLoginPartMax + kPacketHeaderSize + kUploadChunkMax;
// A run of upload chunks is written once it holds this many chunks or bytes.
constexpr size_t kRunMaxChunks = 128;
// Full chunks of 8192 bytes reach both limits together, as 128 * 8192 is 1048576; with smaller
// chunks the count ends the run first.
constexpr int64_t kRunMaxBytes = 1 << 20;

}  // namespace

int RouterBackend::WriteRunAt(int64_t offset, const iovec* iov, int count) {
  for (int i = 0; i < count; ++i) {
    if (WriteAt(offset, iov[i].iov_base, iov[i].iov_len) != 0) return -1;
    offset += static_cast<int64_t>(iov[i].iov_len);
  }
  return 0;
}

RouterSession::RouterSession(RouterBackend& backend) : backend_(backend) {}

bool RouterSession::FlushWrites(std::string& out) {
  if (run_.empty()) return true;
  const int rc = backend_.WriteRunAt(runStart_, run_.data(), static_cast<int>(run_.size()));
  // The run is dropped whether or not the write worked, so a failed run is not tried again and
  // run_ no longer points into in_. If 24 bytes of replies stood in out when the run began and
  // three 12-byte acks followed, a failure cuts out from 60 back to 24.
  run_.clear();
  if (rc == 0) return true;
  // None of the run's acks may leave: the bytes they confirm may be missing.
  if (out.size() > runOutStart_) out.resize(runOutStart_);
  Close("package cannot be written");
  return false;
}

char* RouterSession::ReceiveArea(size_t minRoom, size_t& room) {
  if (!run_.empty()) {
    // The run points into the buffer that is about to move: write it now. (Callers flush before
    // they receive; this keeps the buffer safe all the same.)
    std::string none;
    FlushWrites(none);
  }
  if (pos_ == end_) {
    pos_ = 0;
    end_ = 0;
  } else if (in_.size() - end_ < minRoom && pos_ > 0) {
    // Move the unconsumed bytes (a part of one request) to the front.
    std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
    // Example: with pos_ 9000 and end_ 9500 the 500 waiting bytes now start at 0, leaving pos_ 0
    // and end_ 500. Data() pointers taken before the move no longer match their bytes.
    end_ -= pos_;
    pos_ = 0;
  }
  if (in_.size() - end_ < minRoom) in_.resize(end_ + minRoom);
  room = in_.size() - end_;
  return in_.data() + end_;
}

void RouterSession::Receive(const void* data, size_t n) {
  size_t room = 0;
  char* at = ReceiveArea(n, room);
  std::memcpy(at, data, n);
  Received(n);
}

bool RouterSession::BetweenRequests() const {
  return Available() == 0 &&
         (state_ == State::kStart || state_ == State::kPacketHeader || state_ == State::kHttpHeader);
}

SessionStep RouterSession::Close(const std::string& reason) {
  state_ = State::kClosed;
  closeReason_ = reason;
  return SessionStep::kClose;
}

bool RouterSession::TakeLogin(const std::string& text) {
  RouterLogin login;
  std::string reason;
  if (ParseRouterLogin(text, login, reason) != 0) {
    Close("bad login text: " + reason);
    return false;
  }
  int64_t fileSize = 0;
  int64_t held = 0;
  RouterRole role = backend_.Login(login, fileSize, held, reason);
  if (role == RouterRole::kNone) {
    // The job id goes to the log only in its valid form (digits); anything else is the peer's text.
    bool digits = !login.jobId.empty() && login.jobId.size() <= 40 &&
                  login.jobId.find_first_not_of("0123456789") == std::string::npos;
    Close("login refused for job [" + (digits ? login.jobId : std::string("?")) + "]: " + reason);
    return false;
  }
  // The fields change only once the backend has accepted the login. On a kept-alive HTTP
  // connection a later body may carry a login again, and it then replaces role, job and sizes.
  role_ = role;
  jobId_ = login.jobId;
  fileSize_ = fileSize;
  held_ = held;
  return true;
}

bool RouterSession::SizeAllowed(int32_t size) const {
  if (role_ == RouterRole::kUploader) return size >= 0 && size <= kUploadChunkMax;
  return size == 0;
}

bool RouterSession::Answer(const unsigned char* packet, size_t payloadLen, std::string& reply,
                           std::vector<FileSpan>* spans) {
  PacketHeader h;
  DecodePacketHeader(packet, h);
  if (!PacketChecksumMatches(packet, payloadLen)) {
    Close("bad packet checksum");
    return false;
  }
  const int64_t offset = h.offset;
  const int64_t size = h.size;
  if (role_ == RouterRole::kDownloader) {
    if (size != 0 || offset < 0) {
      Close("not a download request");
      return false;
    }
    if (offset > fileSize_) {
      Close("download offset " + std::to_string(offset) + " past the package size " +
            std::to_string(fileSize_));
      return false;
    }
    // For a package of 100000 bytes, offset 0 gives 76032, offset 76032 gives the remaining 23968
    // and offset 100000 gives 0, which is answered by a header alone.
    size_t n = static_cast<size_t>(std::min<int64_t>(kDownloadPieceMax, fileSize_ - offset));
    uint32_t sum = 0;
    if (spans != nullptr && n > 0 && backend_.KnownPieceSum(offset, n, sum)) {
      // The header alone; the payload goes from the package file to the socket unchanged.
      unsigned char head[kPacketHeaderSize];
      PutBE32(head, sum);
      PutBE32(head + 4, static_cast<uint32_t>(h.offset));
      PutBE32(head + 8, static_cast<uint32_t>(n));
      reply.append(reinterpret_cast<const char*>(head), kPacketHeaderSize);
      spans->push_back(FileSpan{reply.size(), offset, n});
      return true;
    }
    // The piece is read straight into its place behind the replies already waiting.
    const size_t base = reply.size();
    reply.resize(base + kPacketHeaderSize + n);
    if (n > 0 && backend_.ReadAt(offset, reply.data() + base + kPacketHeaderSize, n) != 0) {
      reply.resize(base);
      Close("package cannot be read");
      return false;
    }
    SealPacket(reply.data() + base, h.offset, static_cast<int32_t>(n), n);
    // SealPacket has put the checksum in the first four bytes of the header; noting it lets a
    // later request for the same offset and length take the short way above.
    if (n > 0) backend_.NotePieceSum(offset, n, GetBE32(reply.data() + base));
    return true;
  }
  // Uploader.
  if (offset == kResumeQuestionOffset && size == 0) {
    // Gathered chunks must reach the file before FlushHeld measures it, or the answer could leave
    // out bytes already counted in held_.
    if (!FlushWrites(reply)) return false;
    int64_t held = backend_.FlushHeld();
    if (held < 0) {
      Close("package cannot be flushed");
      return false;
    }
    // A file longer than the package counts as just complete, so the peer is not told to resume
    // past the end.
    held_ = std::min(held, fileSize_);
    reply += MakeBarePacket(static_cast<int32_t>(held_), 0);
    return true;
  }
  if (offset < 0 || size < 0 || size > kUploadChunkMax) {
    Close("bad upload request");
    return false;
  }
  // An offset below held_ is let through and rewrites bytes; one above it would leave a hole in
  // the file. With 16384 held, offsets 8192 and 16384 pass and 16385 does not.
  if (offset > held_) {
    Close("upload offset " + std::to_string(offset) + " past the held size " + std::to_string(held_));
    return false;
  }
  if (size == 0) {
    if (offset != fileSize_ || held_ != fileSize_) {
      Close("end of upload at " + std::to_string(offset) + " with " + std::to_string(held_) + " of " +
            std::to_string(fileSize_) + " bytes held");
      return false;
    }
    if (!FlushWrites(reply) || backend_.FlushHeld() != fileSize_) {
      // A failed FlushWrites has already closed the session with its own reason, which must not be
      // overwritten.
      if (state_ != State::kClosed) Close("package cannot be flushed");
      return false;
    }
    reply += MakeBarePacket(h.offset, 0);
    return true;
  }
  if (held_ == fileSize_) {
    Close("the package is complete");
    return false;
  }
  if (offset + size > fileSize_) {
    Close("upload chunk ends past the package size");
    return false;
  }
  if (!AddToRun(offset, packet + kPacketHeaderSize, payloadLen, reply)) return false;
  // A chunk sent again does not lower the count: with 16384 held, 8192 bytes at offset 0 leave
  // 16384.
  held_ = std::max(held_, offset + size);
  // The chunk that completes the package also records it as held, so that the sender's report of
  // the finished upload (which follows this ack) finds the package whole.
  if (held_ == fileSize_) {
    if (!FlushWrites(reply)) return false;
    if (backend_.FlushHeld() != fileSize_) {
      Close("package cannot be flushed");
      return false;
    }
  }
  reply += MakeBarePacket(h.offset, h.size);
  return true;
}

bool RouterSession::AddToRun(int64_t offset, const unsigned char* data, size_t n, std::string& reply) {
  // A run must be one unbroken stretch, since it is written from runStart_ alone. A chunk at 8192
  // joins a run covering 0 to 8192; one at 0 again starts a new run, which also keeps overlapping
  // chunks in arrival order.
  if (!run_.empty() && (offset != runEnd_ || run_.size() >= kRunMaxChunks || runEnd_ - runStart_ >= kRunMaxBytes)) {
    if (!FlushWrites(reply)) return false;
  }
  if (run_.empty()) {
    runStart_ = offset;
    runEnd_ = offset;
    runOutStart_ = reply.size();
  }
  run_.push_back(iovec{const_cast<unsigned char*>(data), n});
  runEnd_ += static_cast<int64_t>(n);
  return true;
}

SessionStep RouterSession::HttpBody(std::string& out) {
  const unsigned char* body = Data();
  const size_t len = want_;
  // Consuming the body only moves pos_; body stays readable, since in_ changes only when more
  // bytes are received.
  pos_ += len;
  state_ = State::kHttpHeader;
  size_t at = 0;
  // A kept-alive connection that has logged in may send a bare request.
  bool bare = false;
  if (role_ != RouterRole::kNone && len >= kPacketHeaderSize) {
    PacketHeader h;
    DecodePacketHeader(body, h);
    // A body of 8204 bytes whose size field says 8192 is a bare request, because 8192 + 12 fills
    // it exactly. Before the first login this is not tried, so that body has to start with a login
    // part.
    bare = h.size >= 0 && static_cast<uint64_t>(h.size) + kPacketHeaderSize == len;
  }
  if (!bare) {
    std::string text;
    int used = DecodeLoginPart(body, len, text);
    if (used < 0) return Close("bad login part");
    if (!TakeLogin(text)) return SessionStep::kClose;
    at = static_cast<size_t>(used);
  }
  if (len - at < kPacketHeaderSize) return Close("request body too short");
  PacketHeader h;
  DecodePacketHeader(body + at, h);
  if (!SizeAllowed(h.size)) return Close("request size out of range");
  if (static_cast<uint64_t>(h.size) + kPacketHeaderSize != len - at)
    return Close("request body length mismatch");
  std::string reply;
  // The reply is built apart since its length goes into the HTTP header. The run must be written
  // here: runOutStart_ counts in reply, not in out, and would cut at the wrong place later.
  if (!Answer(body + at, static_cast<size_t>(h.size), reply) || !FlushWrites(reply)) return SessionStep::kClose;
  out += DrHttpReplyHeader(request_, reply.size());
  out += reply;
  return request_.keepAlive ? SessionStep::kReply : SessionStep::kReplyAndClose;
}

SessionStep RouterSession::Step(std::string& out) {
  out.clear();
  SessionStep step = StepAppend(out);
  if ((step == SessionStep::kReply || step == SessionStep::kReplyAndClose) && !FlushWrites(out)) {
    out.clear();
    return SessionStep::kClose;
  }
  return step;
}

SessionStep RouterSession::StepAppend(std::string& out, std::vector<FileSpan>* spans) {
  SessionStep step = Advance(out, spans);
  // After the other steps the run may stay open, so that the next request already received can
  // extend it.
  if (step == SessionStep::kNeedMore || step == SessionStep::kClose) {
    // Nothing more to answer now: the run is written before the caller sends its acks or waits.
    if (!run_.empty() && !FlushWrites(out)) return SessionStep::kClose;
  }
  return step;
}

SessionStep RouterSession::Advance(std::string& out, std::vector<FileSpan>* spans) {
  for (;;) {
    switch (state_) {
      case State::kClosed:
        return SessionStep::kClose;
      case State::kStart:
        // A login part starts with its checksum, whose first byte is below 8 (the checksum of at
        // most 1020 bytes stays below 2^27); an HTTP request starts with a method in letters.
        if (Available() < 1) return SessionStep::kNeedMore;
        if (Data()[0] >= 'A' && Data()[0] <= 'Z') {
          state_ = State::kHttpHeader;
        } else {
          state_ = State::kLoginHeader;
        }
        break;
      case State::kLoginHeader: {
        if (Available() < kLoginHeaderSize) return SessionStep::kNeedMore;
        LoginPartHeader lh;
        if (ParseLoginPartHeader(Data(), lh) != 0)
          return Close("bad login zipLen " + std::to_string(lh.zipLen));
        want_ = kLoginHeaderSize + lh.zipLen;
        state_ = State::kLoginBody;
        break;
      }
      case State::kLoginBody: {
        if (Available() < want_) return SessionStep::kNeedMore;
        std::string text;
        int used = DecodeLoginPart(Data(), want_, text);
        pos_ += want_;
        if (used < 0) return Close("bad login part");
        if (!TakeLogin(text)) return SessionStep::kClose;
        state_ = State::kPacketHeader;
        break;
      }
      case State::kPacketHeader: {
        if (Available() < kPacketHeaderSize) return SessionStep::kNeedMore;
        PacketHeader h;
        DecodePacketHeader(Data(), h);
        // The size is checked before any payload is awaited, so the session does not wait for or
        // buffer a payload the role may not send.
        if (!SizeAllowed(h.size)) return Close("request size " + std::to_string(h.size) + " out of range");
        want_ = kPacketHeaderSize + static_cast<size_t>(h.size);
        state_ = State::kPayload;
        break;
      }
      case State::kPayload: {
        if (Available() < want_) return SessionStep::kNeedMore;
        const unsigned char* packet = Data();
        size_t len = want_;
        pos_ += len;
        // Set before Answer, so that a Close in there has the last word on the state.
        state_ = State::kPacketHeader;
        if (!Answer(packet, len - kPacketHeaderSize, out, spans)) return SessionStep::kClose;
        return SessionStep::kReply;
      }
      case State::kHttpHeader: {
        std::string_view view(in_.data() + pos_, Available());
        // Only the first kDrHttpHeaderMax bytes are searched; 0 means no complete header there
        // yet, which is final once that many bytes have arrived.
        size_t headerLen = DrHttpHeaderLength(view.substr(0, std::min(view.size(), kDrHttpHeaderMax)));
        if (headerLen == 0) {
          if (Available() >= kDrHttpHeaderMax) {
            out += DrHttpErrorReply(400);
            // Close is not used here, as its step would drop the error reply; the reason and state
            // are set by hand and the next step returns kClose.
            closeReason_ = "HTTP request header too long";
            state_ = State::kClosed;
            return SessionStep::kReplyAndClose;
          }
          return SessionStep::kNeedMore;
        }
        int status = ParseDrPostHeader(view.substr(0, headerLen), kMaxHttpBody, request_);
        pos_ += headerLen;
        if (status != 0) {
          out += DrHttpErrorReply(status);
          closeReason_ = "HTTP request refused with " + std::to_string(status);
          state_ = State::kClosed;
          return SessionStep::kReplyAndClose;
        }
        want_ = static_cast<size_t>(request_.contentLength);
        state_ = State::kHttpBody;
        break;
      }
      case State::kHttpBody:
        if (Available() < want_) return SessionStep::kNeedMore;
        return HttpBody(out);
    }
  }
}
