// The router session as a transcript: the bytes a peer sends and the exact bytes it gets back,
// over an in-memory package, fed whole and fed one byte at a time.
#include "server/router/router_session.h"

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/packet.h"

namespace {

// Drives a RouterSession without sockets or files: a peer's input is built with the packet
// helpers, and the replies are compared byte for byte. MemoryBackend takes the place of storage
// and of the login decision, and counts logins and flushes. Feed alternates between stepping the
// session and giving it more input, so the same transcript must come out however the bytes are
// split. Further tests cover requests that arrive together and input that must close the session
// without an answer.
std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The length of data is the held byte count, while size is the announced length. An upload
// therefore starts with data empty, and a download test fills it first.
class MemoryBackend : public RouterBackend {
 public:
  // Knows a single job; the reason set for another id has to reach the session's close reason.
  // Apart from -1 it takes any uIndex as a download, so range checks on the index must come from
  // the session, not from here.
  RouterRole Login(const RouterLogin& login, int64_t& fileSize, int64_t& held, std::string& reason) override {
    ++logins;
    if (login.jobId != "12345678901234567890") {
      reason = "unknown job";
      return RouterRole::kNone;
    }
    fileSize = size;
    held = static_cast<int64_t>(data.size());
    return login.uIndex == -1 ? RouterRole::kUploader : RouterRole::kDownloader;
  }
  // There is nothing to write out; the counter lets the upload test pin down how often the session
  // flushes.
  int64_t FlushHeld() override {
    ++flushes;
    return static_cast<int64_t>(data.size());
  }
  int WriteAt(int64_t offset, const void* bytes, size_t n) override {
    // Grows the string when a chunk reaches past its end: with 60 bytes held, 40 more at offset 60
    // make 100. Bytes already present are overwritten.
    if (data.size() < offset + n) data.resize(offset + n);
    std::memcpy(data.data() + offset, bytes, n);
    return 0;
  }
  int ReadAt(int64_t offset, void* out, size_t n) override {
    // A range that runs past the held bytes is refused whole, with no partial copy.
    if (offset + n > data.size()) return -1;
    std::memcpy(out, data.data() + offset, n);
    return 0;
  }
  int64_t size = 100;
  std::string data;
  int logins = 0;
  int flushes = 0;
};

// Records each run written (its offset and number of chunks) and can refuse them; knows the reply
// checksums of the pieces in sums.
class RunBackend : public MemoryBackend {
 public:
  int WriteRunAt(int64_t offset, const iovec* iov, int count) override {
    runs.emplace_back(offset, count);
    if (failRuns) return -1;
    return RouterBackend::WriteRunAt(offset, iov, count);
  }
  bool KnownPieceSum(int64_t offset, size_t n, uint32_t& sum) override {
    auto it = sums.find({offset, n});
    if (it == sums.end()) return false;
    sum = it->second;
    return true;
  }
  void NotePieceSum(int64_t offset, size_t n, uint32_t sum) override { sums[{offset, n}] = sum; }
  std::vector<std::pair<int64_t, int>> runs;
  bool failRuns = false;
  std::map<std::pair<int64_t, size_t>, uint32_t> sums;
};

// Spelled out by hand, so these tests do not depend on the job formatter. fileSize equals
// MemoryBackend::size, and with nReceivers at 1 a uIndex of 2 is out of range.
std::string Brief(int uIndex, const std::string& jobId = "12345678901234567890") {
  return "jobId: " + jobId +
         "\nsenderAcct: a@b.example/PC\nsenderEmail: a@b.example\nnReceivers: 1\nreceiverAcct: "
         "c@d.example/PC\nreceiverEmail: c@d.example\nchecksum: 777\nfileSize: 100\ndataRouterIp: "
         "127.0.0.1\ndataRouterPort: 80\nissueTime: x\nexpireTime: y\nretryTimes: 0\nversion: 1.8\nuIndex: " +
         std::to_string(uIndex) + "\n";
}

std::string Login(const std::string& text) {
  std::string part;
  EXPECT_EQ(BuildLoginPart(text, part), 0);
  return part;
}

struct Transcript {
  std::string out;  // every reply, in order
  SessionStep last = SessionStep::kNeedMore;
  std::string reason;
};

// Feeds input in pieces of piece bytes and collects the replies until the session closes or the
// input is used up. inPlace hands each piece over in the session's own area (ReceiveArea asked for
// just the piece's room, so the unconsumed bytes move to the front or the area grows often).
Transcript Feed(RouterBackend& backend, const std::string& input, size_t piece, bool inPlace = false) {
  RouterSession s(backend);
  Transcript run;
  size_t at = 0;
  for (;;) {
    std::string out;
    SessionStep step = s.Step(out);
    run.out += out;
    run.last = step;
    if (step == SessionStep::kClose || step == SessionStep::kReplyAndClose) break;
    // Steps again before feeding more, since another complete request may already be buffered.
    if (step == SessionStep::kReply) continue;
    // The session wants more and nothing is left. This is the normal end of an upload transcript,
    // with last staying at kNeedMore.
    if (at >= input.size()) break;
    size_t n = std::min(piece, input.size() - at);
    if (inPlace) {
      size_t room = 0;
      // The area may have more room than asked for, so Received tells the session how many bytes
      // were really placed. The pointer is fetched anew for each piece because the buffer may have
      // moved or grown.
      char* area = s.ReceiveArea(n, room);
      EXPECT_GE(room, n);
      std::memcpy(area, input.data() + at, n);
      s.Received(n);
    } else {
      s.Receive(input.data() + at, n);
    }
    at += n;
  }
  run.reason = s.closeReason();
  return run;
}

TEST(RouterSession, UploadTranscript) {
  std::string payload(100, 'p');
  // The login part gets no reply of its own, so these five parts yield four replies.
  std::string input = Login(Brief(-1)) + MakeBarePacket(-1, 0) + MakePacket(0, payload.data(), 60) +
                      MakePacket(60, payload.data(), 40) + MakeBarePacket(100, 0);
  // Replies: (0, 0); (0, 60); (60, 40); (100, 0), no payloads. The ack for (0, 60): words
  // 00000000 0000003c, xor 0x3c, sum 0x3c * 7 = 0x1a4, checksum 0x198.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{100000}})
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(std::to_string(piece) + (inPlace ? " in place" : " copied"));
      MemoryBackend backend;
      Transcript run = Feed(backend, input, piece, inPlace);
      EXPECT_EQ(run.last, SessionStep::kNeedMore) << run.reason;
      EXPECT_EQ(Hex(run.out.substr(0, 24)),
                "000000000000000000000000"
                "00000198000000000000003c");
      EXPECT_EQ(run.out, MakeBarePacket(0, 0) + MakeBarePacket(0, 60) + MakeBarePacket(60, 40) +
                             MakeBarePacket(100, 0));
      EXPECT_EQ(backend.data, std::string(60, 'p') + std::string(40, 'p'));
      // One login serves the whole session; the packets after it do not repeat it.
      EXPECT_EQ(backend.logins, 1);
      EXPECT_EQ(backend.flushes, 3);  // the resume question, the chunk that completes the package, the end
    }
}

