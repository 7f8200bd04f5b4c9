// The arrival driver of bench/cluster.sh (not a Google Benchmark): many light clients that only
// wait (the Wait exchange, nothing else of an engine), spread over the control nodes and over
// loopback source addresses, and a sender that delivers jobs to some of them one after another.
//
//   arrival_load --control PORT[,PORT] --anchor CA.pem --waiters W --jobs J [--sources S]
//                [--gap-ms G] [--sender N]
//       waiter i (account i + 1 of cluster_load seed, i < W) waits on node i % nodes from source
//       address 127.0.0.2 + i % S; once every waiter is held, J jobs are sent by accounts N, N + 1,
//       ... (not waiters; one per 100 jobs, the send limit) to waiters picked at random, G ms apart (SendFile, the upload, FileUploaded). A
//       woken waiter does what an engine does: its keep-alive, then the first download request of
//       the job at the router it names; then it waits again. Prints the arrival latency, from the
//       moment FileUploaded is sent to the moment that first download request is written, p50,
//       p99 and the largest, and how many waiters were held.
//
// Bounded: the set-up, each job and the whole run have clocks of their own.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/frame.h"
#include "codec/packet.h"
#include "control/wait_exchange.h"
#include "model/globals.h"
#include "net/ctrl_channel.h"
#include "server/control/lean_tls_stream.h"
#include "support/router_client.h"
#include "support/wire_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::RouterClient;
using testing_support::WireAccount;
using testing_support::WireExchange;
using testing_support::WireValue;

