#include "server/web/echo_service.h"

#include <atomic>

#include "log/log.h"
#include "server/base/listener.h"

using asio::ip::tcp;

struct EchoService::Shared {
  Shared(asio::io_context& ioIn, const ServerConfig& cfg)
      : io(ioIn),
        acceptor(asio::make_strand(ioIn)),
        idleSeconds(cfg.idleTimeoutSeconds),
        maxConnections(cfg.maxConnections) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
  int idleSeconds;
  int maxConnections;
  std::atomic<int> active{0};
  std::atomic<uint16_t> port{0};
};

namespace {

class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  EchoSession(tcp::socket s, AdmissionTicket ticket, std::shared_ptr<EchoService::Shared> shared)
      : shared_(std::move(shared)),
        ticket_(std::move(ticket)),
        socket_(std::move(s)),
        timer_(socket_.get_executor()) {
    ++shared_->active;
  }
  ~EchoSession() { --shared_->active; }

  void Read() {
    auto self = shared_from_this();
    timer_.expires_after(std::chrono::seconds(shared_->idleSeconds));
    timer_.async_wait([self](const asio::error_code& ec) {
      if (!ec) self->Close();
    });
    socket_.async_read_some(asio::buffer(buf_), [self](const asio::error_code& ec, size_t n) {
      if (ec) return self->Close();
      self->total_ += n;
      asio::async_write(self->socket_, asio::buffer(self->buf_, n),
                        [self](const asio::error_code& wec, size_t) {
                          if (wec || self->total_ >= kEchoMaxBytes) return self->Close();
                          self->Read();
                        });
    });
  }

 private:
  void Close() {
    asio::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::shared_ptr<EchoService::Shared> shared_;
  AdmissionTicket ticket_;  // the connection's slot, released with the session
  tcp::socket socket_;
  asio::steady_timer timer_;
  char buf_[4096];
  size_t total_ = 0;
};

}  // namespace

EchoService::EchoService(asio::io_context& io, const ServerConfig& cfg)
    : shared_(std::make_shared<Shared>(io, cfg)) {}

EchoService::~EchoService() {
  Stop();
}

int EchoService::Listen(const ListenAddress& addr, std::string& err) {
  auto shared = shared_;
  return ListenAndAccept(shared_, addr, err, shared_->maxConnections, "echo",
                         [shared](tcp::socket socket, AdmissionTicket ticket) {
                           std::make_shared<EchoSession>(std::move(socket), std::move(ticket), shared)->Read();
                         });
}

uint16_t EchoService::BoundPort() const {
  return shared_->port;
}

void EchoService::Stop() {
  CloseListener(shared_);
}
