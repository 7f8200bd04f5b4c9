// UploadStep against the real data router (with the cipher on, resumed after cuts) and against
// scripted routers that answer wrongly.
#include "transfer/upload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/packet.h"
#include "router_fixture.h"
#include "store/job_info.h"
#include "store/xor_scramble.h"

namespace {

using router_fixture::Bytes;
using router_fixture::Ciphered;
using router_fixture::Checksum;
using router_fixture::CuttingRelay;
using router_fixture::Drive;
using router_fixture::DriveToEnd;
using router_fixture::FillJob;
using router_fixture::RouterHarness;
using testing_support::LoopbackServer;
using testing_support::PeerConn;
using testing_support::ReadFile;
using testing_support::WriteFile;

class UploadTest : public router_fixture::TransferTest {
 protected:
  // A sender's job whose package holds data, for a router on port.
  void MakeJob(Job& job, const std::string& data, int port, const std::string& jobId = "1234") {
    const std::string dir = Dir("out");
    WriteFile(dir + "/data", data);
    FillJob(job, jobId, -1, dir, port, Checksum(dir + "/data"), static_cast<int32_t>(data.size()));
  }
};

TEST_F(UploadTest, WholePackageWithTheCipherReachesTheRouter) {
  RouterHarness router(sandbox_.path());
  const std::string data = Bytes(3 * 1024 * 1024 + 5, 1);
  Job job;
  MakeJob(job, data, router.port());
  job.jobId = router.AddJob(static_cast<int64_t>(data.size()), job.checksum);
  EXPECT_EQ(DriveToEnd(job), JOB_TRANSFERRED);
  EXPECT_EQ(job.fileOffset.load(), static_cast<int32_t>(data.size()));
  router_fixture::CloseJob(job);
  const std::string held = ReadFile(router.PackagePath(job.jobId));
  EXPECT_NE(held, data);  // ciphered on the wire and at the router
  EXPECT_EQ(held, Ciphered(data));
}

TEST_F(UploadTest, ChunksOf8192ConfirmedOneByOne) {
  RouterHarness router(sandbox_.path());
  const std::string data = Bytes(20000, 2);
  Job job;
  MakeJob(job, data, router.port());
  job.jobId = router.AddJob(20000, job.checksum);
  ASSERT_EQ(ConnectDataSock(&job), 0);
  std::vector<int> codes;
  std::vector<int32_t> offsets;
  for (int i = 0; i < 4; ++i) {
    codes.push_back(UploadStep(&job, i == 0));
    offsets.push_back(job.fileOffset.load());
  }
  EXPECT_EQ(codes, (std::vector<int>{0, 0, 0, JOB_TRANSFERRED}));
  EXPECT_EQ(offsets, (std::vector<int32_t>{0, 8192, 16384, 20000}));
  router_fixture::CloseJob(job);
  EXPECT_EQ(ReadFile(router.PackagePath(job.jobId)), Ciphered(data));
}

// The chunk that reaches the package's end ends the upload, also when the size is a whole
// number of chunks or one byte past it.
TEST_F(UploadTest, LastChunkEndsTheUploadAtEverySizeEdge) {
  RouterHarness router(sandbox_.path());
  struct Case {
    const char* name;
    size_t size;
    std::vector<int32_t> offsets;  // after each step; the last step returns JOB_TRANSFERRED
  };
  const std::vector<Case> cases = {
      {"one byte", 1, {0, 1}},
      {"one whole chunk", 8192, {0, 8192}},
      {"two whole chunks", 16384, {0, 8192, 16384}},
      {"one byte past a chunk", 8193, {0, 8192, 8193}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Bytes(c.size, 4);
    Job job;
    MakeJob(job, data, router.port());
    job.jobId = router.AddJob(static_cast<int64_t>(c.size), job.checksum);
    ASSERT_EQ(ConnectDataSock(&job), 0);
    std::vector<int> codes;
    std::vector<int32_t> offsets;
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      codes.push_back(UploadStep(&job, i == 0));
      offsets.push_back(job.fileOffset.load());
    }
    std::vector<int> want(c.offsets.size(), 0);
    want.back() = JOB_TRANSFERRED;
    EXPECT_EQ(codes, want);
    EXPECT_EQ(offsets, c.offsets);
    router_fixture::CloseJob(job);
    EXPECT_EQ(ReadFile(router.PackagePath(job.jobId)), Ciphered(data));
  }
}

// A router that already holds everything answers the resume question with the size; the next
// step sends an empty chunk at that offset and ends. An empty package does the same from 0.
TEST_F(UploadTest, CompleteAndEmptyPackagesEndWithAnEmptyChunk) {
  RouterHarness router(sandbox_.path());
  for (size_t size : {size_t{0}, size_t{10000}}) {
    SCOPED_TRACE(size);
    const std::string data = Bytes(size, 3);
    Job job;
    MakeJob(job, data, router.port());
    job.jobId = router.AddJob(static_cast<int64_t>(size), job.checksum);
    EXPECT_EQ(DriveToEnd(job), JOB_TRANSFERRED);
    router_fixture::CloseJob(job);
    job.fileOffset = -1;
    ASSERT_EQ(ConnectDataSock(&job), 0);
    EXPECT_EQ(UploadStep(&job, 1), 0);
    EXPECT_EQ(job.fileOffset.load(), static_cast<int32_t>(size));
    EXPECT_EQ(UploadStep(&job, 0), JOB_TRANSFERRED);
    router_fixture::CloseJob(job);
  }
}

// Cut in the middle of a chunk (client to router) and in the middle of an ack (router to
// client); a program restart (new record) in between. The router keeps what it confirmed and the
// ciphered bytes come out the same.
TEST_F(UploadTest, ResumesAfterTheConnectionIsCut) {
  RouterHarness router(sandbox_.path());
  const std::string data = Bytes(1024 * 1024 + 77, 4);
  struct Case {
    const char* name;
    size_t cutAfter;
    bool upstream;
  };
  const Case cases[] = {
      {"inside the fifth chunk", 4 * (12 + 8192) + 3000, true},
      {"inside an ack", 7 * 12 + 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CuttingRelay relay(router.port(), c.cutAfter, c.upstream);
    Job job;
    MakeJob(job, data, relay.port());
    job.jobId = router.AddJob(static_cast<int64_t>(data.size()), job.checksum);
    std::vector<int> failures;
    EXPECT_EQ(DriveToEnd(job, &failures), JOB_TRANSFERRED);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(IsNetworkError(failures[0])) << failures[0];
    EXPECT_EQ(relay.connections(), 2);
    router_fixture::CloseJob(job);
    EXPECT_EQ(ReadFile(router.PackagePath(job.jobId)), Ciphered(data));
  }
  // A restart: a new record (fileOffset -1) asks where to go on.
  CuttingRelay relay(router.port(), 3 * (12 + 8192) + 100, true);
  Job first;
  MakeJob(first, data, relay.port());
  first.jobId = router.AddJob(static_cast<int64_t>(data.size()), first.checksum);
  EXPECT_TRUE(IsNetworkError(Drive(first, 100000)));
  router_fixture::CloseJob(first);
  Job second;
  MakeJob(second, data, router.port(), first.jobId);
  ASSERT_EQ(ConnectDataSock(&second), 0);
  EXPECT_EQ(UploadStep(&second, 1), 0);
  EXPECT_EQ(second.fileOffset.load(), 2 * 8192);  // the third chunk's ack never came back
  EXPECT_EQ(DriveToEnd(second), JOB_TRANSFERRED);
  router_fixture::CloseJob(second);
  EXPECT_EQ(ReadFile(router.PackagePath(first.jobId)), Ciphered(data));
}

// Scripted routers: each sends its reply bytes at once and records what the client sent.
TEST_F(UploadTest, BrokenRoutersGiveTheirCodeAndLine) {
  const std::string data = Bytes(20000, 5);
  auto ack = [](int32_t offset, int32_t size) { return MakeBarePacket(offset, size); };
  auto badSum = [](std::string p) {
    p[0] = static_cast<char>(p[0] ^ 1);
    return p;
  };
  struct Case {
    const char* name;
    int32_t fileOffset;  // before the step
    std::string reply;   // empty: the router stays silent
    int code;
    const char* line;  // level-40 line, or "" for none
    int32_t after;     // fileOffset after the step
  };
  const Case cases[] = {
      {"resume answered", -1, ack(8192, 0), 0, "", 8192},
      {"resume answer at the size", -1, ack(20000, 7), 0, "", 20000},
      {"resume answer past the size", -1, ack(20001, 0), -10, "confirmedOffset(20001) error\n", -1},
      {"resume answer negative", -1, ack(-2, 0), -10, "confirmedOffset(-2) error\n", -1},
      {"resume answer with a wrong checksum", -1, badSum(ack(0, 0)), -10, "", -1},
      {"resume answer cut short", -1, ack(0, 0).substr(0, 6), -160, "upload: partial error 4 2 0\n", -1},
      {"resume answer never comes", -1, "", -160, "upload: partial error -1 0 0\n", -1},
      {"chunk acked", 0, ack(0, 8192), 0, "", 8192},
      {"last chunk acked", 16384, ack(16384, 3616), JOB_TRANSFERRED, "", 20000},
      {"ack with a wrong checksum", 8192, badSum(ack(8192, 8192)), -10, "2checksum failed\n", 8192},
      {"ack for another offset", 8192, ack(0, 8192), -10, "confirmedOffset(0) != jb->fileOffset(8192)\n", -1},
      {"ack for a smaller size", 8192, ack(8192, 100), -10, "confirmedSize(100) != nReadFromFile(8192)\n",
       8192},
      {"short ack", 0, ack(0, 8192).substr(0, 9), -160, "upload: got partial packet 4 4 1\n", -1},
      {"ack never comes", 0, "", -160, "upload: got partial packet -1 0 0\n", -1},
  };
  gSocketTimeout = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.reply.empty() ? LoopbackServer::Silent() : router_fixture::ReplyAndEnd(c.reply),
                          nullptr, 3000);
    Job job;
    MakeJob(job, data, server.port());
    job.fileOffset = c.fileOffset;
    ASSERT_EQ(ConnectDataSock(&job), 0);
    EXPECT_EQ(UploadStep(&job, 1), c.code);
    EXPECT_EQ(job.fileOffset.load(), c.after);
    router_fixture::CloseJob(job);
    if (*c.line) {
      EXPECT_NE(LogText().find(c.line), std::string::npos) << LogText();
    }
    EXPECT_EQ(ReadFile(job.jobDir + "/data"), data);
  }
}

