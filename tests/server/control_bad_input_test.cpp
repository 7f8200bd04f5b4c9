// Bad input on the control port: each is refused without a reply and without a stored change,
// and a well-formed client that follows is served.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>

#include "codec/checksum.h"
#include "control_peer.h"
#include "log/log.h"
#include "loopback_config.h"
#include "model/codes.h"
#include "server/process/server.h"
#include "support/big_endian.h"
#include "support/sandbox.h"

namespace {

using testing_support::BigEndianWord;

// Lays out one frame as the server expects it: a checksum word, a length word, then the body. The
// checksum covers the length word as well as the body. The body goes in as given, so a caller can
// frame bytes that are not zlib data.
std::string FrameOf(const std::string& body) {
  std::string covered = BigEndianWord(static_cast<uint32_t>(body.size())) + body;
  return BigEndianWord(FrameChecksum(covered.data(), covered.size())) + covered;
}

// compressBound gives the worst-case size, so compress cannot run out of room. n goes in as the
// capacity and comes back as the bytes written, which is why the string is cut to n afterwards.
std::string Zipped(const std::string& text) {
  std::string out(compressBound(text.size()), '\0');
  uLongf n = out.size();
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
           text.size());
  out.resize(n);
  return out;
}

// No other request here uses this address until the very end, so finding it in storage would mean
// that a bad case got through.
const std::string kRegister =
    "1.8 Register\nPassword: pw\nEMAIL: mal@example.com\nAccount: mal@example.com/PC\n";

TEST(ControlBadInputTest, RefusedAndTheNextClientIsServed) {
  testing_support::Sandbox box;
  box.Enter();  // the log files land in the sandbox
  LogResetForTest(0, 0);
  LogInit();
  ServerConfig cfg = LoopbackConfig(box.Path("data"));
  cfg.webEnabled = false;
  cfg.echoEnabled = false;
  cfg.exchangeTimeoutSeconds = 1;
  Server server(cfg);
  std::string err;
  ASSERT_EQ(0, server.Start(err)) << err;
  const uint16_t port = server.ControlPort();
  const std::string anchor = server.TrustAnchorPath();

  std::string good = FrameOf(Zipped(kRegister));
  std::string badSum = good;
  // Byte 3 is the last of the checksum word. The length and body stay intact, so the checksum is
  // the one thing wrong.
  badSum[3] ^= 0x5A;
  // The checksum is right for a zero length word, so only the length can be the reason for
  // refusal.
  std::string zip0 = BigEndianWord(FrameChecksum(BigEndianWord(0).data(), 4)) + BigEndianWord(0);
  // This header and the next carry a zero checksum and no body. The expected log line is about the
  // length, so the length must be judged before either of those.
  std::string zip8193 = BigEndianWord(0) + BigEndianWord(8193);
  std::string huge = BigEndianWord(0) + BigEndianWord(0x7FFFFFFF);
  std::string bigText = FrameOf(Zipped(kRegister + std::string(9000, '#')));  // expands past 8192
  struct Case {
    const char* name;
    std::string bytes;    // sent inside TLS
    const char* logLine;  // what the server logs for it
  } cases[] = {
      {"truncated frame", good.substr(0, good.size() - 3), "timed out"},
      {"header only", good.substr(0, 8), "timed out"},
      {"zipLen 0", zip0, "control: frame length refused"},
      {"zipLen 8193", zip8193, "control: frame length refused"},
      {"zipLen huge", huge, "control: frame length refused"},
      {"wrong checksum", badSum, "checksum failed"},
      {"text that does not decompress", FrameOf("not a zlib stream at all"), "uncompress failed"},
      {"text over 8192 bytes", bigText, "uncompress failed"},
      {"slow peer sends nothing", "", "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same log text. Searching from the old end of the log keeps an
    // earlier case's line from satisfying this one.
    const size_t logBefore = testing_support::ReadFile(box.Path("log1.dat")).size();
    auto start = std::chrono::steady_clock::now();
    control_peer::TlsConn conn(port, anchor);
    ASSERT_TRUE(conn.ok());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(conn.Write(c.bytes));
    }
    EXPECT_EQ("", conn.Read(1));  // closed without a reply
    // Read also returns an empty string when the client's own 5 second socket timeout fires.
    // Staying under 4 seconds shows that the server closed first.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_NE(std::string::npos, testing_support::ReadFile(box.Path("log1.dat")).find(c.logLine, logBefore));
    control_peer::Reply next =
        control_peer::Exchange(port, anchor, "Register", {{"Password", "pw"}, {"EMAIL", "ok@example.com"}});
    // The first pass creates this account and later passes find it there, so both codes mean the
    // client was served.
    EXPECT_TRUE(next.code == KT_SVR_RET_OK || next.code == KT_SVR_RET_ACCOUNT_EXISTS);
  }

  // Not TLS at all, and a peer that never finishes its handshake.
  int plain = control_peer::ConnectLoopback(port);
  ASSERT_GE(plain, 0);
  ASSERT_EQ(static_cast<ssize_t>(good.size()), send(plain, good.data(), good.size(), 0));
  std::string answer = control_peer::DrainPlain(plain, 3000);
  // Plain bytes may draw a TLS alert, so the answer is searched rather than required to be empty.
  EXPECT_EQ(std::string::npos, answer.find("1000"));
  close(plain);
  int silent = control_peer::ConnectLoopback(port);
  ASSERT_GE(silent, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("", control_peer::DrainPlain(silent, 3000));
  // DrainPlain gives an empty string on its own 3000 ms limit too, so the elapsed time tells a
  // close from a wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(2900));  // dropped by the server
  close(silent);

  AccountRecord a;
  // This has to run before the good frame is sent below, because that frame registers the same
  // address.
  EXPECT_EQ(kStoreNotFound, server.storage().FindAccountByEmail("mal@example.com", a));
  EXPECT_EQ(kStoreOk, server.storage().FindAccountByEmail("ok@example.com", a));
  LogClose();
  // The well-formed frame itself is served.
  control_peer::TlsConn conn(port, anchor);
  ASSERT_TRUE(conn.Write(good));
  EXPECT_EQ(KT_SVR_RET_OK, control_peer::ParseReply(conn.ReadReply()).code);
}

}  // namespace
