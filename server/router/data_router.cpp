#include "server/router/data_router.h"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "log/log.h"
#include "server/base/connection_limits.h"
#include "server/base/listener.h"
#include "server/router/router.h"

using asio::ip::tcp;

RouterRole StorageRouterBackend::Login(const RouterLogin& login, int64_t& fileSize, int64_t& held,
                                       std::string& reason) {
  file_.Close();
  sums_.reset();
  jobId_.clear();
  writeBackFrom_ = -1;
  if (!PackageStore::ValidJobId(login.jobId)) {
    reason = "unknown job";
    return RouterRole::kNone;
  }
  JobRecord job;
  int rc = storage_.FindJob(login.jobId, job);
  if (rc == kStoreNotFound) {
    reason = "unknown job";
    return RouterRole::kNone;
  }
  std::vector<ReceiverRecord> receivers;
  if (rc != kStoreOk || storage_.ListReceivers(login.jobId, receivers) != kStoreOk) {
    reason = "database failed";
    return RouterRole::kNone;
  }
  RouterRole role =
      DecideRouterRole(login, job, receivers, routerId_, static_cast<int64_t>(std::time(nullptr)), reason);
  if (role == RouterRole::kNone) return role;
  if (packages_.Open(job.jobId, role == RouterRole::kUploader, file_) != 0) {
    reason = role == RouterRole::kUploader ? "package cannot be opened" : "package missing";
    return RouterRole::kNone;
  }
  int64_t size = file_.Size();
  if (size < 0 || (role == RouterRole::kDownloader && size != job.fileSize)) {
    file_.Close();
    reason = "package incomplete";
    return RouterRole::kNone;
  }
  jobId_ = job.jobId;
  fileSize_ = job.fileSize;
  if (role == RouterRole::kDownloader && registry_ != nullptr) {
    const std::string identity = file_.Identity();
    if (!identity.empty()) sums_ = registry_->For(identity, job.fileSize);
  }
  uploadStarted_ = role != RouterRole::kUploader || job.uploadStarted != 0;
  fileSize = job.fileSize;
  held = std::min(size, job.fileSize);
  return role;
}

int64_t StorageRouterBackend::FlushHeld() {
  if (!file_.IsOpen() || file_.Sync() != 0) return -1;
  int64_t size = file_.Size();
  if (size < 0) return -1;
  int64_t held = std::min(size, fileSize_);
  if (storage_.SetHeldBytes(jobId_, held) != kStoreOk) {
    Log(40, "can't record held bytes of job [%s]\n", jobId_.c_str());
    return -1;
  }
  return held;
}

int StorageRouterBackend::WriteAt(int64_t offset, const void* data, size_t n) {
  if (!file_.IsOpen()) return -1;
  if (file_.WriteAt(offset, data, n) != 0) return -1;
  AfterWrite(offset, static_cast<int64_t>(n));
  return 0;
}

int StorageRouterBackend::WriteRunAt(int64_t offset, const iovec* iov, int count) {
  if (!file_.IsOpen()) return -1;
  if (file_.WriteVAt(offset, iov, count) != 0) return -1;
  int64_t n = 0;
  for (int i = 0; i < count; ++i) n += static_cast<int64_t>(iov[i].iov_len);
  AfterWrite(offset, n);
  return 0;
}

void StorageRouterBackend::AfterWrite(int64_t offset, int64_t n) {
  if (!uploadStarted_ && n > 0) {
    if (storage_.MarkUploadStarted(jobId_, static_cast<int64_t>(std::time(nullptr))) == kStoreOk) {
      uploadStarted_ = true;
    } else {
      Log(40, "can't record the upload start of job [%s]\n", jobId_.c_str());
    }
  }
  // Uploads arrive in order: start the write-back of every 32 MiB, so that the flush at the end
  // of the upload does not stall on the whole package.
  const int64_t end = offset + n;
  if (writeBackFrom_ < 0 || offset < writeBackFrom_) writeBackFrom_ = offset;
  if (end - writeBackFrom_ >= kRouterWriteBackBytes) {
    file_.StartWriteBack(writeBackFrom_, end - writeBackFrom_);
    writeBackFrom_ = end;
  }
}