TEST(RouterSession, DownloadTranscriptOverHttp) {
  std::string package(100, '\0');
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i);
  std::string body = Login(Brief(1)) + MakeBarePacket(0, 0);
  // The first body holds the login and a packet, the second just a 12-byte packet, so the login
  // has to last across HTTP requests. HTTP/1.1 without a Connection header stays open; the close
  // on the second request is what leads to kReplyAndClose.
  std::string input = "POST /dr.cgi HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body + "POST /dr.cgi HTTP/1.1\r\nConnection: close\r\nContent-Length: 12\r\n\r\n" +
                      MakeBarePacket(100, 0);
  for (size_t piece : {size_t{1}, size_t{13}, size_t{100000}})
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(std::to_string(piece) + (inPlace ? " in place" : " copied"));
      MemoryBackend backend;
      backend.data = package;
      Transcript run = Feed(backend, input, piece, inPlace);
      EXPECT_EQ(run.last, SessionStep::kReplyAndClose) << run.reason;
      // A 12-byte packet header plus 100 package bytes give the Content-Length of 112. Asking at
      // offset 100, the end of the package, returns a bare packet of 12 bytes.
      std::string piece1 = MakePacket(0, package.data(), 100);
      std::string end = MakeBarePacket(100, 0);
      EXPECT_EQ(
          run.out,
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 112\r\nConnection: "
          "keep-alive\r\n\r\n" +
              piece1 +
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
              "12\r\nConnection: "
              "close\r\n\r\n" +
              end);
    }
}

