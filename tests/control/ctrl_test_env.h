// Shared set-up of the control command tests: the client's settings for a secured loopback
// peer, a recording message box, the log of the test, scripted control peers and a real
// cargolane-server child process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/checksum.h"
#include "codec/frame.h"
#include "engine/message_box.h"
#include "log/log.h"
#include "model/globals.h"
#include "net/ctrl_channel.h"
#include "net/socket.h"
#include "support/big_endian.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/test_certs.h"

namespace ctrl_test {

using testing_support::BigEndianWord;

using testing_support::LoopbackServer;
using testing_support::PeerConn;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

struct Box {
  std::string text;
  std::string caption;
};

// A frame around already compressed bytes, with a correct checksum unless told otherwise.
inline std::string RawFrame(const std::string& zipped, uint32_t zipLenWord, bool goodChecksum = true) {
  std::string covered = BigEndianWord(zipLenWord) + zipped;
  uint32_t sum = FrameChecksum(covered.data(), covered.size());
  if (!goodChecksum) sum ^= 0x00010000u;
  return BigEndianWord(sum) + covered;
}

// The reply frame the control server would send for text.
inline std::string ReplyFrame(const std::string& text) {
  std::string frame;
  EXPECT_EQ(EncodeFrame(text, frame), 0);
  return frame;
}

// Reads one request frame from the client and decodes its text ("" when it is broken).
inline std::string ReadRequest(PeerConn& c) {
  std::string head;
  if (!c.ReadExact(kFrameHeaderSize, head)) return "";
  FrameHeader h;
  if (ParseFrameHeader(head.data(), h) != 0) return "";
  std::string body;
  if (!c.ReadExact(h.zipLen, body)) return "";
  std::string text;
  if (DecodeFrameBody(h, body.data(), body.size(), text) != 0) return "";
  return text;
}

// A TLS control peer on loopback that answers every request with the next of its scripted
// replies (the last one repeats) and keeps the request texts.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::string> replies)
      : replies_(std::move(replies)),
        server_(
            [this](PeerConn& c) {
              std::string req = ReadRequest(c);
              std::string reply;
              {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(req);
                reply = replies_[std::min(next_, replies_.size() - 1)];
                ++next_;
              }
              c.Write(reply);
              cv_.notify_all();
            },
            &testing_support::GetTestCerts().good, 3000) {}

  int port() const { return server_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The requests once n connections have been handled (or after two seconds).
  std::vector<std::string> requestsAfter(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return requests_.size() >= n; });
    return requests_;
  }
  std::string lastRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.empty() ? "" : requests_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> replies_;
  size_t next_ = 0;
  std::vector<std::string> requests_;
  LoopbackServer server_;
};

// cargolane-server (tests/support/server_process.h) on loopback ports the system picks, with its
// data in dir, cheap password hashes and extraArgs.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& dir, const std::vector<std::string>& extraArgs = {})
      : process_(std::string(CARGOLANE_BINARY_DIR) + "/server/cargolane-server", dir) {
    std::vector<std::string> args = {"--scrypt-n", "16", "--quiet", "1"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (!process_.Start(args)) error_ = "cargolane-server did not start: " + process_.Output();
  }

  const std::string& error() const { return error_; }
  int controlPort() const { return process_.Port("control"); }
  int routerPort() const { return process_.Port("router", 0); }
  std::string trustAnchor() const { return process_.dir() + "/ca.pem"; }

 private:
  testing_support::ServerProcess process_;
  std::string error_;
};

// Per test: a fresh current directory holding the log, a recording message box, and the client
// pointed at 127.0.0.1 with the given trust anchor.
class CtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.Enter();
    LogResetForTest(0, 0);
    LogInit();
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, int) {
      std::lock_guard<std::mutex> lock(boxMutex_);
      boxes_.push_back({text, caption});
      return KT_IDOK;
    });
    savedTimeout_ = gSocketTimeout.load();
    gSocketTimeout = 3;
    gCtrlHost = "127.0.0.1";
    SetProxyHost("0.0.0.0");
    gNeedTunneling = 0;
    gMachineId = "{0123ABCD-0000-0000-0000-000000000001}";
    UseAnchorPem(testing_support::GetTestCerts().caPem);
  }
  void TearDown() override {
    SetMessageBoxHandler({});
    gSocketTimeout = savedTimeout_;
    gCtrlPort = 443;
    CtrlSSLResetForTest();
    LogResetForTest(0, 0);
  }

  // Trust exactly the certificate(s) in pem from now on.
  void UseAnchorPem(const std::string& pem) {
    const std::string file = sandbox_.Path("anchor.pem");
    WriteFile(file, pem);
    UseAnchorFile(file);
  }
  void UseAnchorFile(const std::string& file) {
    CtrlSSLResetForTest();
    gTrustAnchorFile = file;
    ASSERT_EQ(InitCtrlSSL(), 0);
  }

  std::string LogText() { return ReadFile(sandbox_.Path("log1.dat")) + ReadFile(sandbox_.Path("log2.dat")); }
  std::vector<Box> boxes() {
    std::lock_guard<std::mutex> lock(boxMutex_);
    return boxes_;
  }

  Sandbox sandbox_;

 private:
  std::mutex boxMutex_;
  std::vector<Box> boxes_;
  int32_t savedTimeout_ = 30;
};

// Base (CtrlTest or a fixture built on it) with one cargolane-server for the whole suite, its data
// in a sandbox of its own; every test's client trusts it and sends its control requests to it. A
// suite that wants other server options calls StartServer from its own SetUpTestSuite.
template <class Base>
class WithServer : public Base {
 protected:
  static void SetUpTestSuite() { StartServer({}); }
  static void TearDownTestSuite() {
    server_.reset();
    dir_.reset();
  }
  static void StartServer(const std::vector<std::string>& extraArgs) {
    dir_ = std::make_unique<testing_support::Sandbox>();
    server_ = std::make_unique<ServerProcess>(dir_->path(), extraArgs);
  }
  void SetUp() override {
    Base::SetUp();
    ASSERT_EQ(server_->error(), "");
    this->UseAnchorFile(server_->trustAnchor());
    gCtrlPort = server_->controlPort();
  }

  static inline std::unique_ptr<testing_support::Sandbox> dir_;
  static inline std::unique_ptr<ServerProcess> server_;
};

}  // namespace ctrl_test