bool StorageRouterBackend::KnownPieceSum(int64_t offset, size_t n, uint32_t& sum) {
  return sums_ != nullptr && file_.IsOpen() && sums_->Find(offset, n, sum);
}

void StorageRouterBackend::NotePieceSum(int64_t offset, size_t n, uint32_t sum) {
  if (sums_ != nullptr) sums_->Note(offset, n, sum);
}

int StorageRouterBackend::ReadAt(int64_t offset, void* out, size_t n) {
  if (!file_.IsOpen()) return -1;
  return file_.ReadAt(offset, out, n);
}

int SweepPackages(Storage& storage, const PackageStore& packages, int routerIndex, int64_t now) {
  std::vector<JobRecord> jobs;
  if (storage.ListPackagesToDelete(routerIndex, now, jobs) != kStoreOk) {
    Log(40, "router %d: can't list packages to delete\n", routerIndex);
    return -1;
  }
  int deleted = 0;
  for (const JobRecord& job : jobs) {
    if (packages.Remove(job.jobId) != 0) continue;
    if (storage.MarkPackageDeleted(job.jobId) != kStoreOk) {
      Log(40, "router %d: can't mark package [%s] deleted\n", routerIndex, job.jobId.c_str());
      continue;
    }
    Log(30, "router %d: deleted package [%s] (job state %d)\n", routerIndex, job.jobId.c_str(), job.state);
    ++deleted;
  }
  return deleted;
}

std::string RouterPackageDir(const ServerConfig& cfg, int routerIndex) {
  return cfg.dataDir + "/packages/" + RouterName(cfg, routerIndex);
}

namespace {

// Bytes taken from the socket at once: an uploader's run of chunks is written per read at most.
constexpr size_t kReadChunk = 262144;
// Replies gathered before they are written: those of every request that arrived together, up to
// this many bytes (a few download pieces, counted with the payloads left in the file).
constexpr size_t kWriteBatch = 262144;

// sendfile to a socket whose peer has gone raises SIGPIPE (it takes no MSG_NOSIGNAL): the signal
// is held back for the call and taken if the call raised it, so that a router inside a process
// that does not ignore SIGPIPE is not ended by a receiver that hangs up.
ssize_t SendFileQuietly(int sock, int fd, off_t* from, size_t n) {
  sigset_t pipe;
  sigset_t before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  const ssize_t sent = ::sendfile(sock, fd, from, n);
  const int error = errno;
  // The peer may have gone during a call that still sent a part, so the signal is looked for
  // whatever the call returned.
  const timespec none{0, 0};
  sigtimedwait(&pipe, nullptr, &none);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return sent;
}

// The process holding a router name: this host and the data directory (whose lock keeps a second
// process of the same directory from starting).
std::string RouterHolder(const ServerConfig& cfg) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + ":" + cfg.dataDir;
}

class RouterCore;

// One peer connection: reads into the session, writes its replies, and ends on a closing step,
// an error or the request deadline (every request, from its first byte to its reply being sent,
// must complete within the idle time-out; so must the wait for the next request). The login part
// must be whole within the login time-out (the head time-out) of the connect.
//
// Threads: every handler runs on the connection's strand. The socket is non-blocking: a reply
// (12 bytes for an upload step) is written at once from the handler that made it (a download
// payload that the session left in the package file goes with sendfile, behind its header), and a read
// waits for readiness and then takes everything there is straight into the session's buffer, so a
// step costs one wait and no further handler. The deadline is a time point moved forward per
// request; its timer is re-armed only when it fires early, not per request.
class RouterConnection : public std::enable_shared_from_this<RouterConnection> {
 public:
  RouterConnection(std::shared_ptr<RouterCore> core, tcp::socket socket);
  void Start();
  void Shutdown();  // from any thread
  // The connection's slot among its peer's (server/base/connection_limits.h), released with it.
  void Hold(AdmissionTicket ticket) { ticket_ = std::move(ticket); }

