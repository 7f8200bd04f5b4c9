#include "server/control/control_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "codec/frame.h"
#include "log/log.h"
#include "model/codes.h"
#include "server/control/lean_tls_stream.h"
#include "server/control/wait_command.h"

using asio::ip::tcp;

struct ControlServer::Shared {
  Shared(asio::io_context& ioIn, asio::ssl::context& sslIn, const ServerConfig& cfg, Runner runIn)
      : io(ioIn),
        ssl(sslIn),
        acceptor(asio::make_strand(ioIn)),
        timeoutSeconds(cfg.exchangeTimeoutSeconds),
        waitSeconds(cfg.waitSeconds),
        maxConnections(cfg.maxConnections > 0 ? cfg.maxConnections : kControlConnections),
        run(std::move(runIn)) {}
  asio::io_context& io;
  asio::ssl::context& ssl;
  tcp::acceptor acceptor;
  int timeoutSeconds;
  int waitSeconds;  // a Wait exchange may take this much longer
  int maxConnections;
  Runner run;
  std::atomic<int> active{0};
  std::atomic<uint16_t> port{0};
};

namespace {

class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  ControlSession(tcp::socket socket, AdmissionTicket ticket, std::shared_ptr<ControlServer::Shared> shared)
      : shared_(std::move(shared)),
        ticket_(std::move(ticket)),
        stream_(std::move(socket), shared_->ssl),
        timer_(stream_.get_executor()) {
    asio::error_code ec;
    tcp::endpoint peer = stream_.lowest_layer().remote_endpoint(ec);
    peer_ = ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
    // The handshake's last flight and the reply are small writes followed by the peer's read:
    // without this they wait for a delayed acknowledgement.
    stream_.lowest_layer().set_option(tcp::no_delay(true), ec);
    ++shared_->active;
  }
  ~ControlSession() { --shared_->active; }

  // The handshake must end within kHandshakeSeconds (a connection that sends nothing holds its
  // slot no longer), the whole exchange within the exchange time-out.
  void Start() {
    auto self = shared_from_this();
    const auto start = std::chrono::steady_clock::now();
    const int handshakeSeconds = std::min(kHandshakeSeconds, shared_->timeoutSeconds);
    timer_.expires_after(std::chrono::seconds(handshakeSeconds));
    timer_.async_wait([self](const asio::error_code& ec) {
      if (ec) return;
      Log(40, "control: handshake with [%s] timed out\n", self->peer_.c_str());
      self->Close();
    });
    stream_.async_handshake(asio::ssl::stream_base::server, [self, start](const asio::error_code& ec) {
      if (ec) return self->Fail("TLS handshake failed", ec);
      if (self->closed_) return;
      self->ticket_.MarkProven();
      self->timer_.expires_at(start + std::chrono::seconds(self->shared_->timeoutSeconds));
      self->timer_.async_wait([self](const asio::error_code& waitError) {
        if (waitError) return;
        Log(40, "control: exchange with [%s] timed out\n", self->peer_.c_str());
        self->Close();
      });
      self->ReadHeader();
    });
  }

 private:
  void ReadHeader() {
    auto self = shared_from_this();
    asio::async_read(stream_, asio::buffer(header_), [self](const asio::error_code& ec, size_t) {
      if (ec) return self->Fail("frame header not read", ec);
      if (ParseFrameHeader(self->header_, self->frame_) != 0) {
        Log(40, "control: frame length refused from [%s]\n", self->peer_.c_str());
        return self->Close();
      }
      self->body_.resize(self->frame_.zipLen);
      self->ReadBody();
    });
  }

