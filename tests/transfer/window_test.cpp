// Windowed upload and download: against the real data router (byte-identical packages for every
// window, the same bytes as one step at a time) and against scripted routers that confirm out of
// order, confirm a wrong size, lose their replies, serve a short piece or answer one step at a
// time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "codec/packet.h"
#include "model/router_window.h"
#include "router_fixture.h"
#include "store/xor_scramble.h"
#include "support/big_endian.h"
#include "transfer/download_window.h"
#include "transfer/upload_window.h"

namespace {

using router_fixture::Bytes;
using router_fixture::Ciphered;
using router_fixture::Checksum;
using router_fixture::DriveToEnd;
using router_fixture::FillJob;
using router_fixture::RouterHarness;
using testing_support::LoopbackServer;
using testing_support::PeerConn;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Reads the login part a fresh connection starts with; false when it did not come.
bool ReadLogin(PeerConn& c) {
  std::string head;
  if (!c.ReadExact(kLoginHeaderSize, head)) return false;
  std::string body;
  return c.ReadExact(GetBE32(head.data() + 4), body);
}

// Reads one request (header and payload); its header words go to h.
bool ReadRequest(PeerConn& c, PacketHeader& h) {
  std::string head;
  if (!c.ReadExact(kPacketHeaderSize, head)) return false;
  DecodePacketHeader(head.data(), h);
  std::string payload;
  return h.size <= 0 || c.ReadExact(static_cast<size_t>(h.size), payload);
}

class WindowTest : public router_fixture::TransferTest {
 protected:
  void MakeSender(Job& job, const std::string& data, int port, int window) {
    const std::string dir = Dir("out");
    WriteFile(dir + "/data", data);
    FillJob(job, "1234", -1, dir, port, Checksum(dir + "/data"), static_cast<int32_t>(data.size()));
    job.routerWindow = window;
  }
};

// Every window delivers the same bytes as one step at a time, up and down, at the size edges.
TEST_F(WindowTest, WindowedUploadAndDownloadAreByteIdentical) {
  RouterHarness router(sandbox_.path());
  struct Case {
    const char* name;
    size_t size;
    int window;
  };
  const Case cases[] = {
      {"empty package, window 256", 0, 256},
      {"one byte, window 256", 1, 256},
      {"whole chunks, window 7", 7 * 8192, 7},
      {"whole pieces, window 3", 3 * 76032, 3},
      {"3 MiB and 5 bytes, window 1", 3 * 1024 * 1024 + 5, 1},
      {"3 MiB and 5 bytes, window 256", 3 * 1024 * 1024 + 5, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Bytes(c.size, static_cast<uint32_t>(c.size + 1));
    Job sender;
    MakeSender(sender, data, router.port(), c.window);
    sender.jobId = router.AddJob(static_cast<int64_t>(c.size), sender.checksum);
    EXPECT_EQ(DriveToEnd(sender), JOB_TRANSFERRED);
    EXPECT_EQ(sender.fileOffset.load(), static_cast<int32_t>(c.size));
    router_fixture::CloseJob(sender);
    EXPECT_EQ(ReadFile(router.PackagePath(sender.jobId)), Ciphered(data));
    router.MarkUploaded(sender.jobId);

    Job receiver;
    const std::string in = Dir("in");
    KTUnlink(in + "/data");
    FillJob(receiver, sender.jobId, 1, in, router.port(), sender.checksum, sender.fileSize);
    receiver.routerWindow = c.window;
    EXPECT_EQ(DriveToEnd(receiver), JOB_TRANSFERRED);
    router_fixture::CloseJob(receiver);
    if (c.size > 0) {
      EXPECT_EQ(ReadFile(in + "/data"), data);
    }
    EXPECT_EQ(VerifyDownload(&receiver), JOB_VERIFIED);
  }
}

// Acks that do not match the oldest chunk in flight: the one-step rules, and nothing unconfirmed
// is counted.
TEST_F(WindowTest, UploadAcksThatDoNotMatchTheOldestChunk) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> acks;  // (offset, size); the chunks are at 0, 8192, 16384
    int code;
    int32_t fileOffset;  // afterwards
    const char* line;
  };
  const Case cases[] = {
      {"second chunk confirmed first", {{8192, 8192}}, KT_ERROR_UNKNOWN_ERROR, -1,
       "confirmedOffset(8192) != jb->fileOffset(0)\n"},
      {"first chunk confirmed short", {{0, 100}}, KT_ERROR_UNKNOWN_ERROR, 0, "confirmedSize(100) != nReadFromFile(8192)\n"},
      {"first chunk confirmed twice", {{0, 8192}, {0, 8192}}, KT_ERROR_UNKNOWN_ERROR, -1,
       "confirmedOffset(0) != jb->fileOffset(8192)\n"},
      {"chunk confirmed larger", {{0, 8192}, {8192, 70000}}, KT_ERROR_UNKNOWN_ERROR, 8192,
       "confirmedSize(70000) != nReadFromFile(8192)\n"},
      {"ack past the package", {{0, 8192}, {8192, 8192}, {40000, 3616}}, KT_ERROR_UNKNOWN_ERROR, -1,
       "confirmedOffset(40000) != jb->fileOffset(16384)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&c](PeerConn& conn) {
      if (!ReadLogin(conn)) return;
      PacketHeader h;
      for (int i = 0; i < 3; ++i) {
        if (!ReadRequest(conn, h)) return;
      }
      for (const auto& [offset, size] : c.acks) conn.Write(MakeBarePacket(offset, size));
      conn.ReadToEnd();
    });
    const std::string data = Bytes(20000, 5);
    Job job;
    MakeSender(job, data, server.port(), 16);
    job.fileOffset = 0;
    ASSERT_EQ(ConnectDataSock(&job), 0);
    EXPECT_EQ(UploadStep(&job, 1), c.code);
    EXPECT_EQ(job.fileOffset.load(), c.fileOffset);
    router_fixture::CloseJob(job);
    EXPECT_NE(LogText().find(c.line), std::string::npos) << LogText();
  }
}