 private:
  void ArmDeadline();
  void WaitDeadline();
  void WaitRead();
  void Read();
  void Pump();
  // Writes what the socket takes of out_ and spans_ at once; both are emptied once all is sent.
  asio::error_code SendNow();
  bool Pending() const { return !out_.empty() || !spans_.empty(); }
  void WriteRest(SessionStep step);
  void AfterWrite(SessionStep step);
  void Finish(const std::string& why, bool logIt);

  std::shared_ptr<RouterCore> core_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  std::chrono::steady_clock::time_point deadlineAt_;
  StorageRouterBackend backend_;
  RouterSession session_;
  std::string out_;
  std::vector<FileSpan> spans_;  // payloads to send from the package file between bytes of out_
  size_t spanBytes_ = 0;         // their length in all
  size_t sent_ = 0;              // bytes of out_ sent
  size_t spanAt_ = 0;            // the first span not wholly sent
  size_t spanSent_ = 0;          // bytes of it sent
  std::string peer_;
  bool done_ = false;
  bool loggedIn_ = false;                           // the session has taken a login
  std::chrono::steady_clock::time_point loginBy_;  // when the login part must be whole
  AdmissionTicket ticket_;
};

class RouterCore : public std::enable_shared_from_this<RouterCore> {
 public:
  RouterCore(asio::io_context& io, const ServerConfig& cfg, int routerIndex, Storage& storage)
      : io_(io),
        acceptor_(asio::make_strand(io)),
        sweepTimer_(acceptor_.get_executor()),
        heartbeatTimer_(acceptor_.get_executor()),
        name_(RouterName(cfg, routerIndex)),
        heartbeatSeconds_(cfg.routerHeartbeatSeconds > 0 ? cfg.routerHeartbeatSeconds : 2),
        downSeconds_(cfg.routerDownSeconds > 0 ? cfg.routerDownSeconds : 8),
        holder_(RouterHolder(cfg)),
        storage_(storage),
        packages_(RouterPackageDir(cfg, routerIndex)),
        routerIndex_(routerIndex),
        idleSeconds_(cfg.idleTimeoutSeconds > 0 ? cfg.idleTimeoutSeconds : 60),
        loginSeconds_(cfg.headTimeoutSeconds > 0 ? std::min(cfg.headTimeoutSeconds, idleSeconds_) : idleSeconds_),
        maxConnections_(cfg.maxConnections > 0 ? cfg.maxConnections : 1024),
        limits_(ConnectionLimits::Make(maxConnections_, true)) {}

