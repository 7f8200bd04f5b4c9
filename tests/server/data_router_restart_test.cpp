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

const std::string kServer = std::string(CARGOLANE_BINARY_DIR) + "/server/cargolane-server";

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
  {
    // The test plays the control server's part: it announces the job in the server's database.
    SqliteStorage storage;
    ASSERT_EQ(storage.Open(sandbox.Path("cargolane.db")), kStoreOk);
    JobRecord job;
    job.jobId = jobId;
    job.senderUid = 1;
    job.senderAcct = "alice@a.example/PC";
    job.fileSize = static_cast<int64_t>(data.size());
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

}  // namespace
