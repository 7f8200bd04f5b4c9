// The web host's "/healthz" with the process's health check: its answer from another thread, a
// check that never answers, HEAD, and the other pages untouched by it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control_peer.h"
#include "server/web/web_host.h"

namespace {

std::string Get(uint16_t port, const std::string& request) {
  int fd = control_peer::ConnectLoopback(port);
  if (fd < 0) return "";
  send(fd, request.data(), request.size(), 0);
  std::string out = control_peer::DrainPlain(fd, 10000);
  close(fd);
  return out;
}

// A web host on 127.0.0.1 whose health check is check, run by two io threads.
class HealthHost {
 public:
  explicit HealthHost(WebHealthCheck check) : host_(io_, cfg_, std::move(check)) {
    cfg_.idleTimeoutSeconds = 30;
    std::string err;
    ok_ = host_.Listen(ListenAddress{"127.0.0.1", 0}, err) == 0;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~HealthHost() {
    host_.Stop();
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return host_.BoundPort(); }

 private:
  ServerConfig cfg_;
  asio::io_context io_;
  WebHost host_;
  std::vector<std::thread> threads_;
  bool ok_ = false;
};

TEST(WebHealthTest, AnswersWhatTheCheckSaysFromItsOwnThread) {
  std::atomic<int> asked{0};
  std::atomic<bool> down{false};
  std::mutex workersMutex;
  std::vector<std::thread> workers;  // joined before the host goes
  HealthHost host([&](std::function<void(const std::string&)> done) {
    ++asked;
    const bool isDown = down.load();
    std::lock_guard<std::mutex> lock(workersMutex);
    workers.emplace_back([done, isDown] { done(isDown ? "the storage does not answer: test" : ""); });
  });
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(Get(host.port(), "GET /healthz HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n");
  down = true;
  const std::string body = "the storage does not answer: test\n";
  EXPECT_EQ(Get(host.port(), "GET http://files.example.net/healthz HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(Get(host.port(), "HEAD /healthz HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  // Other pages and methods do not ask.
  EXPECT_EQ(Get(host.port(), "GET /versions.txt HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(Get(host.port(), "POST /healthz HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 405 ", 0), 0u);
  EXPECT_EQ(asked.load(), 3);
  std::lock_guard<std::mutex> lock(workersMutex);
  for (std::thread& t : workers) t.join();
}

// A check that never calls back (a storage stuck in a query) is answered 503 after
// kWebHealthSeconds, and a late answer changes nothing.
TEST(WebHealthTest, ACheckThatDoesNotAnswerIsUnavailable) {
  std::function<void(const std::string&)> kept;
  std::mutex keptMutex;
  HealthHost host([&](std::function<void(const std::string&)> done) {
    std::lock_guard<std::mutex> lock(keptMutex);
    kept = std::move(done);
  });
  ASSERT_TRUE(host.ok());
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = Get(host.port(), "GET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(kWebHealthSeconds));
  EXPECT_EQ(reply.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("the storage did not answer within " + std::to_string(kWebHealthSeconds) + " seconds"),
            std::string::npos)
      << reply;
  std::lock_guard<std::mutex> lock(keptMutex);
  ASSERT_TRUE(kept);
  kept("");  // too late: the session has answered and closed
  kept = nullptr;  // the session it holds goes while the host's io_context is still there
}

}  // namespace
