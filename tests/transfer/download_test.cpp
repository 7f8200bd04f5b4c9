// DownloadStep and VerifyDownload against the real data router (with the cipher on, resumed
// after cuts) and against scripted routers that answer wrongly.
#include "transfer/download.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <string>
#include <vector>

#include "codec/packet.h"
#include "router_fixture.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "store/xor_scramble.h"

namespace {

using router_fixture::Bytes;
using router_fixture::Checksum;
using router_fixture::CuttingRelay;
using router_fixture::DriveToEnd;
using router_fixture::FillJob;
using router_fixture::RouterHarness;
using testing_support::Exists;
using testing_support::LoopbackServer;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Free space in KB that FakeFreeDisk reports, set per case by FreeSpaceThreshold. A negative value
// stands for a failed query.
int64_t gFakeFreeKB = 0;
int64_t FakeFreeDisk(const std::string&, uint32_t*) {
  return gFakeFreeKB;
}

// Publish gives a receiver's job for a package that really went through a router; MakeJob gives
// one for a scripted router, with the held part of the file put in place beforehand.
class DownloadTest : public router_fixture::TransferTest {
 protected:
  // The free-space hook is a global, so the real query goes back after each test; otherwise the
  // fake one from FreeSpaceThreshold would decide the outcome of later downloads.
  void TearDown() override {
    gDownloadFreeDiskQuery = GetFreeDiskKB;
    TransferTest::TearDown();
  }

  // Uploads data through router as the sender and returns the receiver's job for it.
  void Publish(RouterHarness& router, const std::string& data, Job& receiver, int port = 0) {
    // ASSERT_EQ can only be used in a function that returns void, which is why the receiver's job
    // is filled through a reference instead of being returned.
    const std::string out = Dir("out");
    WriteFile(out + "/data", data);
    Job sender;
    // The id is still empty here because AddJob hands it out, and AddJob needs the checksum that
    // this call stores in the job. The receiver then takes id, checksum and size from the sender's
    // record.
    FillJob(sender, "", -1, out, router.port(), Checksum(out + "/data"), static_cast<int32_t>(data.size()));
    sender.jobId = router.AddJob(static_cast<int64_t>(data.size()), sender.checksum);
    ASSERT_EQ(DriveToEnd(sender), JOB_TRANSFERRED);
    router_fixture::CloseJob(sender);
    router.MarkUploaded(sender.jobId);
    // A port of 0 means the router's own; any other value sends the receiver through something in
    // between.
    FillJob(receiver, sender.jobId, 1, Dir("in"), port ? port : router.port(), sender.checksum,
            sender.fileSize);
  }