// The bytes a step sends: login part before the first request, then bare packets.
TEST_F(UploadTest, RequestTranscript) {
  const std::string data = Bytes(100, 6);
  const std::string replies = MakeBarePacket(0, 0) + MakeBarePacket(0, 100);
  LoopbackServer server(LoopbackServer::SendThenRecord(replies));
  Job job;
  MakeJob(job, data, server.port());
  job.encalg = 0;
  ASSERT_EQ(ConnectDataSock(&job), 0);
  EXPECT_EQ(UploadStep(&job, 1), 0);
  EXPECT_EQ(UploadStep(&job, 0), JOB_TRANSFERRED);
  router_fixture::CloseJob(job);
  std::string text;
  ASSERT_EQ(FormatJobInfo(&job, &text, 1), 0);
  std::string login;
  ASSERT_EQ(BuildLoginPart(text, login), 0);
  std::string chunk = data;
  XorScrambleAt(chunk.data(), chunk.size(), 0);
  for (int i = 0; i < 50 && server.received().size() < login.size() + 12 + 112; ++i) KTSleepMs(20);
  const std::string question = MakeBarePacket(-1, 0);
  EXPECT_EQ(GetBE32(question.data()), 1530u);
  EXPECT_EQ(server.received(), login + question + MakePacket(0, chunk.data(), chunk.size()));
}