// A router that confirms two chunks of a full window and then drops the connection: only the two
// count; the next step asks where to resume and the real router's bytes stay right.
TEST_F(WindowTest, LostRepliesCountOnlyWhatWasConfirmed) {
  LoopbackServer server([](PeerConn& conn) {
    if (!ReadLogin(conn)) return;
    PacketHeader h;
    std::vector<PacketHeader> got;
    for (int i = 0; i < 4 && ReadRequest(conn, h); ++i) got.push_back(h);
    for (size_t i = 0; i < 2 && i < got.size(); ++i) conn.Write(MakeBarePacket(got[i].offset, got[i].size));
  });
  const std::string data = Bytes(5 * 8192, 6);
  Job job;
  MakeSender(job, data, server.port(), 4);
  job.fileOffset = 0;
  ASSERT_EQ(ConnectDataSock(&job), 0);
  EXPECT_EQ(UploadStep(&job, 1), KT_ERROR_NETWORK_RECEIVING);
  EXPECT_EQ(job.fileOffset.load(), -1);  // the next step asks the router
  router_fixture::CloseJob(job);
  EXPECT_NE(LogText().find("upload: got partial packet"), std::string::npos);
}

// A router that reads one request, answers it and only then reads the next still takes a window.
TEST_F(WindowTest, OneStepRouterTakesAWindowedUpload) {
  std::string stored;
  LoopbackServer server([&stored](PeerConn& conn) {
    if (!ReadLogin(conn)) return;
    for (;;) {
      std::string head;
      if (!conn.ReadExact(kPacketHeaderSize, head)) return;
      PacketHeader h;
      DecodePacketHeader(head.data(), h);
      std::string payload;
      if (h.size > 0 && !conn.ReadExact(static_cast<size_t>(h.size), payload)) return;
      stored += payload;
      if (!conn.Write(MakeBarePacket(h.offset, h.size))) return;
    }
  });
  const std::string data = Bytes(10 * 8192 + 17, 7);
  Job job;
  MakeSender(job, data, server.port(), 256);
  job.fileOffset = 0;
  ASSERT_EQ(ConnectDataSock(&job), 0);
  EXPECT_EQ(UploadStep(&job, 1), JOB_TRANSFERRED);
  EXPECT_EQ(job.fileOffset.load(), static_cast<int32_t>(data.size()));
  router_fixture::CloseJob(job);
  server.Stop();
  EXPECT_EQ(stored, Ciphered(data));
}

// A piece shorter than asked for inside a window: it is stored, the requests in flight are
// dropped with the connection, and the next step goes on from the file's length; no wrong byte.
TEST_F(WindowTest, ShortPieceInsideAWindowGoesOnFromWhatWasWritten) {
  const std::string data = Bytes(3 * 76032 + 100, 8);
  std::vector<std::vector<int32_t>> asked;  // offsets asked per connection
  LoopbackServer server([&](PeerConn& conn) {
    if (!ReadLogin(conn)) return;
    const bool first = asked.empty();
    asked.emplace_back();
    PacketHeader h;
    while (ReadRequest(conn, h)) {
      asked.back().push_back(h.offset);
      int32_t n = std::min<int32_t>(kDownloadPieceMax, static_cast<int32_t>(data.size()) - h.offset);
      if (first && h.offset == 0) n = 1000;  // shorter than asked for
      if (!conn.Write(MakePacket(h.offset, data.data() + h.offset, static_cast<size_t>(n)))) return;
    }
  });
  Job job;
  const std::string dir = Dir("in");
  FillJob(job, "1234", 1, dir, server.port(), "0", static_cast<int32_t>(data.size()), 0);
  job.routerWindow = 4;
  EXPECT_EQ(DriveToEnd(job), JOB_TRANSFERRED);
  router_fixture::CloseJob(job);
  server.Stop();
  // The scrambler (kind 0) keys every byte by its package position, whatever the pieces.
  std::string plain = data;
  XorScrambleAt(plain.data(), plain.size(), 0);
  EXPECT_EQ(ReadFile(dir + "/data"), plain);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0][0], 0);
  EXPECT_GT(asked[0].size(), 1u);  // a window was in flight
  EXPECT_EQ(asked[1][0], 1000);    // went on from what was written
  EXPECT_NE(LogText().find("window dropped"), std::string::npos);
}