  // A receiver's job for a scripted router on port, its package file holding held.
  void MakeJob(Job& job, int port, const std::string& held) {
    const std::string dir = Dir("in");
    // Removing the old file first makes an empty held mean no file at all, and lets a loop of
    // cases start from the same state each time.
    KTUnlink(dir + "/data");
    if (!held.empty()) WriteFile(dir + "/data", held);
    FillJob(job, "1234", 1, dir, port, "0", 100000, 0);
  }
};

TEST_F(DownloadTest, WholePackageWithTheCipherIsVerified) {
  RouterHarness router(sandbox_.path());
  // 3145733 bytes make 41 full pieces of 76032 and a last one of 28421, so the package doesn't end
  // on a piece boundary.
  const std::string data = Bytes(3 * 1024 * 1024 + 5, 1);
  Job job;
  Publish(router, data, job);
  EXPECT_EQ(DriveToEnd(job), JOB_TRANSFERRED);
  router_fixture::CloseJob(job);
  EXPECT_EQ(ReadFile(job.jobDir + "/data"), data);
  EXPECT_EQ(VerifyDownload(&job), JOB_VERIFIED);
}

// The check after a transfer that moved the whole package on this thread reads no file: the
// checksum was summed on the way. A file changed since, or one that an earlier run began, is
// read once.
TEST_F(DownloadTest, CheckAfterAWholeTransferUsesTheSumMadeOnTheWay) {
  RouterHarness router(sandbox_.path());
  const std::string data = Bytes(1000000 + 3, 9);
  const std::string out = Dir("out");
  WriteFile(out + "/data", data);
  Job sender;
  FillJob(sender, "", -1, out, router.port(), Checksum(out + "/data"), static_cast<int32_t>(data.size()));
  sender.jobId = router.AddJob(static_cast<int64_t>(data.size()), sender.checksum);
  // Bytes this thread has read (every read call counts, page cache or not), so a pass over the
  // package shows as about its size.
  const auto readBytes = [] {
    const std::string io = ReadFile("/proc/thread-self/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? int64_t{-1} : std::stoll(io.substr(at + 7));
  };
  const int64_t size = static_cast<int64_t>(data.size());
  int64_t mark = 0;
  // Runs the check and tells whether it read the package.
  const auto check = [&](Job& j, int expected) {
    mark = readBytes();
    EXPECT_EQ(VerifyDownload(&j), expected);
    return readBytes() - mark >= size;
  };
  ASSERT_GE(readBytes(), 0);
  ASSERT_EQ(DriveToEnd(sender), JOB_TRANSFERRED);
  EXPECT_FALSE(check(sender, JOB_VERIFIED)) << "the sender's check read its package again";
  router_fixture::CloseJob(sender);
  router.MarkUploaded(sender.jobId);

  Job job;
  FillJob(job, sender.jobId, 1, Dir("in"), router.port(), sender.checksum, sender.fileSize);
  ASSERT_EQ(DriveToEnd(job), JOB_TRANSFERRED);
  router_fixture::CloseJob(job);
  EXPECT_FALSE(check(job, JOB_VERIFIED)) << "the receiver's check read its package again";
  job.checksum = "12";
  EXPECT_FALSE(check(job, JOB_CHECKSUM_FAILED));
  job.checksum = sender.checksum;

  // Rewritten with the same bytes: changed since the transfer, so read.
  WriteFile(job.jobDir + "/data", data);
  EXPECT_TRUE(check(job, JOB_VERIFIED));
  // Damaged after the transfer, at the same size.
  std::string damaged = data;
  damaged[500000] = static_cast<char>(damaged[500000] ^ 1);
  WriteFile(job.jobDir + "/data", damaged);
  EXPECT_TRUE(check(job, JOB_CHECKSUM_FAILED));

  // A download going on from what a run before this one held.
  WriteFile(job.jobDir + "/data", data.substr(0, 76032 * 3));
  Job again;
  FillJob(again, sender.jobId, 1, job.jobDir, router.port(), sender.checksum, sender.fileSize);
  ASSERT_EQ(DriveToEnd(again), JOB_TRANSFERRED);
  router_fixture::CloseJob(again);
  EXPECT_TRUE(check(again, JOB_VERIFIED));
}

TEST_F(DownloadTest, PiecesOf76032ThenTheEnd) {
  RouterHarness router(sandbox_.path());
  const std::string data = Bytes(100000, 2);
  Job job;
  Publish(router, data, job);
  ASSERT_EQ(ConnectDataSock(&job), 0);
  std::vector<int> codes;
  std::vector<int32_t> offsets;
  // 100000 bytes are one full piece of 76032 and a rest of 23968. The third step finds nothing
  // left, so it reports the end and the offset stays where it was.
  for (int i = 0; i < 3; ++i) {
    codes.push_back(DownloadStep(&job, i == 0));
    offsets.push_back(job.fileOffset.load());
  }
  EXPECT_EQ(codes, (std::vector<int>{0, 0, JOB_TRANSFERRED}));
  EXPECT_EQ(offsets, (std::vector<int32_t>{76032, 100000, 100000}));
  router_fixture::CloseJob(job);
  EXPECT_EQ(ReadFile(job.jobDir + "/data"), data);
}

// With no payload the package file is never created. VerifyDownload then counts the missing file
// as checksum 0: it passes against "0" and fails against "12", so a missing file is still
// compared.
TEST_F(DownloadTest, EmptyPackageEndsAtOnceAndVerifies) {
  RouterHarness router(sandbox_.path());
  Job job;
  Publish(router, "", job);
  EXPECT_EQ(job.checksum, "0");
  EXPECT_EQ(DriveToEnd(job), JOB_TRANSFERRED);
  router_fixture::CloseJob(job);
  EXPECT_FALSE(Exists(job.jobDir + "/data"));
  EXPECT_EQ(VerifyDownload(&job), JOB_VERIFIED);
  job.checksum = "12";
  EXPECT_EQ(VerifyDownload(&job), JOB_CHECKSUM_FAILED);
}

// Cut inside a piece (router to client), inside a request (client to router), and a restart with
// a new record that resumes from the file's length.
TEST_F(DownloadTest, ResumesAfterTheConnectionIsCut) {
  RouterHarness router(sandbox_.path());
  const std::string data = Bytes(1024 * 1024 + 77, 3);
  Job job;
  Publish(router, data, job);
  struct Case {
    const char* name;
    size_t cutAfter;
    bool upstream;
  };
  // Each packet has a 12-byte header. The first cut comes after 157088 bytes: two whole packets,
  // then the third's header and 4988 bytes of its payload.
  const Case cases[] = {
      {"inside the third piece", 2 * (12 + 76032) + 5000, false},
      {"inside the fourth request", 0, true},  // set below: login part + 3 requests + 5 bytes
  };
  // The length of the login part depends on the job's text, so the second cut can't stand in the
  // table. It is measured here, and a cutAfter of 0 tells the loop to use it.
  std::string text;
  ASSERT_EQ(FormatJobInfo(&job, &text, 1), 0);
  std::string login;
  ASSERT_EQ(BuildLoginPart(text, login), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KTUnlink(job.jobDir + "/data");
    // Three whole 12-byte requests pass after the login part, then 5 bytes of the fourth, so the
    // router is left with an incomplete request.
    CuttingRelay relay(router.port(), c.cutAfter ? c.cutAfter : login.size() + 3 * 12 + 5, c.upstream);
    job.dataRouterPort = relay.port();
    std::vector<int> failures;
    EXPECT_EQ(DriveToEnd(job, &failures), JOB_TRANSFERRED);
    // One failure and two connections mean that the cut was noticed once and a single reconnect
    // finished the package.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(IsNetworkError(failures[0])) << failures[0];
    EXPECT_EQ(relay.connections(), 2);
    router_fixture::CloseJob(job);
    EXPECT_EQ(ReadFile(job.jobDir + "/data"), data);
    EXPECT_EQ(VerifyDownload(&job), JOB_VERIFIED);
  }
  // A restart: the partial file of the last run is where the new record asks to go on.
  KTUnlink(job.jobDir + "/data");
  {
    // Five whole packets pass, then the sixth's header and 88 bytes of its payload.
    CuttingRelay relay(router.port(), 5 * (12 + 76032) + 100, false);
    job.dataRouterPort = relay.port();
    EXPECT_TRUE(IsNetworkError(router_fixture::Drive(job, 100000)));
    router_fixture::CloseJob(job);
  }
  // The 88 bytes of the sixth piece must not reach the disk. The file holds 380160 bytes, whole
  // pieces only, so its length is a valid place to resume.
  EXPECT_EQ(ReadFile(job.jobDir + "/data"), data.substr(0, 5 * 76032));
  // A new record carries nothing over from the interrupted job, so the starting offset has to come
  // from the file itself.
  Job again;
  FillJob(again, job.jobId, 1, job.jobDir, router.port(), job.checksum, job.fileSize);
  EXPECT_EQ(DriveToEnd(again), JOB_TRANSFERRED);
  router_fixture::CloseJob(again);
  EXPECT_EQ(ReadFile(job.jobDir + "/data"), data);
  EXPECT_EQ(VerifyDownload(&again), JOB_VERIFIED);
}

TEST_F(DownloadTest, DamagedPackageFailsVerification) {
  RouterHarness router(sandbox_.path());
  const std::string data = Bytes(50000, 4);
  Job job;
  Publish(router, data, job);
  EXPECT_EQ(DriveToEnd(job), JOB_TRANSFERRED);
  router_fixture::CloseJob(job);
  std::string damaged = data;
  // One flipped bit leaves the length unchanged, so only the checksum can reveal the damage.
  damaged[40000] = static_cast<char>(damaged[40000] ^ 0x10);
  WriteFile(job.jobDir + "/data", damaged);
  EXPECT_EQ(VerifyDownload(&job), JOB_CHECKSUM_FAILED);
  EXPECT_NE(LogText().find("EOF: checksum verified failed!\n"), std::string::npos);
}

// Scripted routers for a receiver that already holds 30000 bytes.
TEST_F(DownloadTest, BrokenRoutersGiveTheirCodeAndLineAndLeaveTheFile) {
  const std::string held = Bytes(30000, 5);
  const std::string piece = Bytes(1000, 6);
  auto reply = [](int32_t offset, const std::string& payload) {
    return MakePacket(offset, payload.data(), payload.size());
  };
  // Overwrites the size field at byte 8, then recomputes the checksum in the first word over
  // everything from byte 4 on. Without the second step the packet would also have a bad checksum,
  // and the case would not single out the size check.
  auto withSize = [](std::string p, int32_t size) {
    PutBE32(p.data() + 8, static_cast<uint32_t>(size));
    PutBE32(p.data(), FrameChecksum(p.data() + 4, p.size() - 4));
    return p;
  };
  // Flips one bit and leaves the checksum word as it was. Byte 500 lies in the payload, byte 0 in
  // the checksum word itself.
  auto flip = [](std::string p, size_t at) {
    p[at] = static_cast<char>(p[at] ^ 1);
    return p;
  };
  struct Case {
    const char* name;
    std::string reply;  // empty: the router stays silent
    int code;
    const char* line;  // level-40 line, or "" for none
  };
  // 76033 is one byte over a full piece. The cut lengths explain the log lines: 112 bytes are the
  // 12-byte header and 100 of 1000 payload bytes, and 10 header bytes arrive as 4, 4 and 2.
  const Case cases[] = {
      {"size 76033", withSize(reply(30000, std::string(76033, 'x')), 76033), -10,
       "repliedSize(76033) error!\n"},
      {"negative size", withSize(MakeBarePacket(30000, 0), -1), -10, "repliedSize(-1) error!\n"},
      {"wrong checksum over the payload", flip(reply(30000, piece), 500), -10, "3checksum failed\n"},
      {"wrong checksum word", flip(reply(30000, piece), 0), -10, "3checksum failed\n"},
      {"another offset", reply(0, piece), -10, "repliedOffset(0) != jb->fileOffset(30000)\n"},
      {"the end at another offset", MakeBarePacket(29999, 0), -10,
       "repliedOffset(29999) != jb->fileOffset(30000)\n"},
      {"payload cut short", reply(30000, piece).substr(0, 112), -160, "client: only 100 of 1000 received!\n"},
      {"header cut short", reply(30000, piece).substr(0, 10), -160, "download: partial packet 4 4 2\n"},
      {"silent", "", -160, "download: partial packet -1 0 0\n"},
  };
  // Keeps the wait for the silent router short.
  gSocketTimeout = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.reply.empty() ? LoopbackServer::Silent() : router_fixture::ReplyAndEnd(c.reply),
                          nullptr, 3000);
    Job job;
    MakeJob(job, server.port(), held);
    ASSERT_EQ(ConnectDataSock(&job), 0);
    EXPECT_EQ(DownloadStep(&job, 1), c.code);
    router_fixture::CloseJob(job);
    EXPECT_NE(LogText().find(c.line), std::string::npos) << LogText();
    // A rejected piece must leave the file untouched, even when its payload arrived in full: the
    // file's length is the next offset asked for, so stray bytes would shift all that follows.
    EXPECT_EQ(ReadFile(job.jobDir + "/data"), held);
  }
}

