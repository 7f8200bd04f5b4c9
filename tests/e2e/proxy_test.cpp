// A delivery whose clients reach the service only through a real HTTP proxy (tinyproxy): the
// control channel through CONNECT, the data router through POST requests to dr.cgi.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

// A proxy that asks for credentials (tinyproxy with BasicAuth), named only by https_proxy: both
// clients deliver through it with the user name and password of the URL, over CONNECT and POST.
TEST_F(ProxyTest, CredentialsFromHttpsProxyReachTheProxyBothWays) {
  StartAll(false);
  if (HasFatalFailure()) return;
  testing_support::TinyproxyOptions options;
  options.extraConfig = "BasicAuth ann s3cret\n";
  fs::create_directories(sandbox_.Path("proxy"));
  testing_support::Tinyproxy proxy(sandbox_.Path("proxy"), options);
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  const std::map<std::string, std::string> env = {
      {"https_proxy", "http://ann:s3cret@127.0.0.1:" + std::to_string(proxy.port())}};

  const std::string src = sandbox_.Path("payload.bin");
  e2e::WriteNoise(src, 200000, 11);
  ASSERT_FALSE(Send({src}).empty());
  ASSERT_TRUE(sender_->StartEngine({}, env));
  ASSERT_TRUE(receiver_->StartEngine({}, env));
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
  const std::string log = proxy.Log();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(server_->controlPort())), std::string::npos) << log;
  EXPECT_NE(log.find("POST http://127.0.0.1:" + std::to_string(server_->routerPort()) + "/dr.cgi"), std::string::npos)
      << log;
  // The password shows in no output of the engines.
  for (e2e::Client* c : {sender_.get(), receiver_.get()}) {
    EXPECT_EQ((c->engine()->Out() + c->engine()->Err()).find("s3cret"), std::string::npos);
  }
}

// cargolane-cli quota through the proxy: the credentials of https_proxy or of proxy set --user;
// a wrong or missing password ends in one line that names the proxy's refusal.
TEST_F(ProxyTest, QuotaThroughAProxyThatWantsCredentials) {
  StartAll(false);
  if (HasFatalFailure()) return;
  testing_support::TinyproxyOptions options;
  options.extraConfig = "BasicAuth ann s3cret\n";
  fs::create_directories(sandbox_.Path("proxy"));
  testing_support::Tinyproxy proxy(sandbox_.Path("proxy"), options);
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string refused =
      "the HTTP proxy " + at + " refused the connection to 127.0.0.1:" + std::to_string(server_->controlPort());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int exit;
    std::string err;  // a piece of standard error
  };
  const std::vector<Case> cases = {
      {"right password in https_proxy", {{"https_proxy", "http://ann:s3cret@" + at}}, 0, ""},
      {"upper-case name, percent escape", {{"HTTPS_PROXY", "http://ann:s3cr%65t@" + at + "/"}}, 0, ""},
      {"wrong password", {{"https_proxy", "http://ann:guess@" + at}}, 1,
       refused + ": it does not accept the user name and password given for it"},
      {"no credentials", {{"https_proxy", "http://" + at}}, 1, refused + ": it asks for a user name and password"},
      {"no_proxy lets the wrong password pass by", {{"https_proxy", "http://ann:guess@" + at}, {"no_proxy", "127.0.0.1"}},
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    EXPECT_EQ(sender_->Run({"quota"}, &out, &err, c.env), c.exit) << err;
    if (c.exit == 0) {
      EXPECT_NE(out.find(sender_->email()), std::string::npos) << out;
    } else {
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
      EXPECT_EQ(err.find("guess"), std::string::npos) << err;
    }
  }

  // The credentials of the proxy settings, the password sealed in the mail root.
  std::string out, err;
  ASSERT_EQ(sender_->Run({"proxy", "set", "127.0.0.1", std::to_string(proxy.port()), "--user", "ann"}, &out, &err,
                         {{"CARGOLANE_PASSWORD", "s3cret"}}),
            0)
      << err;
  EXPECT_EQ(e2e::Slurp(sender_->MailRoot() + "/proxyInfo.txt").find("s3cret"), std::string::npos);
  ASSERT_EQ(sender_->Run({"proxy", "get"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "host 127.0.0.1\nport " + std::to_string(proxy.port()) + "\nuse yes\nuser ann\n");
  EXPECT_EQ(sender_->Run({"quota"}, &out, &err), 0) << err;
  // The settings' own proxy wins over the environment's.
  EXPECT_EQ(sender_->Run({"quota"}, &out, &err, {{"https_proxy", "http://ann:guess@127.0.0.1:1"}}), 0) << err;
}

}  // namespace