// A reply for another offset than the oldest request stores nothing.
TEST_F(WindowTest, DownloadReplyForAnotherOffsetStoresNothing) {
  const std::string data = Bytes(2 * 76032, 9);
  LoopbackServer server([&](PeerConn& conn) {
    if (!ReadLogin(conn)) return;
    PacketHeader a, b;
    if (!ReadRequest(conn, a) || !ReadRequest(conn, b)) return;
    conn.Write(MakePacket(b.offset, data.data() + b.offset, static_cast<size_t>(kDownloadPieceMax)));
    conn.ReadToEnd();
  });
  Job job;
  const std::string dir = Dir("in");
  FillJob(job, "1234", 1, dir, server.port(), "0", static_cast<int32_t>(data.size()), 0);
  job.routerWindow = 2;
  ASSERT_EQ(ConnectDataSock(&job), 0);
  EXPECT_EQ(DownloadStep(&job, 1), KT_ERROR_UNKNOWN_ERROR);
  router_fixture::CloseJob(job);
  EXPECT_LE(KTFileSize(dir + "/data"), 0);
  EXPECT_NE(LogText().find("repliedOffset(76032) != jb->fileOffset(0)\n"), std::string::npos);
}

// A router that lies inside a download window: every lie ends the step with a failure before
// anything of the lying reply is stored (what the file holds is always the package's bytes from
// 0), and a size word the client would never ask for is refused from the header alone, without
// waiting for (or making room for) the payload it names.
TEST_F(WindowTest, LyingRouterInsideADownloadWindowStoresOnlyRightBytes) {
  const std::string data = Bytes(3 * 76032 + 100, 12);
  std::string plain = data;
  XorScrambleAt(plain.data(), plain.size(), 0);
  struct Case {
    const char* name;
    // The reply the router sends for the k-th request (offset at); empty: the honest one.
    std::string (*lie)(const std::string& data, int k, int32_t at);
  };
  const Case cases[] = {
      {"piece larger than what is left",
       [](const std::string& d, int k, int32_t at) {
         if (k != 3) return std::string();
         std::string more = d.substr(static_cast<size_t>(at)) + std::string(500, 'x');
         return MakePacket(at, more.data(), more.size());
       }},
      {"size word past the largest piece",
       [](const std::string&, int k, int32_t at) {
         return k == 1 ? MakeBarePacket(at, 1 << 30) : std::string();
       }},
      {"negative size word",
       [](const std::string&, int k, int32_t at) { return k == 1 ? MakeBarePacket(at, -8) : std::string(); }},
      {"payload that does not match its checksum",
       [](const std::string& d, int k, int32_t at) {
         if (k != 2) return std::string();
         std::string p = MakePacket(at, d.data() + at, kDownloadPieceMax);
         p[100] = static_cast<char>(p[100] ^ 0x40);
         return p;
       }},
      {"the same piece twice",
       [](const std::string& d, int k, int32_t) {
         return k == 1 ? MakePacket(0, d.data(), kDownloadPieceMax) : std::string();
       }},
      {"a piece from behind the file",
       [](const std::string& d, int k, int32_t at) {
         return k == 2 ? MakePacket(at - 50, d.data() + at - 50, kDownloadPieceMax) : std::string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](PeerConn& conn) {
      if (!ReadLogin(conn)) return;
      PacketHeader h;
      for (int k = 0; ReadRequest(conn, h); ++k) {
        std::string reply = c.lie(data, k, h.offset);
        if (reply.empty()) {
          const int32_t n = std::min<int32_t>(kDownloadPieceMax, static_cast<int32_t>(data.size()) - h.offset);
          reply = MakePacket(h.offset, data.data() + h.offset, static_cast<size_t>(n));
        }
        if (!conn.Write(reply)) return;
      }
    });
    Job job;
    const std::string dir = Dir("in");
    KTUnlink(dir + "/data");
    FillJob(job, "1234", 1, dir, server.port(), "0", static_cast<int32_t>(data.size()), 0);
    job.routerWindow = 4;
    ASSERT_EQ(ConnectDataSock(&job), 0);
    int rc = 0;
    int steps = 0;
    while (rc == 0 && steps < 50) {
      rc = DownloadStep(&job, steps == 0 ? 1 : 0);
      ++steps;
    }
    router_fixture::CloseJob(job);
    server.Stop();
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, JOB_TRANSFERRED);
    EXPECT_LT(steps, 50);  // the lie ends the transfer step, it does not go round
    const std::string stored = ReadFile(dir + "/data");
    EXPECT_LT(stored.size(), data.size());
    EXPECT_TRUE(stored == plain.substr(0, stored.size())) << "the file is not the package from 0";
    EXPECT_EQ(job.fileOffset.load(), static_cast<int32_t>(stored.size()));
  }
}