  void ReadBody() {
    auto self = shared_from_this();
    asio::async_read(stream_, asio::buffer(body_), [self](const asio::error_code& ec, size_t) {
      if (ec) return self->Fail("frame body not read", ec);
      std::string text;
      if (DecodeFrameBody(self->frame_, self->body_.data(), self->body_.size(), text) != 0) {
        Log(40, "control: bad frame from [%s]\n", self->peer_.c_str());
        return self->Close();
      }
      std::vector<uint8_t>().swap(self->body_);  // nothing kept while the reply is made
      if (self->shared_->waitSeconds > 0 && IsWaitRequest(text)) self->HoldForWait();
      // The command holds the session only weakly: the exchange timer (and, for a held Wait, the
      // watch on the socket) keep it, so a session that ends meanwhile frees its slot at once.
      auto executor = self->stream_.get_executor();
      std::weak_ptr<ControlSession> weak = self;
      self->shared_->run(std::move(text), [weak, executor](std::string reply) {
        asio::post(executor, [weak, reply = std::move(reply)]() mutable {
          if (auto session = weak.lock()) session->Reply(std::move(reply));
        });
      });
    });
  }

  // A held Wait: its hold time plus the exchange time-out from now, for the reply and its write.
  // The client sends nothing more while it waits: anything it sends, and its end of the
  // connection, end the session at once (its slot is free again; the answer, when it comes,
  // finds no session).
  void HoldForWait() {
    auto self = shared_from_this();
    timer_.expires_after(std::chrono::seconds(shared_->waitSeconds + shared_->timeoutSeconds));
    timer_.async_wait([self](const asio::error_code& ec) {
      if (ec) return;
      Log(40, "control: wait of [%s] timed out\n", self->peer_.c_str());
      self->Close();
    });
    WatchForLeaving();
  }

  // The watch of a held Wait. A readiness may be reported late, after the bytes that caused it
  // were read (the request itself, its arrival seen by another thread of the event loop): a
  // socket with nothing to read is watched on.
  void WatchForLeaving() {
    auto self = shared_from_this();
    stream_.lowest_layer().async_wait(tcp::socket::wait_read, [self](const asio::error_code& ec) {
      if (ec || self->closed_ || self->replying_) return;
      char byte;
      const ssize_t got = recv(self->stream_.lowest_layer().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->WatchForLeaving();
      Log(20, "control: [%s] left its wait\n", self->peer_.c_str());
      self->Close();
    });
  }

  void Reply(std::string reply) {
    if (closed_) return;
    replying_ = true;
    if (EncodeFrame(reply, out_) != 0) {
      Log(40, "control: reply does not fit a frame\n");
      EncodeFrame(std::to_string(KT_SVR_RET_DB_FAILED) + "\n", out_);
    }
    auto self = shared_from_this();
    asio::async_write(stream_, asio::buffer(out_), [self](const asio::error_code& ec, size_t) {
      if (ec) return self->Fail("reply not written", ec);
      self->stream_.async_shutdown([self](const asio::error_code&) { self->Close(); });
    });
  }

  void Fail(const char* what, const asio::error_code& ec) {
    if (!closed_ && ec != asio::error::operation_aborted) {
      Log(40, "control: %s [%s] [%s]\n", what, peer_.c_str(), ec.message().c_str());
    }
    Close();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    timer_.cancel();
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

  std::shared_ptr<ControlServer::Shared> shared_;
  AdmissionTicket ticket_;  // the connection's slot, released with the session
  LeanTlsStream stream_;  // holds no buffer while the connection waits
  asio::steady_timer timer_;
  std::string peer_;
  uint8_t header_[kFrameHeaderSize] = {};
  FrameHeader frame_;
  std::vector<uint8_t> body_;
  std::string out_;
  bool closed_ = false;
  bool replying_ = false;  // the reply is being written (the watch of a held Wait stands down)
};

}  // namespace

ControlServer::ControlServer(asio::io_context& io, asio::ssl::context& ssl, const ServerConfig& cfg,
                             Runner run)
    : shared_(std::make_shared<Shared>(io, ssl, cfg, std::move(run))) {}

ControlServer::~ControlServer() {
  Stop();
}

int ControlServer::Listen(const ListenAddress& addr, std::string& err) {
  auto shared = shared_;
  return ListenAndAccept(
      shared_, addr, err, shared_->maxConnections, "control",
      [shared](tcp::socket socket, AdmissionTicket ticket) {
        std::make_shared<ControlSession>(std::move(socket), std::move(ticket), shared)->Start();
      },
      true);
}

uint16_t ControlServer::BoundPort() const {
  return shared_->port;
}

void ControlServer::Stop() {
  CloseListener(shared_);
}
