// The data router inside the real cargolane-server process: an upload confirmed in part, the
// server killed (SIGKILL, no clean shutdown) and started again on the same data directory; the
// resume answer counts only bytes that are on disk, and the upload completes from there.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/packet.h"
#include "model/job.h"
#include "server/storage/sqlite_storage.h"
#include "store/job_info.h"
#include "support/router_client.h"
#include "support/sandbox.h"
#include "support/server_process.h"

namespace {

using testing_support::RouterClient;

// Runs the built server binary in a sandbox directory, uploads part of a package as a router
// client, kills the process in the middle of a chunk and finishes the upload against a second
// process. The job is written straight into the server's database, and SenderLogin builds a login
// that has to agree with that record. One lambda logs in and asks for the resume offset, the other
// sends chunks and checks their acknowledgements. At the end the job record and the package file
// are compared with what was sent.
const std::string kServer = std::string(CARGOLANE_BINARY_DIR) + "/server/cargolane-server";

// Account, checksum and size repeat the values of the job record created in the test, so a change
// is needed in both places. uIndex -1 marks the login as the sender's.
std::string SenderLogin(const std::string& jobId, int32_t size) {
  Job job;
  InitJob(&job);
  job.jobId = jobId;
  job.senderAcct = "alice@a.example/PC";
  job.senderEmail = "alice@a.example";
  job.nReceivers = 1;
  job.receiverAcct[0] = "bob@b.example";
  job.receiverEmail[0] = "bob@b.example";
  job.checksum = "777";
  job.fileSize = size;
  job.dataRouterIp = "127.0.0.1";
  job.uIndex = -1;
  std::string text;
  EXPECT_EQ(FormatJobInfo(&job, &text, 1), 0);
  FreeJob(&job);
  std::string part;
  EXPECT_EQ(BuildLoginPart(text, part), 0);
  return part;
}

// Announces the job in the server's database, as the control server would.
void Announce(const std::string& db, const std::string& jobId, size_t size) {
  SqliteStorage storage;
  ASSERT_EQ(storage.Open(db), kStoreOk);
  JobRecord job;
  job.jobId = jobId;
  job.senderUid = 1;
  job.senderAcct = "alice@a.example/PC";
  job.fileSize = static_cast<int64_t>(size);
  job.checksum = "777";
  job.routerIndex = 0;
  job.beginTime = std::time(nullptr);
  job.expireTime = job.beginTime + 3600;
  ReceiverRecord r;
  r.jobId = jobId;
  r.account = "bob@b.example";
  r.emailKey = "bob@b.example";
  ASSERT_EQ(storage.CreateJob(job, {r}), kStoreOk);
}

TEST(DataRouterRestart, UploadResumesAfterTheServerIsKilled) {
  ASSERT_EQ(::access(kServer.c_str(), X_OK), 0) << kServer << " is not built";
  testing_support::Sandbox sandbox;
  testing_support::ServerProcess server(kServer, sandbox.path());
  const std::vector<std::string> flags = {"--quiet", "1", "--idle-timeout", "5"};
  ASSERT_TRUE(server.Start(flags)) << server.Output();
  uint16_t port = server.Port("router", 0);

  std::mt19937 gen(9);
  std::string data(60000, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  const std::string jobId = "31415926535897932384";
  Announce(sandbox.Path("cargolane.db"), jobId, data.size());
  const std::string login = SenderLogin(jobId, static_cast<int32_t>(data.size()));
  auto resume = [&](RouterClient& c) {
    PacketHeader h;
    std::string payload;
    EXPECT_TRUE(c.Exchange(login, MakeBarePacket(-1, 0), h, payload));
    return h.offset;
  };
  auto upload = [&](RouterClient& c, size_t from, size_t to) {
    for (size_t at = from; at < to; at += kUploadChunkMax) {
      size_t n = std::min<size_t>(kUploadChunkMax, to - at);
      PacketHeader h;
      std::string payload;
      ASSERT_TRUE(c.Exchange("", MakePacket(static_cast<int32_t>(at), data.data() + at, n), h, payload));
      ASSERT_EQ(h.offset, static_cast<int32_t>(at));
    }
  };
  {
    RouterClient c(port);
    ASSERT_EQ(resume(c), 0);
    upload(c, 0, 3 * 8192);
    // Half of the fourth chunk is on its way when the server dies.
    std::string chunk = MakePacket(3 * 8192, data.data() + 3 * 8192, 8192);
    ASSERT_TRUE(c.Send(chunk.substr(0, 4000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.Kill();
  }
  ASSERT_TRUE(server.Start(flags)) << server.Output();
  port = server.Port("router", 0);
  {
    RouterClient c(port);
    int32_t at = resume(c);
    EXPECT_EQ(at, 3 * 8192);
    upload(c, static_cast<size_t>(at), data.size());
    PacketHeader h;
    std::string payload;
    ASSERT_TRUE(c.Exchange("", MakeBarePacket(static_cast<int32_t>(data.size()), 0), h, payload));
    EXPECT_EQ(h.offset, static_cast<int32_t>(data.size()));
  }
  SqliteStorage storage;
  ASSERT_EQ(storage.Open(sandbox.Path("cargolane.db")), kStoreOk);
  JobRecord job;
  ASSERT_EQ(storage.FindJob(jobId, job), kStoreOk);
  EXPECT_EQ(job.heldBytes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(testing_support::ReadFile(sandbox.Path("packages/0/" + jobId)), data);
}

// The server killed while a whole window of chunks (the service's largest, 32 MiB) is on its
// way: after the restart the resume answer is at least every ack the client saw, a chunk boundary
// inside the window, and the package file holds the right bytes up to it; the upload completes
// from there.
TEST(DataRouterRestart, KilledMidWindowResumesAtTheConfirmedOffset) {
  ASSERT_EQ(::access(kServer.c_str(), X_OK), 0) << kServer << " is not built";
  testing_support::Sandbox sandbox;
  testing_support::ServerProcess server(kServer, sandbox.path());
  const std::vector<std::string> flags = {"--quiet", "1", "--idle-timeout", "5"};
  ASSERT_TRUE(server.Start(flags)) << server.Output();
  uint16_t port = server.Port("router", 0);
  std::mt19937 gen(10);
  std::string data(40 << 20, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  const std::string jobId = "27182818284590452353";
  Announce(sandbox.Path("cargolane.db"), jobId, data.size());
  const std::string login = SenderLogin(jobId, static_cast<int32_t>(data.size()));
  const size_t window = 4096;
  int64_t seen = 0;  // bytes the acks read before the kill confirm
  {
    RouterClient c(port);
    PacketHeader h;
    std::string payload;
    ASSERT_TRUE(c.Exchange(login, MakeBarePacket(-1, 0), h, payload));
    ASSERT_EQ(h.offset, 0);
    std::string requests;
    for (size_t k = 0; k < window; ++k)
      requests += MakePacket(static_cast<int32_t>(k * 8192), data.data() + k * 8192, 8192);
    std::thread sender([&] { c.Send(requests); });
    // Some acks, then the kill with the rest of the window in flight.
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(c.ReadReply(h, payload, false));
      ASSERT_EQ(h.offset, static_cast<int32_t>(seen));
      seen += h.size;
    }
    server.Kill();
    sender.join();
  }
  ASSERT_TRUE(server.Start(flags)) << server.Output();
  port = server.Port("router", 0);
  RouterClient c(port);
  PacketHeader h;
  std::string payload;
  ASSERT_TRUE(c.Exchange(login, MakeBarePacket(-1, 0), h, payload));
  const int64_t at = h.offset;
  EXPECT_GE(at, seen);
  EXPECT_LE(at, static_cast<int64_t>(window * 8192));
  EXPECT_EQ(at % 8192, 0);
  const std::string held = testing_support::ReadFile(sandbox.Path("packages/0/" + jobId));
  ASSERT_GE(held.size(), static_cast<size_t>(at));
  EXPECT_TRUE(held.compare(0, static_cast<size_t>(at), data, 0, static_cast<size_t>(at)) == 0);
  std::string rest;
  for (size_t p = static_cast<size_t>(at); p < data.size(); p += 8192)
    rest += MakePacket(static_cast<int32_t>(p), data.data() + p, std::min<size_t>(8192, data.size() - p));
  std::thread sender([&] { c.Send(rest); });
  bool acked = true;
  for (size_t p = static_cast<size_t>(at); p < data.size() && acked; p += 8192) {
    acked = c.ReadReply(h, payload, false) && h.offset == static_cast<int32_t>(p);
  }
  sender.join();
  ASSERT_TRUE(acked);
  ASSERT_TRUE(c.Exchange("", MakeBarePacket(static_cast<int32_t>(data.size()), 0), h, payload));
  EXPECT_EQ(h.offset, static_cast<int32_t>(data.size()));
  EXPECT_TRUE(testing_support::ReadFile(sandbox.Path("packages/0/" + jobId)) == data);
}

}  // namespace