  int Listen(const ListenAddress& where) {
    asio::error_code ec;
    tcp::endpoint ep;
    asio::ip::address addr = asio::ip::make_address(where.host.empty() ? "0.0.0.0" : where.host, ec);
    if (!ec) {
      ep = tcp::endpoint(addr, where.port);
    } else {
      // A host name: listen on its first address.
      tcp::resolver resolver(io_);
      auto results = resolver.resolve(where.host, std::to_string(where.port), tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        Log(40, "router %d: bad listen address [%s]\n", routerIndex_, where.host.c_str());
        return -1;
      }
      ep = results.begin()->endpoint();
    }
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      Log(40, "router %d: can't listen on [%s:%d]: [%s]\n", routerIndex_, where.host.c_str(), where.port,
          ec.message().c_str());
      return -1;
    }
    port_ = acceptor_.local_endpoint(ec).port();
    return 0;
  }

  // Names the router in the database with the address clients are told, makes its package
  // directory and starts accepting. Returns 0 or -1 (logged).
  int Begin(const std::string& publicHost, int publicPort, std::string& heldBy) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    int rc = storage_.ClaimRouter(name_, holder_, publicHost, publicPort, now, now - downSeconds_, routerId_, heldBy);
    if (rc == kStoreExists) {
      Log(40, "router %s: the name is held by the running router of [%s]\n", name_.c_str(), heldBy.c_str());
      return -2;
    }
    if (rc != kStoreOk) {
      Log(40, "router %s: can't register in the database\n", name_.c_str());
      return -1;
    }
    begun_ = true;
    if (packages_.Prepare() != 0) return -1;
    Accept();
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      self->Sweep();
      self->Heartbeat();
    });
    return 0;
  }

  void Stop() {
    // Gone at once for the control nodes (and free for a router of this name elsewhere), rather
    // than after the down time.
    if (begun_ && !stopping_.exchange(true) && storage_.RouterHeartbeat(routerId_, 0) != kStoreOk) {
      Log(40, "router %s: can't record that it stops\n", name_.c_str());
    }
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      asio::error_code ec;
      self->acceptor_.close(ec);
      self->sweepTimer_.cancel();
      self->heartbeatTimer_.cancel();
    });
    std::vector<std::shared_ptr<RouterConnection>> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      for (auto& [raw, weak] : connections_) {
        if (auto c = weak.lock()) all.push_back(c);
      }
    }
    for (auto& c : all) c->Shutdown();
  }

  void Forget(RouterConnection* c) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(c);
  }

  uint16_t port() const { return port_; }
  Storage& storage() { return storage_; }
  const PackageStore& packages() const { return packages_; }
  PieceSumsRegistry& pieceSums() { return pieceSums_; }
  int routerIndex() const { return routerIndex_; }
  int routerId() const { return routerId_; }
  int idleSeconds() const { return idleSeconds_; }
  int loginSeconds() const { return loginSeconds_; }

 private:
  void Accept() {
    acceptor_.async_accept(asio::make_strand(io_),
                           [self = shared_from_this()](const asio::error_code& ec, tcp::socket socket) {
                             if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
                             if (!ec) self->Admit(std::move(socket));
                             self->Accept();
                           });
  }

  void Admit(tcp::socket socket) {
    asio::error_code peerError;
    const tcp::endpoint peer = socket.remote_endpoint(peerError);
    std::string why = "peer unknown";
    AdmissionTicket ticket = peerError ? AdmissionTicket() : limits_->Admit(peer.address(), &why);
    if (!ticket.Valid()) {
      LogRefusal(routerName_.c_str(), why);
      return;  // the socket closes here
    }
    auto c = std::make_shared<RouterConnection>(shared_from_this(), std::move(socket));
    c->Hold(std::move(ticket));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;  // the socket closes with c
      if (connections_.size() >= static_cast<size_t>(maxConnections_)) {
        Log(30, "router %d: too many connections, one refused\n", routerIndex_);
        return;
      }
      connections_.emplace(c.get(), c);
    }
    c->Start();
  }

  void Sweep() {
    if (!acceptor_.is_open()) return;
    SweepPackages(storage_, packages_, routerId_, static_cast<int64_t>(std::time(nullptr)));
    sweepTimer_.expires_after(std::chrono::seconds(kRouterSweepSeconds));
    sweepTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->Sweep();
    });
  }

  void Heartbeat() {
    if (!acceptor_.is_open() || stopping_) return;
    if (storage_.RouterHeartbeat(routerId_, static_cast<int64_t>(std::time(nullptr))) != kStoreOk) {
      Log(40, "router %s: can't record its heartbeat\n", name_.c_str());
    }
    heartbeatTimer_.expires_after(std::chrono::seconds(heartbeatSeconds_));
    heartbeatTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->Heartbeat();
    });
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer sweepTimer_;
  asio::steady_timer heartbeatTimer_;
  std::string name_;
  int heartbeatSeconds_;  // control nodes skip a router whose heartbeat is older than their down time
  int64_t downSeconds_;   // a router of this name with a newer heartbeat runs elsewhere
  std::string holder_;    // this process, as the routers table names it
  bool begun_ = false;
  std::atomic<bool> stopping_{false};
  int routerId_ = -1;
  Storage& storage_;
  PackageStore packages_;
  PieceSumsRegistry pieceSums_;
  int routerIndex_;
  int idleSeconds_;
  int loginSeconds_;  // the login part's time-out
  int maxConnections_;
  std::shared_ptr<ConnectionLimits> limits_;
  std::string routerName_ = "router " + name_;  // the listener name in refusal lines
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::unordered_map<RouterConnection*, std::weak_ptr<RouterConnection>> connections_;
  bool stopped_ = false;
};

RouterConnection::RouterConnection(std::shared_ptr<RouterCore> core, tcp::socket socket)
    : core_(std::move(core)),
      socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      backend_(core_->storage(), core_->packages(), core_->routerId(), &core_->pieceSums()),
      session_(backend_) {
  asio::error_code ec;
  tcp::endpoint ep = socket_.remote_endpoint(ec);
  peer_ = ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
}