// A chunk whose ack named a smaller size is sent again from the same offset; on a connection
// kept open it is ciphered again at that offset, byte for byte as the first time.
TEST_F(UploadTest, RetriedChunkIsCipheredAgainAtItsOffset) {
  const std::string data = Bytes(20000, 8);
  LoopbackServer server(router_fixture::ReplyAndEnd(MakeBarePacket(0, 100) + MakeBarePacket(0, 8192)));
  Job job;
  MakeJob(job, data, server.port());
  job.fileOffset = 0;
  ASSERT_EQ(ConnectDataSock(&job), 0);
  EXPECT_EQ(UploadStep(&job, 0), KT_ERROR_UNKNOWN_ERROR);
  EXPECT_EQ(job.fileOffset.load(), 0);
  EXPECT_EQ(UploadStep(&job, 0), 0);
  EXPECT_EQ(job.fileOffset.load(), 8192);
  router_fixture::CloseJob(job);
  const std::string chunk = Ciphered(data).substr(0, 8192);
  const std::string packet = MakePacket(0, chunk.data(), chunk.size());
  for (int i = 0; i < 50 && server.received().size() < 2 * packet.size(); ++i) KTSleepMs(20);
  EXPECT_EQ(server.received(), packet + packet);
}

TEST_F(UploadTest, FileFailures) {
  LoopbackServer server(LoopbackServer::Silent());
  const std::string data = Bytes(20000, 7);
  {
    SCOPED_TRACE("package shrank below the offset");
    Job job;
    MakeJob(job, data, server.port());
    WriteFile(job.jobDir + "/data", data.substr(0, 10000));
    job.fileOffset = 16384;
    ASSERT_EQ(ConnectDataSock(&job), 0);
    EXPECT_EQ(UploadStep(&job, 1), KT_ERROR_FILE);
    EXPECT_NE(LogText().find("file error at offset 16384\n"), std::string::npos);
    router_fixture::CloseJob(job);
  }
  {
    SCOPED_TRACE("no package file");
    Job job;
    MakeJob(job, data, server.port());
    KTUnlink(job.jobDir + "/data");
    job.fileOffset = 0;
    ASSERT_EQ(ConnectDataSock(&job), 0);
    EXPECT_EQ(UploadStep(&job, 1), KT_ERROR_FILE);
    EXPECT_NE(LogText().find("open [" + job.jobDir + "/data] failed\n"), std::string::npos);
    router_fixture::CloseJob(job);
  }
  {
    SCOPED_TRACE("cipher without a usable key");
    Job job;
    MakeJob(job, data, server.port());
    job.enckey = "";
    job.fileOffset = 0;
    ASSERT_EQ(ConnectDataSock(&job), 0);
    EXPECT_EQ(UploadStep(&job, 1), KT_ERROR_UNKNOWN_ERROR);
    EXPECT_EQ(job.fileOffset.load(), 0);
    router_fixture::CloseJob(job);
  }
}

}  // namespace