std::string Arg(int argc, char** argv, const char* name, const char* fallback = "") {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

WireAccount LoadAccount(int i) {
  char email[64];
  std::snprintf(email, sizeof email, "load%08d@bench.example", i);
  WireAccount a;
  a.email = email;
  a.password = "pw-" + a.email;
  a.machine = "{M-" + a.email + "}";
  a.uid = std::to_string(i);
  return a;
}

std::vector<uint16_t> Ports(const std::string& list) {
  std::vector<uint16_t> out;
  std::stringstream in(list);
  for (std::string p; std::getline(in, p, ',');) out.push_back(static_cast<uint16_t>(std::stoi(p)));
  return out;
}

constexpr size_t kPackage = 1000;  // bytes of each job's package

// What the run shares between the io thread, the workers and the sender.
struct Run {
  int sender = 0;
  std::mutex mu;
  struct Sent {
    Clock::time_point at;  // when its FileUploaded was sent
    int sender = 0;
  };
  std::map<std::string, Sent> uploadedAt;  // job id -> its FileUploaded
  std::vector<double> latenciesMs;
  std::atomic<int> held{0};      // waits with a Since sent, not answered yet
  std::atomic<int> failures{0};  // waits or arrivals that failed
  std::atomic<int> failedAt[5] = {};  // connect, handshake, write, read, answer
  std::atomic<int> arrivals{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> firstBadAnswer{false};
  // Handshakes under way and the waiters queued for one (io thread only): a node drops a
  // handshake that takes more than 5 s, so only so many are asked of it at once.
  int handshaking = 0;
  std::deque<std::function<void()>> queued;
  static constexpr int kInFlight = 64;
  void Admit(std::function<void()> start) {
    queued.push_back(std::move(start));
    Pump();
  }
  void Pump() {
    while (handshaking < kInFlight && !queued.empty()) {
      auto f = std::move(queued.front());
      queued.pop_front();
      ++handshaking;
      f();
    }
  }
  void HandshakeDone() {
    --handshaking;
    Pump();
  }
};

// The engine's part after a wake-up, on a worker: the keep-alive, then the first download request
// of each job it lists that the sender is waiting to hear of.
void Arrive(Run& run, uint16_t port, int account) {
  const WireAccount me = LoadAccount(account);
  std::string reply;
  if (WireExchange(port, "1.8 KeepAlive\n" + me.Auth() + "ClientType: 0\nDiskSpace: 1000000\n", reply) != 1000) {
    ++run.failures;
    return;
  }
  size_t at = 0;
  std::string routerPort;
  for (;;) {
    const size_t p = reply.find("\nDataRouterPort: ", at);
    const size_t j = reply.find("\nJobId: ", at);
    if (j == std::string::npos) break;
    if (p != std::string::npos && p < j) routerPort = reply.substr(p + 17, reply.find('\n', p + 1) - p - 17);
    const std::string job = reply.substr(j + 8, reply.find('\n', j + 1) - j - 8);
    at = j + 1;
    Run::Sent sent;
    {
      std::lock_guard<std::mutex> lock(run.mu);
      auto it = run.uploadedAt.find(job);
      if (it == run.uploadedAt.end()) continue;
      sent = it->second;
      run.uploadedAt.erase(it);
    }
    RouterClient c(static_cast<uint16_t>(std::stoi(routerPort)), 10000);
    const std::string login = testing_support::WireLogin(job, LoadAccount(sent.sender), me, kPackage, false);
    PacketHeader h;
    std::string payload;
    // The login part and the first request go in one write: that moment is the arrival.
    const auto requested = Clock::now();
    if (!c.Exchange(login, MakeBarePacket(0, 0), h, payload, true)) ++run.failures;
    const double ms = std::chrono::duration<double, std::milli>(requested - sent.at).count();
    std::lock_guard<std::mutex> lock(run.mu);
    run.latenciesMs.push_back(ms);
    ++run.arrivals;
  }
}

// One waiting client: Wait after Wait on its own connection each, from its source address.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter(asio::io_context& io, asio::ssl::context& tls, Run& run, int account, uint16_t port, uint32_t source,
         std::function<void(std::function<void()>)> work)
      : io_(io), tls_(tls), run_(run), account_(account), port_(port), source_(source), work_(std::move(work)) {}

  // Queues the next Wait's connection (io thread).
  void Start() {
    auto self = shared_from_this();
    run_.Admit([self] { self->Connect(); });
  }

 private:
  void Connect() {
    asio::ip::tcp::socket s(io_);
    asio::error_code e;
    s.open(asio::ip::tcp::v4(), e);
    if (!e) s.bind(asio::ip::tcp::endpoint(asio::ip::address_v4(source_), 0), e);
    if (!e) s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_), e);
    if (e) {
      run_.HandshakeDone();
      return Failed(0);
    }
    stream_ = std::make_unique<LeanTlsStream>(std::move(s), tls_);
    auto self = shared_from_this();
    stream_->async_handshake(asio::ssl::stream_base::client, [self](const asio::error_code& he) {
      self->run_.HandshakeDone();
      if (he) return self->Failed(1);
      const WireAccount me = LoadAccount(self->account_);
      WaitCredential c{me.uid, me.password, self->since_, self->marks_};
      EncodeFrame(MakeWaitRequest({c}).text(), self->out_);
      if (self->since_ != 0) ++self->run_.held;
      asio::async_write(*self->stream_, asio::buffer(self->out_), [self](const asio::error_code& we, size_t) {
        if (we) return self->Failed(2);
        asio::async_read(*self->stream_, asio::buffer(self->head_), [self](const asio::error_code& re, size_t) {
          if (re || ParseFrameHeader(self->head_, self->frame_) != 0) return self->Failed(3);
          self->body_.resize(self->frame_.zipLen);
          asio::async_read(*self->stream_, asio::buffer(self->body_), [self](const asio::error_code& be, size_t) {
            if (be) return self->Failed(3);
            self->Answered();
          });
        });
      });
    });
  }

  void Answered() {
    if (since_ != 0) --run_.held;
    std::string text;
    HQReply reply;
    WaitAnswer answer;
    if (DecodeFrameBody(frame_, body_.data(), body_.size(), text) != 0) return Failed(4);
    reply.text = text;
    if (HQTakeRetCode(reply) != 0 || reply.retCode != 1000 || ReadWaitReply(reply, answer) != 0) {
      if (!run_.firstBadAnswer.exchange(true)) std::fprintf(stderr, "arrival: answer [%s]\n", text.c_str());
      return Failed(4);
    }
    const bool first = since_ == 0;
    since_ = answer.now;
    marks_ = MergeWaitMark(marks_, answer.mark);
    Close();
    if (run_.stop) return;
    auto self = shared_from_this();
    if (!answer.woken.empty() && !first) {
      // The keep-alive and the download request run on a worker; the next Wait after them.
      work_([self] {
        Arrive(self->run_, self->port_, self->account_);
        asio::post(self->io_, [self] { self->Start(); });
      });
      return;
    }
    Start();
  }
  void Failed(int stage) {
    if (since_ != 0 && stage >= 2 && stage <= 3) --run_.held;
    ++run_.failures;
    ++run_.failedAt[stage];
    Close();
    if (run_.stop) return;
    auto self = shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(2000 + account_ % 1000));
    timer->async_wait([self, timer](const asio::error_code&) { self->Start(); });
  }
  void Close() {
    if (!stream_) return;
    asio::error_code ignored;
    stream_->lowest_layer().close(ignored);
    auto old = std::move(stream_);
    asio::post(io_, [old = std::shared_ptr<LeanTlsStream>(std::move(old))] {});
  }

  asio::io_context& io_;
  asio::ssl::context& tls_;
  Run& run_;
  int account_;
  uint16_t port_;
  uint32_t source_;
  std::function<void(std::function<void()>)> work_;
  std::unique_ptr<LeanTlsStream> stream_;
  std::string out_;
  uint8_t head_[kFrameHeaderSize] = {};
  FrameHeader frame_;
  std::vector<uint8_t> body_;
  int64_t since_ = 0;
  std::string marks_;
};

