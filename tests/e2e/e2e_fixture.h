// Shared pieces of the end-to-end scenarios on top of e2e_env.h: a cargolane-server run that can
// be restarted on the same ports, a loopback relay between the clients and the data router that
// throttles, watches and (once, on request) damages the traffic, and a test fixture with one
// server and two signed-up clients.
//
// Threads: the relay runs one accept thread and two pump threads per connection; its counters are
// read by the test thread under the relay's mutex. Everything else has one owning thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/checksum.h"
#include "e2e/e2e_env.h"
#include "model/codes.h"
#include "model/job.h"
#include "store/job_info.h"
#include "support/sandbox.h"

namespace e2e {

// A cargolane-server child on a data directory. The first Start takes ports from the OS; later
// starts reuse the same control and router ports, so clients and stored jobs stay valid.
class ServerRun {
 public:
  explicit ServerRun(std::string dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }

  // Settings added to every start's command line.
  std::vector<std::string> extraArgs;

  // routerPublicPort: the port clients are told for the router (0: the router's own).
  bool Start(uint16_t routerPublicPort = 0) {
    if (child_ && child_->Running()) return false;
    publicPort_ = routerPublicPort ? routerPublicPort : publicPort_;
    std::error_code ec;
    std::filesystem::remove(dir_ + "/ports", ec);
    std::string router = "127.0.0.1:" + std::to_string(routerPort_);
    if (publicPort_ != 0) router += "=127.0.0.1:" + std::to_string(publicPort_);
    std::vector<std::string> args = {
        ServerBinary(), "--data",     dir_,    "--control", "127.0.0.1:" + std::to_string(controlPort_),
        "--router",     router,       "--web", "off",       "--echo",
        "off",          "--scrypt-n", "16",    "--quiet",   "1"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    child_ = std::make_unique<Child>();
    if (!child_->Start(args, {}, dir_ + "/server" + std::to_string(++starts_) + ".out")) return false;
    const bool up = WaitFor(
        [&] {
          std::ifstream in(dir_ + "/ports");
          std::string line;
          uint16_t control = 0;
          uint16_t routerPort = 0;
          while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string name;
            ls >> name;
            if (name == "control") ls >> control;
            if (name == "router") {
              int index = -1;
              ls >> index >> routerPort;
            }
          }
          if (control == 0 || routerPort == 0) return false;
          controlPort_ = control;
          routerPort_ = routerPort;
          return true;
        },
        30);
    return up && child_->Running();
  }
  void Kill() {
    if (child_) child_->Kill();
  }
  int Stop() {
    if (!child_) return -1;
    child_->Signal(SIGTERM);
    return child_->Wait(10);
  }
  uint16_t controlPort() const { return controlPort_; }
  uint16_t routerPort() const { return routerPort_; }
  const std::string& dir() const { return dir_; }
  std::string Output() const { return child_ ? child_->Out() + child_->Err() : std::string(); }
  // One value from the server's database (sqlite3 -readonly), trimmed; "" when none.
  std::string Query(const std::string& sql) const {
    Child q;
    const std::string out = dir_ + "/query.out";
    if (!q.Start({"/usr/bin/sqlite3", "-readonly", dir_ + "/cargolane.db", sql}, {}, out) ||
        q.Wait(10) != 0) {
      return "<query failed: " + q.Err() + ">";
    }
    std::string text = q.Out();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  // The router's package file of a job (empty when there is none).
  std::string PackagePath(const std::string& jobId) const {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_ + "/packages", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().filename() == jobId) return it->path().string();
    }
    return std::string();
  }
  // The bytes the router holds of a job's package; -1 when it holds no file.
  long HeldBytes(const std::string& jobId) const {
    std::string path = PackagePath(jobId);
    std::error_code ec;
    if (path.empty()) return -1;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<long>(size);
  }

 private:
  std::string dir_;
  uint16_t controlPort_ = 0;
  uint16_t routerPort_ = 0;
  uint16_t publicPort_ = 0;
  int starts_ = 0;
  std::unique_ptr<Child> child_;
};

