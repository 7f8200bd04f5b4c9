// The control server's TLS stream against a real peer over loopback: a handshake both ways, a
// transfer far larger than the socket buffers in both directions (so both sides wait for the
// socket to take or bring bytes), the peer's close_notify as end of stream, a peer that vanishes
// without one, and a peer that speaks no TLS.
#include "server/control/lean_tls_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/process/tls_setup.h"
#include "support/sandbox.h"

namespace {

using asio::ip::tcp;

// Holds a server context with a certificate made for the test and a client context that trusts its
// anchor. Each test starts its asynchronous operations first, then calls RunAll, so both peers
// take turns on the test's own thread.
class LeanTlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    // The files named in files_ exist only after this call, so it must come before both contexts
    // load them. A failed ASSERT in SetUp also keeps the test body from running.
    ASSERT_EQ(0, EnsureServerCertificate(box_.path(), {"localhost"}, files_, err)) << err;
    server_.use_certificate_chain_file(files_.certFile);
    server_.use_private_key_file(files_.keyFile, asio::ssl::context::pem);
    // OpenSSL then gives back a connection's record buffers while it is idle, so the stream is
    // tested with buffers that come and go.
    SSL_CTX_set_mode(server_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    client_.load_verify_file(files_.trustAnchor);
    client_.set_verify_mode(asio::ssl::verify_peer);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port; Pair reads it back through local_endpoint().
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }

  // A connected pair of sockets on io_ (accepted one first).
  std::pair<tcp::socket, tcp::socket> Pair() {
    tcp::socket out(io_);
    // A blocking connect before the accept does not deadlock: the acceptor already listens, so the
    // kernel completes the connection and queues it until accept() takes it.
    out.connect(acceptor_.local_endpoint());
    tcp::socket in = acceptor_.accept();
    return {std::move(in), std::move(out)};
  }

  // Runs io_ until it has no work, at most a generous minute.
  void RunAll() {
    // An io_context that ran out of work stays stopped, and a second run_for would return at once
    // without this. The last test calls RunAll twice.
    io_.restart();
    io_.run_for(std::chrono::seconds(60));
  }

  testing_support::Sandbox box_;
  TlsFiles files_;
  // Declared before acceptor_, which uses it, so it is destroyed after it.
  asio::io_context io_;
  asio::ssl::context server_{asio::ssl::context::tls_server};
  asio::ssl::context client_{asio::ssl::context::tls_client};
  tcp::acceptor acceptor_{io_};
};

TEST_F(LeanTlsStreamTest, MovesMoreThanTheSocketsHoldAndEndsOnCloseNotify) {
  auto [in, out] = Pair();
  // Small socket buffers: every few records the writer waits for the reader.
  in.set_option(asio::socket_base::send_buffer_size(32768));
  // The two small buffers lie on the server-to-client path, which carries the 3 MiB.
  out.set_option(asio::socket_base::receive_buffer_size(32768));
  LeanTlsStream server(std::move(in), server_);
  LeanTlsStream client(std::move(out), client_);
  std::string sent(3 << 20, '\0');
  // The pattern repeats after 251 bytes, which does not divide a 16384-byte record (16384 % 251 is
  // 69), so a lost, repeated or swapped record shows up in the comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131) % 251);
  std::string got(sent.size(), '\0');
  std::string echoedBack(1 << 20, '\0');
  // would_block marks a handler that has not run. It counts as an error, so a step that is never
  // reached fails its EXPECT_FALSE.
  asio::error_code serverWrote = asio::error::would_block, clientRead = asio::error::would_block;
  asio::error_code clientWrote = asio::error::would_block, serverRead = asio::error::would_block;
  asio::error_code afterEnd = asio::error::would_block;
  size_t lastRead = 99;
  char one = 0;
  server.async_handshake(asio::ssl::stream_base::server, [&](const asio::error_code& ec) {
    // ASSERT leaves just this lambda; the later steps are then not started and their codes keep
    // would_block.
    ASSERT_FALSE(ec) << ec.message();
    asio::async_write(server, asio::buffer(sent), [&](const asio::error_code& e, size_t) {
      serverWrote = e;
      asio::async_read(server, asio::buffer(echoedBack), [&](const asio::error_code& r, size_t) {
        serverRead = r;
        // The result is ignored here: the client's last read shows whether close_notify arrived.
        server.async_shutdown([](const asio::error_code&) {});
      });
    });
  });
  client.async_handshake(asio::ssl::stream_base::client, [&](const asio::error_code& ec) {
    ASSERT_FALSE(ec) << ec.message();
    asio::async_read(client, asio::buffer(got), [&](const asio::error_code& e, size_t) {
      clientRead = e;
      asio::async_write(client, asio::buffer(sent.data(), echoedBack.size()), [&](const asio::error_code& w, size_t) {
        clientWrote = w;
        // One more byte is asked for than the server sends, so this read can end only with the end
        // of the stream or an error.
        client.async_read_some(asio::buffer(&one, 1), [&](const asio::error_code& r, size_t n) {
          afterEnd = r;
          lastRead = n;
        });
      });
    });
  });
  RunAll();
  EXPECT_FALSE(serverWrote) << serverWrote.message();
  EXPECT_FALSE(clientRead) << clientRead.message();
  EXPECT_TRUE(got == sent);
  EXPECT_FALSE(clientWrote) << clientWrote.message();
  EXPECT_FALSE(serverRead) << serverRead.message();
  EXPECT_EQ(0, echoedBack.compare(0, echoedBack.size(), sent, 0, echoedBack.size()));
  EXPECT_EQ(asio::error::eof, afterEnd) << afterEnd.message();
  EXPECT_EQ(0u, lastRead);
}

