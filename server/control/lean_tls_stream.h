// A TLS stream over a TCP socket that holds no buffer of its own while it waits.
//
// asio::ssl::stream keeps two 17 KiB buffers for its whole life and a BIO pair of two more
// between OpenSSL and the socket: about 70 KiB per connection before OpenSSL's own record
// buffers. Here OpenSSL reads and writes the socket itself (a socket BIO on the non-blocking
// descriptor) and the stream waits for readiness with the socket's async_wait, so a connection
// that waits for its peer or for its reply costs the SSL object and the socket, and OpenSSL's
// record buffers only while bytes are under way (with SSL_MODE_RELEASE_BUFFERS on the context).
//
// The operations have asio::ssl::stream's names and completion signatures (async_handshake,
// async_read_some, async_write_some, async_shutdown), so asio::async_read and asio::async_write
// compose them. One read and one write may be under way at once, as with asio::ssl::stream, and
// every operation must run on the socket's executor (a strand); closing the socket
// (lowest_layer().close()) ends the operations waiting with operation_aborted.
//
// Errors: the peer's close_notify is asio::error::eof; a peer that closed without one is
// asio::ssl::error::stream_truncated; an OpenSSL failure carries OpenSSL's error code in the
// asio::error::get_ssl_category() category.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <asio.hpp>
#include <asio/ssl.hpp>

class LeanTlsStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = asio::ip::tcp::socket;

  LeanTlsStream(asio::ip::tcp::socket socket, asio::ssl::context& ctx)
      : socket_(std::move(socket)), ssl_(SSL_new(ctx.native_handle())) {
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    if (ssl_ && !ec && socket_.is_open()) {
      // OpenSSL reads the descriptor with a socket BIO and writes it with SendBio (no SIGPIPE
      // when the peer is gone); neither closes it: the socket owns it.
      const int fd = static_cast<int>(socket_.native_handle());
      BIO* rbio = BIO_new_socket(fd, BIO_NOCLOSE);
      BIO* wbio = BIO_new(SendBio());
      if (rbio != nullptr && wbio != nullptr) {
        BIO_set_data(wbio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
        BIO_set_init(wbio, 1);
        SSL_set_bio(ssl_.get(), rbio, wbio);  // owned by the SSL from here
        ready_ = true;
      } else {
        BIO_free(rbio);
        BIO_free(wbio);
      }
    }
  }
  LeanTlsStream(const LeanTlsStream&) = delete;
  LeanTlsStream& operator=(const LeanTlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_; }
  SSL* native_handle() { return ssl_.get(); }

  template <typename Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    const bool server = type == asio::ssl::stream_base::server;
    return asio::async_initiate<Token, void(asio::error_code)>(
        [this, server](auto handler) {
          Run([this, server] { return server ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get()); },
              [h = std::move(handler)](const asio::error_code& ec, size_t) mutable { std::move(h)(ec); });
        },
        token);
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          if (b.size() == 0) return Complete(std::move(handler), asio::error_code(), 0);
          Run([this, b] { return SSL_read(ssl_.get(), b.data(), ClampedSize(b.size())); }, std::move(handler));
        },
        token, FirstBuffer<asio::mutable_buffer>(buffers));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, size_t)>(
        [this](auto handler, asio::const_buffer b) {
          if (b.size() == 0) return Complete(std::move(handler), asio::error_code(), 0);
          Run([this, b] { return SSL_write(ssl_.get(), b.data(), ClampedSize(b.size())); }, std::move(handler));
        },
        token, FirstBuffer<asio::const_buffer>(buffers));
  }

  // Sends the close_notify (waiting only until the socket takes it); the peer's is not awaited.
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [this](auto handler) {
          Run(
              [this] {
                const int rc = SSL_shutdown(ssl_.get());
                return rc == 0 ? 1 : rc;  // sent; the peer's close_notify is not needed
              },
              [h = std::move(handler)](const asio::error_code& ec, size_t) mutable { std::move(h)(ec); });
        },
        token);
  }

 private:
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  // A write-only BIO on a socket descriptor (its data) that sends with MSG_NOSIGNAL.
  static BIO_METHOD* SendBio() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cargolane send");
      BIO_meth_set_write(m, [](BIO* b, const char* data, int len) -> int {
        BIO_clear_retry_flags(b);
        const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
        const ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
        return static_cast<int>(n);
      });
      BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      return m;
    }();
    return method;
  }

  static int ClampedSize(size_t n) { return n > (1u << 30) ? (1 << 30) : static_cast<int>(n); }

  template <typename Buffer, typename Buffers>
  static Buffer FirstBuffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // Calls handler(ec, n) as a completion of its own, never inside the initiating call.
  template <typename Handler>
  void Complete(Handler handler, const asio::error_code& ec, size_t n) {
    auto ex = asio::get_associated_executor(handler, socket_.get_executor());
    asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  // Runs step (an SSL call answering > 0 on success) until it succeeds or fails, waiting for the
  // socket whenever OpenSSL wants to read or write. Then handler(ec, bytes).
  template <typename Step, typename Handler>
  void Run(Step step, Handler handler) {
    if (!ready_ || !socket_.is_open()) {
      return Complete(std::move(handler), asio::error::bad_descriptor, 0);
    }
    ERR_clear_error();
    errno = 0;
    const int rc = step();
    if (rc > 0) return Complete(std::move(handler), asio::error_code(), static_cast<size_t>(rc));
    const int why = SSL_get_error(ssl_.get(), rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      const auto wait = why == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
      socket_.async_wait(wait, [this, step, h = std::move(handler)](const asio::error_code& ec) mutable {
        if (ec) return std::move(h)(ec, 0);
        Run(step, std::move(h));
      });
      return;
    }
    asio::error_code ec;
    if (why == SSL_ERROR_ZERO_RETURN) {
      ec = asio::error::eof;
    } else if ((why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) ||
               (why == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      ec = why == SSL_ERROR_SYSCALL && errno != 0 ? asio::error_code(errno, asio::error::get_system_category())
                                                  : asio::error_code(asio::ssl::error::stream_truncated);
    } else {
      const unsigned long e = ERR_get_error();
      ec = asio::error_code(static_cast<int>(e != 0 ? e : static_cast<unsigned long>(why)),
                            asio::error::get_ssl_category());
    }
    ERR_clear_error();
    Complete(std::move(handler), ec, 0);
  }

  asio::ip::tcp::socket socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool ready_ = false;
};