// Requests that arrive together (a client's window) are answered in order into one buffer; a
// refused one ends the session and leaves the replies before it as they were.
TEST(RouterSession, RequestsAheadAreAnsweredInOrderIntoOneBuffer) {
  std::string payload(100, 'p');
  std::string bad = MakePacket(60, payload.data(), 40);
  // Flips one bit in the first byte, which belongs to the checksum word, so the checksum no longer
  // fits the packet.
  bad[0] = static_cast<char>(bad[0] ^ 1);
  struct Case {
    const char* name;
    std::string tail;
    SessionStep last;
    std::string replies;
    size_t stored;
  };
  const std::vector<Case> cases = {
      {"all good", MakePacket(60, payload.data(), 40), SessionStep::kNeedMore,
       MakeBarePacket(0, 0) + MakeBarePacket(0, 60) + MakeBarePacket(60, 40), 100},
      {"third refused", bad, SessionStep::kClose, MakeBarePacket(0, 0) + MakeBarePacket(0, 60), 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBackend backend;
    RouterSession s(backend);
    const std::string input = Login(Brief(-1)) + MakeBarePacket(-1, 0) + MakePacket(0, payload.data(), 60) + c.tail;
    s.Receive(input.data(), input.size());
    // Shared by the StepAppend calls, which must add to it and not clear it. The refused packet
    // must leave no partial reply here and no bytes in the backend, hence 60 stored in that case.
    std::string out;
    SessionStep step = SessionStep::kReply;
    int replies = 0;
    while ((step = s.StepAppend(out)) == SessionStep::kReply) ++replies;
    EXPECT_EQ(step, c.last) << s.closeReason();
    EXPECT_EQ(out, c.replies);
    // Upload replies are bare 12-byte packets, so 36 bytes mean three replies and 24 mean two.
    EXPECT_EQ(replies, static_cast<int>(c.replies.size() / kPacketHeaderSize));
    EXPECT_EQ(backend.data.size(), c.stored);
  }
}

TEST(RouterSession, RefusalsSendNothing) {
  std::string payload(100, 'p');
  struct Case {
    const char* name;
    std::string input;
    const char* reason;  // a part of the close reason
  };
  // Several rows lie one step outside a limit: offset 1 with nothing held, 101 bytes for a package
  // of 100, and a download from 101 where 100 is still a valid end.
  std::vector<Case> cases = {
      {"unknown job", Login(Brief(-1, "99")) + MakeBarePacket(-1, 0), "unknown job"},
      {"text without a job", Login("x: y\n"), "no jobId"},
      {"uIndex out of range", Login(Brief(2)), "uIndex"},
      {"download request with a size", Login(Brief(1)) + MakePacket(0, payload.data(), 10), "out of range"},
      {"upload past the held size", Login(Brief(-1)) + MakePacket(1, payload.data(), 10),
       "past the held size"},
      {"upload past the package", Login(Brief(-1)) + MakePacket(0, std::string(101, 'x').data(), 101),
       "past the package"},
      {"download past the package", Login(Brief(1)) + MakeBarePacket(101, 0), "past the package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBackend backend;
    // Pieces of 5 bytes split even the 12-byte packet headers, so the refusal must not depend on a
    // request arriving whole.
    Transcript run = Feed(backend, c.input, 5);
    EXPECT_EQ(run.last, SessionStep::kClose);
    // The peer gets no error packet; the cause is found in the close reason.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.reason.find(c.reason), std::string::npos) << run.reason;
    EXPECT_EQ(backend.data, "");
  }
}

// Chunks that arrive together are written as runs of consecutive chunks: a chunk that does not
// follow the one before it (sent again, or from an earlier offset) starts a new run; the acks come
// in request order whatever the runs, and the package holds the chunks' bytes as the last chunk
// for each position left them.
TEST(RouterSession, ChunksArrivingTogetherAreWrittenInRuns) {
  std::string payload(100, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> chunks;  // offset, size
    std::vector<std::pair<int64_t, int>> runs;
  };
  const std::vector<Case> cases = {
      {"in order", {{0, 10}, {10, 20}, {30, 30}, {60, 40}}, {{0, 4}}},
      {"one sent twice", {{0, 10}, {10, 10}, {10, 10}, {20, 30}}, {{0, 2}, {10, 2}}},
      {"back to an earlier offset", {{0, 20}, {20, 20}, {5, 10}, {15, 30}}, {{0, 2}, {5, 2}}},
      {"retried from the start", {{0, 50}, {0, 50}, {50, 50}}, {{0, 1}, {0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunBackend backend;
    RouterSession s(backend);
    std::string input = Login(Brief(-1)) + MakeBarePacket(-1, 0);
    std::string acks = MakeBarePacket(0, 0);
    for (auto [at, n] : c.chunks) {
      input += MakePacket(at, payload.data() + at, static_cast<size_t>(n));
      acks += MakeBarePacket(at, n);
    }
    s.Receive(input.data(), input.size());
    std::string out;
    SessionStep step;
    while ((step = s.StepAppend(out)) == SessionStep::kReply) {
    }
    EXPECT_EQ(step, SessionStep::kNeedMore) << s.closeReason();
    EXPECT_EQ(out, acks);
    EXPECT_EQ(backend.runs, c.runs);
    const int64_t end = c.chunks.back().first + c.chunks.back().second;
    EXPECT_EQ(backend.data, payload.substr(0, static_cast<size_t>(end)));
  }
}

// A run that cannot be written takes its acks with it: what goes out confirms only bytes written.
TEST(RouterSession, RunThatCannotBeWrittenSendsNoAckForIt) {
  std::string payload(100, 'p');
  const std::string input = Login(Brief(-1)) + MakeBarePacket(-1, 0) + MakePacket(0, payload.data(), 30) +
                            MakePacket(30, payload.data(), 30);
  for (bool flushByHand : {false, true}) {
    SCOPED_TRACE(flushByHand ? "flushed before a full batch is sent" : "flushed when more is needed");
    RunBackend backend;
    backend.failRuns = true;
    RouterSession s(backend);
    s.Receive(input.data(), input.size());
    std::string out;
    SessionStep step = s.StepAppend(out);  // the resume answer
    ASSERT_EQ(step, SessionStep::kReply);
    ASSERT_EQ(s.StepAppend(out), SessionStep::kReply);
    if (flushByHand) {
      EXPECT_FALSE(s.FlushWrites(out));
      EXPECT_EQ(s.StepAppend(out), SessionStep::kClose);
    } else {
      ASSERT_EQ(s.StepAppend(out), SessionStep::kReply);
      EXPECT_EQ(s.StepAppend(out), SessionStep::kClose);
    }
    EXPECT_EQ(out, MakeBarePacket(0, 0));
    EXPECT_NE(s.closeReason().find("cannot be written"), std::string::npos) << s.closeReason();
    EXPECT_EQ(backend.data, "");
  }
}

// A piece whose reply checksum is known leaves its payload in the file: the reply buffer holds its
// header and a span names the payload, and the bytes that reach the peer are the same as when the
// piece is read. Pieces not known, and replies without room for spans, are read as before.
TEST(RouterSession, KnownPiecesLeaveTheirPayloadInTheFile) {
  std::string package(100, '\0');
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7);
  const std::string input = Login(Brief(1)) + MakeBarePacket(0, 0) + MakeBarePacket(40, 0) + MakeBarePacket(100, 0);
  const std::string expected =
      MakePacket(0, package.data(), 100) + MakePacket(40, package.data() + 40, 60) + MakeBarePacket(100, 0);
  RunBackend backend;
  backend.data = package;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    const bool withSpans = pass != 2;
    RouterSession s(backend);
    s.Receive(input.data(), input.size());
    std::string out;
    std::vector<FileSpan> spans;
    SessionStep step;
    while ((step = s.StepAppend(out, withSpans ? &spans : nullptr)) == SessionStep::kReply) {
    }
    EXPECT_EQ(step, SessionStep::kNeedMore) << s.closeReason();
    // The first pass reads both pieces and notes their sums; the second sends both from the file.
    EXPECT_EQ(spans.size(), pass == 1 ? 2u : 0u);
    std::string wire;
    size_t at = 0;
    for (const FileSpan& span : spans) {
      wire += out.substr(at, span.at - at);
      wire += package.substr(static_cast<size_t>(span.offset), span.len);
      at = span.at;
    }
    wire += out.substr(at);
    EXPECT_EQ(wire, expected);
  }
  EXPECT_EQ(backend.sums.size(), 2u);
}

}  // namespace