// A few threads that run the arrivals' blocking exchanges.
class Workers {
 public:
  explicit Workers(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Post(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  // A node that refuses a connection (its limits) closes it at once: the write that follows must
  // fail as an error of that waiter, not end the driver.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<uint16_t> ports = Ports(Arg(argc, argv, "--control"));
  const int waiters = std::stoi(Arg(argc, argv, "--waiters", "1000"));
  const int jobs = std::stoi(Arg(argc, argv, "--jobs", "200"));
  const int sources = std::max(1, std::stoi(Arg(argc, argv, "--sources", "16")));
  const int gapMs = std::stoi(Arg(argc, argv, "--gap-ms", "50"));
  Run run;
  run.sender = std::stoi(Arg(argc, argv, "--sender", std::to_string(waiters + 1).c_str()));
  if (ports.empty() || waiters < 1) {
    std::fprintf(stderr, "usage: arrival_load --control PORT[,PORT] --anchor CA.pem --waiters W --jobs J\n");
    return 2;
  }
  gTrustAnchorFile = Arg(argc, argv, "--anchor");
  if (InitCtrlSSL() != 0) return 2;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  asio::error_code ec;
  tls.load_verify_file(gTrustAnchorFile, ec);
  if (ec) return 2;
  tls.set_verify_mode(asio::ssl::verify_peer);
  Workers workers(8);
  auto work = [&](std::function<void()> f) { workers.Post(std::move(f)); };
  std::vector<std::shared_ptr<Waiter>> all;
  for (int i = 0; i < waiters; ++i) {
    all.push_back(std::make_shared<Waiter>(io, tls, run, i + 1, ports[static_cast<size_t>(i) % ports.size()],
                                           0x7f000002u + static_cast<uint32_t>(i % sources), work));
  }
  // The connections are made a few dozen at a time (each node drops a handshake after 5 s).
  std::thread starter([&] {
    for (int i = 0; i < waiters; ++i) {
      asio::post(io, [w = all[static_cast<size_t>(i)]] { w->Start(); });
      if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::thread ioThread([&] { io.run(); });
  auto guard = asio::make_work_guard(io);
  starter.join();
  const auto setUp = Clock::now();
  while (run.held.load() < waiters && Clock::now() - setUp < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double setUpS = std::chrono::duration<double>(Clock::now() - setUp).count();
  const int heldAtStart = run.held.load();
  // The jobs, one after another.
  std::mt19937 pick(12345);
  int sentJobs = 0;
  // A sender holds at most 100 live jobs (the service's send limit): the jobs take turns among
  // senders accounts after the waiters'.
  const int senders = std::max(1, (jobs + 99) / 100);
  for (int j = 0; j < jobs; ++j) {
    const int from = run.sender + j % senders;
    const WireAccount sender = LoadAccount(from);
    const WireAccount to = LoadAccount(1 + static_cast<int>(pick() % static_cast<uint32_t>(waiters)));
    const uint16_t port = ports[static_cast<size_t>(j) % ports.size()];
    std::string reply;
    if (WireExchange(port, testing_support::WireSendFile(sender, to, kPackage), reply) != 1000) continue;
    const std::string job = WireValue(reply, "JobId");
    const auto routerPort = static_cast<uint16_t>(std::stoi(WireValue(reply, "DataRouterPort")));
    if (!testing_support::WireUpload(routerPort, job, sender, to, 7, kPackage, 0, kPackage).empty()) continue;
    {
      std::lock_guard<std::mutex> lock(run.mu);
      run.uploadedAt[job] = Run::Sent{Clock::now(), from};
    }
    if (WireExchange(port, "1.8 FileUploaded\n" + sender.Auth() + "JobId: " + job + "\n", reply) != 1000) continue;
    ++sentJobs;
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
  }
  const auto drain = Clock::now();
  while (run.arrivals.load() < sentJobs && Clock::now() - drain < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<double> lat;
  {
    std::lock_guard<std::mutex> lock(run.mu);
    lat = run.latenciesMs;
  }
  std::printf("arrival nodes=%zu waiters=%d held=%d setup_s=%.1f jobs=%d arrived=%zu p50_ms=%.1f p99_ms=%.1f max_ms=%.1f "
              "wait_failures=%d (connect %d, handshake %d, write %d, read %d, answer %d)\n",
              ports.size(), waiters, heldAtStart, setUpS, sentJobs, lat.size(), Percentile(lat, 0.5),
              Percentile(lat, 0.99), lat.empty() ? -1.0 : *std::max_element(lat.begin(), lat.end()),
              run.failures.load(), run.failedAt[0].load(), run.failedAt[1].load(), run.failedAt[2].load(),
              run.failedAt[3].load(), run.failedAt[4].load());
  std::fflush(stdout);
  run.stop = true;
  std::_Exit(static_cast<int>(lat.size()) == sentJobs && sentJobs > 0 ? 0 : 1);
}