// A cancellation raised while a window is in flight ends the step at once with 0 and the
// connection closed: a download after the piece that arrived, an upload without waiting for the
// acks still due; nothing more is asked or sent, and only what was confirmed counts.
TEST_F(WindowTest, CancellationDropsTheWindow) {
  struct Case {
    const char* name;
    bool upload;
  };
  const Case cases[] = {{"upload", true}, {"download", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Bytes(10 * 76032, 11);
    Job job;
    std::atomic<int> requests{0};
    std::string after;  // what the client sent once the router had seen the cancellation
    LoopbackServer server([&](PeerConn& conn) {
      if (!ReadLogin(conn)) return;
      PacketHeader h;
      if (c.upload) {
        // A full window of four chunks, then the user cancels; only two acks come.
        for (int i = 0; i < 4 && ReadRequest(conn, h); ++i) requests.fetch_add(1);
        job.cancelRequested = 1;
        conn.Write(MakeBarePacket(0, 8192) + MakeBarePacket(8192, 8192));
        after = conn.ReadToEnd();
        return;
      }
      // The user cancels once the first request is in; every request is answered.
      while (ReadRequest(conn, h)) {
        if (requests.fetch_add(1) == 0) job.cancelRequested = 1;
        const int32_t n = std::min<int32_t>(kDownloadPieceMax, static_cast<int32_t>(data.size()) - h.offset);
        if (!conn.Write(MakePacket(h.offset, data.data() + h.offset, static_cast<size_t>(n)))) return;
      }
    });
    const std::string in = Dir("in");
    KTUnlink(in + "/data");
    if (c.upload) {
      MakeSender(job, data, server.port(), 4);
      job.fileOffset = 0;
    } else {
      FillJob(job, "1234", 1, in, server.port(), "0", static_cast<int32_t>(data.size()), 0);
      job.routerWindow = 4;
    }
    ASSERT_EQ(ConnectDataSock(&job), 0);
    EXPECT_EQ(c.upload ? UploadStep(&job, 1) : DownloadStep(&job, 1), 0);
    EXPECT_EQ(job.dataSocket, -1);
    router_fixture::CloseJob(job);
    server.Stop();
    if (c.upload) {
      EXPECT_EQ(requests.load(), 4);
      EXPECT_TRUE(after.empty());
      EXPECT_GE(job.fileOffset.load(), 0);
      EXPECT_LE(job.fileOffset.load(), 2 * 8192);
    } else {
      EXPECT_LE(requests.load(), 4);  // the first window, nothing asked after the cancellation
      EXPECT_EQ(job.fileOffset.load(), kDownloadPieceMax);
      EXPECT_EQ(KTFileSize(in + "/data"), kDownloadPieceMax);
    }
    EXPECT_NE(LogText().find("cancelled at"), std::string::npos);
  }
}

// Through the HTTP wrapping, or without a window, every request goes one step at a time.
TEST_F(WindowTest, NoWindowWhenWrappedOrNotNamed) {
  Job job;
  InitJob(&job);
  job.fileSize = 1000000;
  job.routerWindow = 256;
  EXPECT_EQ(UploadWindowFor(&job), 256);
  EXPECT_EQ(DownloadWindowFor(&job, 0), 256);
  // A window larger than this client takes is taken as its own largest.
  job.routerWindow = 100000;
  EXPECT_EQ(UploadWindowFor(&job), kRouterWindowMax);
  EXPECT_EQ(DownloadWindowFor(&job, 0), kDownloadWindowMax);
  EXPECT_EQ(DownloadWindowFor(&job, 1000000), 0);  // only the end is left
  gNeedTunneling = 10;
  EXPECT_EQ(UploadWindowFor(&job), 0);
  EXPECT_EQ(DownloadWindowFor(&job, 0), 0);
  gNeedTunneling = 0;
  job.routerWindow = 0;
  EXPECT_EQ(UploadWindowFor(&job), 0);
  EXPECT_EQ(DownloadWindowFor(&job, 0), 0);
}

}  // namespace