// The bytes a step sends, and what a good piece and the end do to the file.
TEST_F(DownloadTest, AsksForTheHeldLengthAndAppends) {
  const std::string held = Bytes(30000, 7);
  const std::string piece = Bytes(1000, 8);
  // Both replies sit in one string, so the first step must take exactly 1012 bytes and leave the
  // end packet for the second.
  LoopbackServer server(
      router_fixture::ReplyAndEnd(MakePacket(30000, piece.data(), piece.size()) + MakeBarePacket(31000, 0)));
  Job job;
  MakeJob(job, server.port(), held);
  ASSERT_EQ(ConnectDataSock(&job), 0);
  EXPECT_EQ(DownloadStep(&job, 1), 0);
  EXPECT_EQ(job.fileOffset.load(), 31000);
  // The empty packet ends the transfer at 31000 although MakeJob gave the job a size of 100000:
  // the router's end packet decides, not the size.
  EXPECT_EQ(DownloadStep(&job, 0), JOB_TRANSFERRED);
  router_fixture::CloseJob(job);
  std::string text;
  ASSERT_EQ(FormatJobInfo(&job, &text, 1), 0);
  std::string login;
  ASSERT_EQ(BuildLoginPart(text, login), 0);
  // The login part goes out once, ahead of the first request. Each request is a bare packet with
  // the current file length as its offset.
  const std::string expected = login + MakeBarePacket(30000, 0) + MakeBarePacket(31000, 0);
  // The server may still be recording the last request, so this waits up to a second for it.
  for (int i = 0; i < 50 && server.received().size() < expected.size(); ++i) KTSleepMs(20);
  EXPECT_EQ(server.received(), expected);
  // Scrambler (kind 0) keyed by package position.
  std::string plain = piece;
  // The scripted payload is sent plain, so the step's XOR pass leaves it scrambled on disk. The
  // held bytes stay as they were.
  XorScrambleAt(plain.data(), plain.size(), 30000);
  EXPECT_EQ(ReadFile(job.jobDir + "/data"), held + plain);
}