// A TCP relay on 127.0.0.1 in front of the data router (plain form: a login part, then packets).
// It forwards at a rate that the test may change, records the offset of every request a client
// sends and, when armed, damages download replies, fixing the packet checksum so that only the
// package's own checks can tell: one payload byte of the first reply with data (once, or on every
// connection), or chosen bytes of the package xor'd with a mask on every connection.
class RouterRelay {
 public:
  struct Request {
    bool sender;  // the login named uIndex -1
    int32_t offset;
    int32_t size;
  };
  // One connection's requests, in order.
  struct Connection {
    bool sender = false;
    std::vector<Request> requests;
    size_t replies = 0;      // replies passed back so far
    // The most requests the client had sent at once without their replies. A request counts as
    // sent ahead when the next one is already waiting to be read the moment this one has been
    // read whole: the router has not seen this one yet, so its reply cannot have left. That holds
    // however slowly the relay forwards.
    size_t mostAhead = 0;
  };

  RouterRelay() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(listenFd_, 16) == 0 &&
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    accepter_ = std::thread([this] { AcceptLoop(); });
  }
  ~RouterRelay() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    accepter_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    for (int fd : fds_) ::close(fd);
  }
  RouterRelay(const RouterRelay&) = delete;
  RouterRelay& operator=(const RouterRelay&) = delete;

  uint16_t port() const { return port_; }
  void SetTarget(uint16_t port) { target_ = port; }
  // Bytes per second in each direction; 0 = no limit.
  void SetRate(long bytesPerSecond) { rate_ = bytesPerSecond; }
  // The next download reply with data gets one byte flipped; only once.
  void CorruptNextDownload() { corrupt_ = true; }
  // The first download reply with data of every connection gets one byte flipped.
  void CorruptEveryDownload() { corruptEvery_ = true; }
  // On every connection, the package bytes from offset on are xor'd with mask wherever a download
  // reply carries them. The payload ciphers are xor streams, so the receiver sees its plain
  // package bytes xor'd with mask too.
  void XorEveryDownload(int32_t offset, std::string mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    xorOffset_ = offset;
    xorMask_ = std::move(mask);
  }
  bool Corrupted() const { return corrupted_.load(); }
  // Download connections whose replies were damaged.
  int DamagedConnections() const { return damagedConnections_.load(); }
  // Every connection so far, in the order they were accepted.
  std::vector<Connection> Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  // Cuts every open connection (as a crash of the far end would).
  void CutAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  static bool ReadAll(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd, buf + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  bool WriteAll(int fd, const char* buf, size_t n) {
    size_t sent = 0;
    while (sent < n) {
      size_t piece = n - sent;
      const long rate = rate_.load();
      if (rate > 0 && piece > 4096) piece = 4096;
      ssize_t w = ::send(fd, buf + sent, piece, MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += static_cast<size_t>(w);
      if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(w * 1000000L / rate));
    }
    return true;
  }
  static int32_t Word(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<int32_t>(ntohl(v));
  }

  void AcceptLoop() {
    while (!stopping_) {
      int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_.load());
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        ::close(server);
        ::close(client);
        return;
      }
      fds_.push_back(client);
      fds_.push_back(server);
      const size_t index = connections_.size();
      connections_.emplace_back();
      auto role = std::make_shared<std::atomic<int>>(0);  // 0 unknown, 1 sender, 2 receiver
      pumps_.emplace_back(
          [this, client, server, index, role] { ClientToRouter(client, server, index, role); });
      pumps_.emplace_back([this, client, server, index, role] { RouterToClient(server, client, index, role); });
    }
  }

  // Login part, then request packets (header and payload), each forwarded whole.
  void ClientToRouter(int client, int server, size_t index, std::shared_ptr<std::atomic<int>> role) {
    char head[8];
    if (ReadAll(client, head, 8)) {
      const int32_t zipLen = Word(head + 4);
      std::vector<char> login(zipLen > 0 && zipLen <= 1016 ? zipLen : 0);
      if (!login.empty() && ReadAll(client, login.data(), login.size())) {
        std::vector<unsigned char> text(8192);
        uLongf textLen = text.size();
        bool sender = false;
        if (uncompress(text.data(), &textLen, reinterpret_cast<const Bytef*>(login.data()), login.size()) ==
            Z_OK) {
          sender = std::string(reinterpret_cast<char*>(text.data()), textLen).find("uIndex: -1\n") !=
                   std::string::npos;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          connections_[index].sender = sender;
        }
        role->store(sender ? 1 : 2);
        if (WriteAll(server, head, 8) && WriteAll(server, login.data(), login.size())) {
          std::vector<char> packet;
          char header[12];
          while (ReadAll(client, header, 12)) {
            const int32_t offset = Word(header + 4);
            const int32_t size = Word(header + 8);
            if (size < 0 || size > 100000) break;
            packet.assign(header, header + 12);
            packet.resize(12 + size);
            if (size > 0 && !ReadAll(client, packet.data() + 12, size)) break;
            int waiting = 0;
            if (::ioctl(client, FIONREAD, &waiting) != 0) waiting = 0;
            {
              std::lock_guard<std::mutex> lock(mutex_);
              Connection& c = connections_[index];
              c.requests.push_back({sender, offset, size});
              const size_t open = c.requests.size() - c.replies + (waiting > 0 ? 1 : 0);
              c.mostAhead = std::max(c.mostAhead, open);
            }
            if (!WriteAll(server, packet.data(), packet.size())) break;
          }
        }
      }
    }
    ::shutdown(server, SHUT_RDWR);
    ::shutdown(client, SHUT_RDWR);
  }

  // Replies; a download reply is held whole so that it can be damaged and its checksum fixed.
  void RouterToClient(int server, int client, size_t index, std::shared_ptr<std::atomic<int>> role) {
    char header[12];
    std::vector<char> packet;
    bool damagedHere = false;
    while (ReadAll(server, header, 12)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_[index].replies;
      }
      const int32_t size = Word(header + 8);
      packet.assign(header, header + 12);
      // Upload acknowledgements carry a size but no payload.
      if (role->load() == 2 && size > 0) {
        if (size > 100000) break;
        packet.resize(12 + size);
        if (!ReadAll(server, packet.data() + 12, size)) break;
        bool changed = false;
        bool expected = true;
        if (corrupt_.compare_exchange_strong(expected, false) || (corruptEvery_.load() && !damagedHere)) {
          packet[12 + size / 2] = static_cast<char>(packet[12 + size / 2] ^ 0x5a);
          changed = true;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          const int64_t from = Word(header + 4);
          for (size_t i = 0; i < xorMask_.size(); ++i) {
            const int64_t at = xorOffset_ + static_cast<int64_t>(i) - from;
            if (at < 0 || at >= size) continue;
            packet[12 + at] = static_cast<char>(packet[12 + at] ^ xorMask_[i]);
            changed = true;
          }
        }
        if (changed) {
          const uint32_t sum = htonl(FrameChecksum(packet.data() + 4, packet.size() - 4));
          std::memcpy(packet.data(), &sum, 4);
          corrupted_ = true;
          if (!damagedHere) damagedConnections_.fetch_add(1);
          damagedHere = true;
        }
      }
      if (!WriteAll(client, packet.data(), packet.size())) break;
    }
    ::shutdown(server, SHUT_RDWR);
    ::shutdown(client, SHUT_RDWR);
  }

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint16_t> target_{0};
  std::atomic<long> rate_{0};
  std::atomic<bool> corrupt_{false};
  std::atomic<bool> corruptEvery_{false};
  std::atomic<bool> corrupted_{false};
  std::atomic<int> damagedConnections_{0};
  int32_t xorOffset_ = 0;    // under mutex_
  std::string xorMask_;      // under mutex_
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::vector<Connection> connections_;
};

