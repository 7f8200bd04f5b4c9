// A delivery whose clients reach the service only through a real HTTP proxy (tinyproxy): the
// control channel through CONNECT, the data router through POST requests to dr.cgi.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/e2e_fixture.h"
#include "store/job_info.h"
#include "support/tinyproxy.h"

namespace {

namespace fs = std::filesystem;
using e2e::WaitFor;

class ProxyTest : public e2e::E2eTest {};

TEST_F(ProxyTest, BothClientsDeliverThroughTheProxy) {
  StartAll(false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fs::exists(testing_support::Tinyproxy::kBinary)) << "tinyproxy is not installed";
  testing_support::Tinyproxy proxy(sandbox_.Path("proxy"));
  fs::create_directories(sandbox_.Path("proxy"));
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  for (e2e::Client* c : {sender_.get(), receiver_.get()}) {
    std::string out;
    std::string err;
    ASSERT_EQ(c->Run({"proxy", "set", "127.0.0.1", std::to_string(proxy.port())}, &out, &err), 0) << err;
    ASSERT_EQ(c->Run({"proxy", "get"}, &out, &err), 0) << err;
    EXPECT_EQ(out, "host 127.0.0.1\nport " + std::to_string(proxy.port()) + "\nuse yes\n");
  }
  const std::string src = sandbox_.Path("payload.bin");
  e2e::WriteNoise(src, 300000, 7);
  const std::string queued = Send({src});
  ASSERT_FALSE(queued.empty());

  ASSERT_TRUE(sender_->StartEngine());
  ASSERT_TRUE(receiver_->StartEngine());
  std::string jobId;
  const bool arrived = WaitFor(
      [&] {
        jobId = OnlyJob(*receiver_, "Inbox");
        return !jobId.empty() && !OnlyJob(*sender_, "Sent").empty() &&
               e2e::InfoStatus(receiver_->Folder("Inbox") + "/" + jobId) == JOB_REPORTED;
      },
      45);
  EXPECT_EQ(sender_->StopEngine(), 0);
  EXPECT_EQ(receiver_->StopEngine(), 0);
  ASSERT_TRUE(arrived) << Engines() << "\nproxy:\n" << proxy.Log();
  EXPECT_EQ(e2e::Slurp(receiver_->Folder("Inbox") + "/" + jobId + "/files/payload.bin"), e2e::Slurp(src));

  // The proxy carried both channels: CONNECT to the control server, POST to the router's dr.cgi.
  const std::string log = proxy.Log();
  const std::string control = "127.0.0.1:" + std::to_string(server_->controlPort());
  const std::string router = "http://127.0.0.1:" + std::to_string(server_->routerPort()) + "/dr.cgi";
  EXPECT_NE(log.find("CONNECT " + control), std::string::npos) << log;
  EXPECT_NE(log.find("POST " + router), std::string::npos) << log;

  // The service names a router window, yet through the proxy every request is a POST of its own:
  // at least one per upload chunk of 8192 bytes and one per download piece of 76032.
  Job job;
  InitJob(&job);
  ASSERT_EQ(getJobFromFile(receiver_->Folder("Inbox") + "/" + jobId + "/info", &job), 0);
  EXPECT_EQ(job.routerWindow, 256);
  const size_t size = static_cast<size_t>(e2e::FileSize(src));
  size_t posts = 0;
  for (size_t at = log.find("POST " + router); at != std::string::npos; at = log.find("POST " + router, at + 1))
    ++posts;
  EXPECT_GE(posts, (size + 8191) / 8192 + (size + 76031) / 76032) << log;
  FreeJob(&job);
}

}  // namespace