TEST_F(DownloadTest, FreeSpaceThreshold) {
  LoopbackServer server(router_fixture::ReplyAndEnd(MakeBarePacket(0, 0)));
  gDownloadFreeDiskQuery = FakeFreeDisk;
  struct Case {
    const char* name;
    int64_t freeKB;
    int code;
  };
  // Exactly 4096 KB is still refused; the limit must be exceeded.
  const Case cases[] = {
      {"query fails", -1, KT_ERROR_DISK_FULL},
      {"4096 KB free", 4096, KT_ERROR_DISK_FULL},
      {"4097 KB free", 4097, JOB_TRANSFERRED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gFakeFreeKB = c.freeKB;
    Job job;
    MakeJob(job, server.port(), "");
    // The refused cases get no connection and must still return the disk error, which shows that
    // free space is checked before the socket is used.
    if (c.code == JOB_TRANSFERRED) {
      ASSERT_EQ(ConnectDataSock(&job), 0);
    }
    EXPECT_EQ(DownloadStep(&job, 1), c.code);
    router_fixture::CloseJob(job);
  }
  EXPECT_NE(LogText().find("out of disk space\n"), std::string::npos);
}

TEST_F(DownloadTest, UnopenablePackageFile) {
  const std::string piece = Bytes(1000, 9);
  LoopbackServer server(router_fixture::ReplyAndEnd(MakePacket(0, piece.data(), piece.size())));
  Job job;
  MakeJob(job, server.port(), "");
  // Changed only after MakeJob, which needs the real directory. The piece itself is valid, so
  // opening the file is the one thing that can fail.
  job.jobDir = sandbox_.Path("missing");
  ASSERT_EQ(ConnectDataSock(&job), 0);
  EXPECT_EQ(DownloadStep(&job, 1), KT_ERROR_FILE);
  router_fixture::CloseJob(job);
  EXPECT_NE(LogText().find("open [" + job.jobDir + "/data] failed\n"), std::string::npos);
}

// A disk that takes only part of a piece (the file size limit of the process): -250, the file
// keeps what was written and the next step asks for the bytes after it.
TEST_F(DownloadTest, ShortDiskWrite) {
  const std::string held = Bytes(30000, 10);
  const std::string piece = Bytes(1000, 11);
  LoopbackServer server(router_fixture::ReplyAndEnd(MakePacket(30000, piece.data(), piece.size())));
  Job job;
  MakeJob(job, server.port(), held);
  ASSERT_EQ(ConnectDataSock(&job), 0);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
  // the write fails with an error that the step can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit low = old;
  // The file already has 30000 bytes, so 500 of the 1000 new ones fit. Only the soft limit is
  // lowered, which lets the process raise it again afterwards.
  low.rlim_cur = 30500;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  // The result is kept and checked later, so that the limit and the signal handler are back in
  // place before any check can leave the test.
  const int rc = DownloadStep(&job, 1);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(rc, KT_ERROR_DISK_WRITE);
  EXPECT_EQ(job.dataFile, nullptr);
  router_fixture::CloseJob(job);
  EXPECT_NE(LogText().find("only wrote 500 of 1000 bytes to disk\n"), std::string::npos);
  std::string plain = piece.substr(0, 500);
  XorScrambleAt(plain.data(), plain.size(), 30000);
  EXPECT_EQ(ReadFile(job.jobDir + "/data"), held + plain);

  // The end packet names offset 30500. If the job asked to go on from anywhere else, the step
  // would return -10 for the wrong offset instead of JOB_TRANSFERRED.
  LoopbackServer next(router_fixture::ReplyAndEnd(MakeBarePacket(30500, 0)));
  job.dataRouterPort = next.port();
  ASSERT_EQ(ConnectDataSock(&job), 0);
  EXPECT_EQ(DownloadStep(&job, 1), JOB_TRANSFERRED);
  router_fixture::CloseJob(job);
}

}  // namespace