inline long FileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<long>(size);
}

// One server (optionally behind a relay for its router) and two signed-up clients, ann (sender)
// and bob (receiver).
class E2eTest : public ::testing::Test {
 protected:
  // Starts the server (the router behind the relay when withRelay) and signs both clients up.
  void StartAll(bool withRelay) {
    ASSERT_TRUE(std::filesystem::exists(ServerBinary())) << "missing " << ServerBinary();
    ASSERT_TRUE(std::filesystem::exists(CliBinary())) << "missing " << CliBinary();
    server_ = std::make_unique<ServerRun>(sandbox_.Path("server"));
    server_->extraArgs = serverArgs_;
    if (withRelay) relay_ = std::make_unique<RouterRelay>();
    ASSERT_TRUE(server_->Start(relay_ ? relay_->port() : 0)) << server_->Output();
    if (relay_) relay_->SetTarget(server_->routerPort());
    sender_ = std::make_unique<Client>(sandbox_.Path("ann"), "ann@example.net");
    receiver_ = std::make_unique<Client>(sandbox_.Path("bob"), "bob@example.org");
    for (Client* c : {sender_.get(), receiver_.get()}) {
      SignUp(c);
      if (HasFatalFailure()) return;
    }
  }
  void SignUp(Client* c) {
    std::string out;
    std::string err;
    const std::vector<std::vector<std::string>> steps = {
        {"set-root", c->MailRoot()},
        {"config", "set", "Service/ControlHost", "127.0.0.1"},
        {"config", "set", "Service/ControlPort", std::to_string(server_->controlPort())},
        {"config", "set", "Service/TrustAnchor", server_->dir() + "/ca.pem"},
    };
    for (const auto& step : steps) ASSERT_EQ(c->Run(step, &out, &err), 0) << step[0] << ": " << err;
    ASSERT_EQ(c->Run({"signup", "--email", c->email(), "--first", "Test", "--last", "Person"}, &out, &err,
                     {{"CARGOLANE_PASSWORD", "pw-" + c->email()}}),
              0)
        << err;
  }
  // Sends files from ann to bob (the job waits in ann's "Outgoing"); returns its directory name.
  std::string Send(const std::vector<std::string>& paths, const std::string& subject = "Cargo") {
    std::vector<std::string> args = {"send",      "--to", receiver_->email(), "--subject", subject,
                                     "--message", "m"};
    args.insert(args.end(), paths.begin(), paths.end());
    std::string out;
    std::string err;
    EXPECT_EQ(sender_->Run(args, &out, &err), 0) << err;
    auto jobs = sender_->Jobs("Outgoing");
    return jobs.size() == 1 ? jobs[0] : std::string();
  }
  // The only job directory of a folder, or "" while there is not exactly one.
  static std::string OnlyJob(const Client& c, const std::string& folder) {
    auto jobs = c.Jobs(folder);
    return jobs.size() == 1 ? jobs[0] : std::string();
  }
  // The registered job id of ann's outgoing job (its directory renamed from "Q...").
  std::string WaitRegistered(int seconds) {
    std::string id;
    WaitFor(
        [&] {
          id = OnlyJob(*sender_, "Outgoing");
          if (id.empty()) id = OnlyJob(*sender_, "Sent");
          return !id.empty() && id[0] != 'Q' && id[0] != 'T';
        },
        seconds);
    return !id.empty() && id[0] != 'Q' && id[0] != 'T' ? id : std::string();
  }
  // Waits up to seconds for jobId to be bob's only "Inbox" job, reported (JOB_REPORTED).
  bool WaitInboxReported(const std::string& jobId, int seconds) {
    return WaitFor(
        [&] {
          return OnlyJob(*receiver_, "Inbox") == jobId &&
                 InfoStatus(receiver_->Folder("Inbox") + "/" + jobId) == JOB_REPORTED;
        },
        seconds);
  }
  std::string Engines() {
    std::string text;
    for (Client* c : {sender_.get(), receiver_.get()}) {
      if (c && c->engine()) text += "\n" + c->email() + ":\n" + c->engine()->Out() + c->engine()->Err();
    }
    return text + "\nserver:\n" + (server_ ? server_->Output() : "");
  }

  testing_support::Sandbox sandbox_;
  std::unique_ptr<RouterRelay> relay_;
  std::vector<std::string> serverArgs_;  // added to the server's command line by StartAll
  std::unique_ptr<ServerRun> server_;
  std::unique_ptr<Client> sender_;
  std::unique_ptr<Client> receiver_;
};

}  // namespace e2e