TEST_F(LeanTlsStreamTest, APeerGoneWithoutCloseNotifyIsATruncatedStream) {
  auto [in, out] = Pair();
  LeanTlsStream server(std::move(in), server_);
  auto client = std::make_unique<LeanTlsStream>(std::move(out), client_);
  asio::error_code read = asio::error::would_block;
  char buf[16];
  server.async_handshake(asio::ssl::stream_base::server, [&](const asio::error_code& ec) {
    ASSERT_FALSE(ec) << ec.message();
    server.async_read_some(asio::buffer(buf), [&](const asio::error_code& e, size_t) { read = e; });
  });
  client->async_handshake(asio::ssl::stream_base::client, [&](const asio::error_code& ec) {
    ASSERT_FALSE(ec) << ec.message();
    asio::error_code ignored;
    // Closing the socket beneath the TLS layer ends the connection without a close_notify. The
    // server must report that differently from eof, or a cut transfer would look complete.
    client->lowest_layer().close(ignored);
  });
  RunAll();
  EXPECT_EQ(asio::error_code(asio::ssl::error::stream_truncated), read) << read.message();
}

TEST_F(LeanTlsStreamTest, BytesThatAreNoTlsFailTheHandshakeAndClosingEndsAWait) {
  auto [in, out] = Pair();
  LeanTlsStream server(std::move(in), server_);
  asio::error_code shaken = asio::error::would_block;
  server.async_handshake(asio::ssl::stream_base::server, [&](const asio::error_code& ec) { shaken = ec; });
  // These 18 bytes fit in the socket buffer, so the blocking write returns although the server
  // reads nothing until RunAll.
  asio::write(out, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")));
  RunAll();
  // would_block is itself an error value, so the second test is what proves that the handler ran.
  EXPECT_TRUE(shaken && shaken != asio::error::would_block) << shaken.message();
  EXPECT_EQ(asio::error::get_ssl_category(), shaken.category()) << shaken.message();

  // A read that waits for a silent peer ends with operation_aborted when its socket is closed.
  auto [in2, out2] = Pair();
  LeanTlsStream waiting(std::move(in2), server_);
  asio::error_code waited = asio::error::would_block;
  waiting.async_handshake(asio::ssl::stream_base::server, [&](const asio::error_code& ec) { waited = ec; });
  // The timer fires on the same io_, so the close cannot race with the handshake. out2 stays open
  // and silent, so the end comes from this side's close.
  asio::steady_timer later(io_, std::chrono::milliseconds(50));
  later.async_wait([&](const asio::error_code&) {
    asio::error_code ignored;
    waiting.lowest_layer().close(ignored);
  });
  RunAll();
  EXPECT_EQ(asio::error::operation_aborted, waited) << waited.message();
}

}  // namespace