void RouterConnection::Start() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    asio::error_code ec;
    self->socket_.set_option(tcp::no_delay(true), ec);
    self->socket_.non_blocking(true, ec);
    if (ec) {
      self->Finish(ec.message(), true);
      return;
    }
    self->loginBy_ = std::chrono::steady_clock::now() + std::chrono::seconds(self->core_->loginSeconds());
    self->ArmDeadline();
    self->WaitDeadline();
    self->Read();
  });
}

void RouterConnection::Shutdown() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Finish("router stopped", false); });
}

void RouterConnection::ArmDeadline() {
  deadlineAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(core_->idleSeconds());
  // Until its login part is whole, a peer has the login time-out from its connect, however
  // steadily it trickles.
  if (!loggedIn_) deadlineAt_ = std::min(deadlineAt_, loginBy_);
}

void RouterConnection::WaitDeadline() {
  deadline_.expires_at(deadlineAt_);
  deadline_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec || self->done_) return;
    if (std::chrono::steady_clock::now() < self->deadlineAt_) {
      self->WaitDeadline();  // a request or reply moved the deadline on
      return;
    }
    self->Finish(self->session_.BetweenRequests() ? "idle time-out" : "request time-out", true);
  });
}

void RouterConnection::WaitRead() {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
    if (self->done_) return;
    if (ec) {
      self->Finish(ec.message(), false);
      return;
    }
    self->Read();
  });
}

void RouterConnection::Read() {
  size_t room = 0;
  char* at = session_.ReceiveArea(kReadChunk, room);
  asio::error_code ec;
  const size_t n = socket_.read_some(asio::buffer(at, room), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
    WaitRead();
    return;
  }
  if (ec) {
    Finish(ec == asio::error::eof ? "peer closed" : ec.message(), false);
    return;
  }
  session_.Received(n);
  Pump();
}

void RouterConnection::Pump() {
  for (;;) {
    const size_t before = spans_.size();
    SessionStep step = session_.StepAppend(out_, &spans_);
    if (!loggedIn_ && session_.role() != RouterRole::kNone) {
      // A login that names a job of this router: the peer may use the slots kept for known peers.
      loggedIn_ = true;
      ticket_.MarkProven();
      ArmDeadline();
    }
    for (size_t i = before; i < spans_.size(); ++i) spanBytes_ += spans_[i].len;
    if (step == SessionStep::kReply && out_.size() + spanBytes_ < kWriteBatch) continue;  // more may be waiting
    if (step == SessionStep::kClose) {
      // Replies of requests answered before the refused one still go out, if the socket takes them
      // (the step wrote their chunks first, or cut their acks when it could not).
      SendNow();
      Finish(session_.closeReason(), true);
      return;
    }
    if (!Pending()) {
      // kNeedMore with every reply sent: wait for the next requests (the wait also sees bytes a
      // full read left behind).
      WaitRead();
      return;
    }
    // No ack leaves before the chunks it confirms are written.
    if (!session_.FlushWrites(out_)) {
      SendNow();
      Finish(session_.closeReason(), true);
      return;
    }
    asio::error_code ec = SendNow();
    if (Pending()) {
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        Finish(ec.message(), false);
        return;
      }
      WriteRest(step);
      return;
    }
    if (step == SessionStep::kReplyAndClose) {
      AfterWrite(step);
      return;
    }
    ArmDeadline();
    if (step == SessionStep::kNeedMore) {
      WaitRead();
      return;
    }
  }
}

asio::error_code RouterConnection::SendNow() {
  const int sock = socket_.native_handle();
  for (;;) {
    const bool spanNext = spanAt_ < spans_.size();
    const size_t upTo = spanNext ? spans_[spanAt_].at : out_.size();
    if (sent_ < upTo) {
      const ssize_t n = ::send(sock, out_.data() + sent_, upTo - sent_, MSG_NOSIGNAL | (spanNext ? MSG_MORE : 0));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return asio::error_code(errno, asio::system_category());
      sent_ += static_cast<size_t>(n);
      continue;
    }
    if (spanNext) {
      const FileSpan& span = spans_[spanAt_];
      off_t from = static_cast<off_t>(span.offset + static_cast<int64_t>(spanSent_));
      const ssize_t n = SendFileQuietly(sock, backend_.fd(), &from, span.len - spanSent_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return asio::error_code(errno, asio::system_category());
      if (n == 0) return std::make_error_code(std::errc::io_error);  // the file is shorter than served
      spanSent_ += static_cast<size_t>(n);
      if (spanSent_ == span.len) {
        ++spanAt_;
        spanSent_ = 0;
      }
      continue;
    }
    out_.clear();
    spans_.clear();
    spanBytes_ = 0;
    sent_ = 0;
    spanAt_ = 0;
    return asio::error_code();
  }
}

void RouterConnection::WriteRest(SessionStep step) {
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), step](const asio::error_code& ec) {
    if (self->done_) return;
    if (ec) {
      self->Finish(ec.message(), false);
      return;
    }
    asio::error_code sendError = self->SendNow();
    if (self->Pending()) {
      if (sendError != asio::error::would_block && sendError != asio::error::try_again) {
        self->Finish(sendError.message(), false);
        return;
      }
      self->WriteRest(step);
      return;
    }
    self->AfterWrite(step);
  });
}

void RouterConnection::AfterWrite(SessionStep step) {
  if (step == SessionStep::kReplyAndClose) {
    Finish(session_.closeReason(), !session_.closeReason().empty());
    return;
  }
  ArmDeadline();
  Pump();
}

void RouterConnection::Finish(const std::string& why, bool logIt) {
  if (done_) return;
  done_ = true;
  if (logIt) {
    Log(30, "router %d: closed connection from [%s] job [%s]: %s\n", core_->routerIndex(), peer_.c_str(),
        session_.jobId().c_str(), why.c_str());
  }
  asio::error_code ec;
  deadline_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  core_->Forget(this);
}

class DataRouterImpl : public DataRouterService {
 public:
  explicit DataRouterImpl(std::shared_ptr<RouterCore> core) : core_(std::move(core)) {}
  ~DataRouterImpl() override { Stop(); }
  uint16_t BoundPort() const override { return core_->port(); }
  int Begin(const std::string& publicHost, int publicPort, std::string& heldBy) override {
    return core_->Begin(publicHost, publicPort, heldBy);
  }
  void Stop() override {
    if (stopped_) return;
    stopped_ = true;
    core_->Stop();
  }

 private:
  std::shared_ptr<RouterCore> core_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<DataRouterService> BindDataRouter(asio::io_context& io, const ServerConfig& cfg, int routerIndex,
                                                  Storage& storage) {
  if (routerIndex < 0 || static_cast<size_t>(routerIndex) >= cfg.routers.size()) {
    Log(40, "router %d: not configured\n", routerIndex);
    return nullptr;
  }
  auto core = std::make_shared<RouterCore>(io, cfg, routerIndex, storage);
  if (core->Listen(cfg.routers[routerIndex].listen) != 0) return nullptr;
  Log(30, "router %s: listening on [%s:%d], packages in [%s]\n", RouterName(cfg, routerIndex).c_str(),
      cfg.routers[routerIndex].listen.host.c_str(), core->port(), core->packages().dir().c_str());
  return std::make_unique<DataRouterImpl>(core);
}

std::unique_ptr<DataRouterService> StartDataRouter(asio::io_context& io, const ServerConfig& cfg,
                                                   int routerIndex, Storage& storage) {
  auto r = BindDataRouter(io, cfg, routerIndex, storage);
  if (!r) return nullptr;
  const RouterConfig& rc = cfg.routers[routerIndex];
  std::string host = !rc.publicHost.empty() ? rc.publicHost
                     : cfg.publicHosts.empty() ? std::string("127.0.0.1")
                                               : cfg.publicHosts.front();
  int port = rc.publicPort != 0 ? rc.publicPort : r->BoundPort();
  std::string heldBy;
  if (r->Begin(host, port, heldBy) != 0) return nullptr;
  return r;
}
