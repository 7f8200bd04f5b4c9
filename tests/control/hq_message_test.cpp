/*
 * Exercises the client's control exchange from the bottom up: text functions are called directly
 * with tables of cases, then whole requests and replies travel over TLS to a ScriptedPeer. An
 * exchange test creates its peer first, copies the port the peer was given into gCtrlPort and then
 * calls HQExchange, so that order has to stay. Results are read from the returned code, the
 * HQReply, the log and the request text the peer kept. The last test hands HQReadReplyFrom a
 * reader over a string and needs no socket.
 */
#include "control/hq_message.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ctrl_test_env.h"
#include "model/codes.h"

namespace {

using ctrl_test::BigEndianWord;
using ctrl_test::CtrlTest;
using ctrl_test::RawFrame;
using ctrl_test::ReplyFrame;
using ctrl_test::ScriptedPeer;

// Compresses text without framing it, so that tests can wrap the bytes in headers of their own
// making. compressBound gives the worst-case size; compress then writes the real length into n,
// and the resize drops the unused tail, which would otherwise count as part of the body.
std::string Zip(const std::string& text) {
  uLongf n = compressBound(text.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
                     text.size()),
            Z_OK);
  out.resize(n);
  return out;
}

// "1000\n" followed by "x" lines up to exactly size bytes.
std::string ReplyOfSize(size_t size) {
  std::string t = "1000\n";
  while (t.size() < size) {
    // Lines hold at most 100 bytes with their line feed, far below the line limit. For size 8192,
    // 81 full lines follow the 5 bytes of "1000\n", and the last line is 86 "x" and a line feed.
    size_t n = std::min<size_t>(size - t.size(), 100);
    t += std::string(n - 1, 'x') + "\n";
  }
  return t;
}

// A line counts as found when its line feed lies within the limit, and the line feed is handed
// back with it. With kLineMax the longest accepted line is 1022 characters plus line feed; one
// character more is reported like a missing line.
TEST(GetLineFromTextBuf, Lines) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"first of two", "1000\nUID: 7\n", true, "1000\n"},
      {"no line feed", "1000", false, ""},
      {"empty", "", false, ""},
      {"only a line feed", "\n", true, "\n"},
      {"cr stays", "a\r\nb", true, "a\r\n"},
      {"1022 characters", std::string(1022, 'k') + "\n", true, std::string(1022, 'k') + "\n"},
      {"1023 characters", std::string(1023, 'k') + "\n", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker, to show that a failed call leaves the caller's string as it was instead of
    // clearing it.
    std::string line = "untouched";
    EXPECT_EQ(GetLineFromTextBuf(c.text, line, kLineMax), c.found);
    EXPECT_EQ(line, c.found ? c.line : "untouched");
  }
}

// The separator is a colon and one space, and the key must start the line; letter case of the key
// is ignored. The value is what follows up to the line feed, so further spaces and a carriage
// return stay in it.
TEST(MatchKey, KeyWithItsSeparator) {
  struct Case {
    const char* name;
    const char* line;
    int key;
    bool match;
    const char* value;
  };
  const Case cases[] = {
      {"exact", "UID: 42\n", KEY_UID, true, "42"},
      {"lower case key", "uid: 42\n", KEY_UID, true, "42"},
      {"no space after colon", "UID:42\n", KEY_UID, false, ""},
      {"longer key", "UIDX: 42\n", KEY_UID, false, ""},
      {"cr before lf stays", "JobId: 17\r\n", KEY_JOB_ID, true, "17\r"},
      {"empty value", "nMail: \n", KEY_N_MAIL, true, ""},
      {"key inside the line", "X UID: 4\n", KEY_UID, false, ""},
      {"value keeps its spaces", "EncryptKey:  ab \n", KEY_ENCRYPT_KEY, true, " ab "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value;
    EXPECT_EQ(MatchKey(c.line, c.key, value), c.match);
    EXPECT_EQ(value, c.value);
  }
}

TEST(HQTables, NamesAtTheirIndices) {
  EXPECT_EQ(HQKeyName(KEY_UID), "UID");
  EXPECT_EQ(HQKeyName(KEY_MACHINE_ID), "MachineID");
  EXPECT_EQ(HQKeyName(KEY_JOB_ID), "JobId");
  EXPECT_EQ(HQKeyName(KEY_DATA_ROUTER_IP), "DataRouterIP");
  EXPECT_EQ(HQKeyName(KEY_N_MAIL), "nMail");
  EXPECT_EQ(HQKeyName(KEY_NEW_PASSWORD), "NewPassword");
  // Indices just outside the tables yield an empty name instead of a read past the end.
  EXPECT_EQ(HQKeyName(kKeyCount), "");
  EXPECT_EQ(HQKeyName(-1), "");
  EXPECT_EQ(HQCommandName(CMD_REGISTER), "Register");
  EXPECT_EQ(HQCommandName(CMD_KEEP_ALIVE), "KeepAlive");
  EXPECT_EQ(HQCommandName(CMD_CHANGE_PASSWORD), "ChangePassword");
  EXPECT_EQ(HQCommandName(CMD_QUERY_USER_IP), "QueryUserIP");
  EXPECT_EQ(HQCommandName(kCommandCount), "");
}

TEST(HQRequest, LinesAndValuesWithoutLineFeeds) {
  HQRequest req(CMD_KEEP_ALIVE);
  req.Add(KEY_UID, "42");
  req.AddSigned(KEY_START, -1);
  // A value is cut at its first line feed, so "pw\nJobId: 99" cannot add a JobId line of its own
  // to the request.
  req.Add(KEY_PASSWORD, "pw\nJobId: 99");
  req.AddUnsigned(KEY_DISK_SPACE, 4294967295u);
  EXPECT_EQ(req.text(), "1.8 KeepAlive\nUID: 42\nStart: -1\nPassword: pw\nDiskSpace: 4294967295\n");
}

// Values are blanked while key, line order and a missing final line feed are kept. The key has to
// start its line: "Password: " in the middle of a FirstName value is left alone.
TEST(RedactSecrets, SecretValuesLeaveTheLog) {
  struct Case {
    const char* name;
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {"register", "1.8 Register\nPassword: s3cret\nEMAIL: a@b.c\n",
       "1.8 Register\nPassword: \nEMAIL: a@b.c\n"},
      {"change password", "1.8 ChangePassword\nUID: 1\nPassword: old\nNewPassword: new\n",
       "1.8 ChangePassword\nUID: 1\nPassword: \nNewPassword: \n"},
      {"payload key line", "EncryptKey: AAAA\n", "EncryptKey: \n"},
      {"any case, no final lf", "password: x", "password: "},
      {"other keys stay", "UID: 1\nFirstName: Password: x\n", "UID: 1\nFirstName: Password: x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactSecrets(c.text), c.logged);
  }
}

class HQExchangeTest : public CtrlTest {};

// Hostile and broken control replies: each ends with its code and its error line, and a good
// one next to them passes.
TEST_F(HQExchangeTest, BrokenReplies) {
  const std::string good = "1000\nUID: 7\n";
  const std::string zipped = Zip(good);
  // RawFrame flips one bit of the sum, so length and body are valid and the checksum is the sole
  // reason to refuse this frame.
  std::string badSum = RawFrame(zipped, static_cast<uint32_t>(zipped.size()), false);
  struct Case {
    const char* name;
    std::string reply;
    int rc;
    int retCode;
    const char* logLine;
  };
  // The limits are tried from both sides: 8192 bytes of text pass, 8193 do not. The zipLen 8193
  // frame carries just 100 bytes, so the length error shows that it is refused from the header
  // before a body is awaited. In zlib's terms -5 is a full output buffer and -3 is damaged data. A
  // first line that is no number still counts as a received reply, with code 0.
  const std::vector<Case> cases = {
      {"good", ReplyFrame(good), 0, 1000, nullptr},
      {"bad checksum", badSum, KT_ERROR_UNKNOWN_ERROR, 0, "checksum failed\n"},
      {"zipLen 0", RawFrame("", 0), KT_ERROR_UNKNOWN_ERROR, 0, "zipLen(0) error!\n"},
      {"zipLen 8193", RawFrame(std::string(100, 'z'), 8193), KT_ERROR_UNKNOWN_ERROR, 0,
       "zipLen(8193) error!\n"},
      {"text of 8192 bytes", ReplyFrame(ReplyOfSize(8192)), 0, 1000, nullptr},
      {"text of 8193 bytes",
       RawFrame(Zip(ReplyOfSize(8193)), static_cast<uint32_t>(Zip(ReplyOfSize(8193)).size())),
       KT_ERROR_UNKNOWN_ERROR, 0, "uncompress failed: -5\n"},
      {"body is not zlib", RawFrame("not zlib", 8), KT_ERROR_UNKNOWN_ERROR, 0, "uncompress failed: -3\n"},
      {"short body", BigEndianWord(1) + BigEndianWord(200) + std::string(50, 'b'), KT_ERROR_UNKNOWN_ERROR, 0,
       "only -1 of 200 received!\n"},
      {"short length word", BigEndianWord(1) + "ab", KT_ERROR_UNKNOWN_ERROR, 0, "read zipLen error -1 !!!\n"},
      {"nothing", "", KT_ERROR_UNKNOWN_ERROR, 0, "header error -1 !!!\n"},
      {"first line without line feed", ReplyFrame("1000"), KT_ERROR_NETWORK_RECEIVING, 0, nullptr},
      {"first line not a number", ReplyFrame("OK\n"), 0, 0, nullptr},
      {"number with trailing text", ReplyFrame("  -1030 no\n"), 0, -1030, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({c.reply});
    gCtrlPort = peer.port();
    HQRequest req(CMD_CHANGE_PASSWORD);
    req.Add(KEY_UID, "7");
    HQReply reply;
    // No case expects this value, so the 0 wanted for "OK" must have been written by HQExchange.
    reply.retCode = 12345;
    EXPECT_EQ(HQExchange(req, "ret [%d]\n", reply), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(reply.retCode, c.retCode);
    }
    // The log grows over the whole loop. This works because every expected line differs from the
    // others, so an earlier case cannot satisfy a later one.
    if (c.logLine != nullptr) {
      EXPECT_NE(LogText().find(c.logLine), std::string::npos) << LogText();
    }
    EXPECT_EQ(peer.lastRequest(), "1.8 ChangePassword\nUID: 7\n");
  }
}

TEST_F(HQExchangeTest, TextOfExactly8192BytesIsKeptWhole) {
  const std::string text = ReplyOfSize(8192);
  ScriptedPeer peer({ReplyFrame(text)});
  gCtrlPort = peer.port();
  HQReply reply;
  ASSERT_EQ(HQExchange(HQRequest(CMD_KEEP_ALIVE), "ret [%d]\n", reply), 0);
  EXPECT_EQ(reply.text, text);
  EXPECT_EQ(reply.text.c_str()[8192], '\0');
  // The first line has already been consumed: "1000\n" is 5 bytes, and reading goes on behind it.
  EXPECT_EQ(reply.cursor, 5u);
}

TEST_F(HQExchangeTest, RequestThatDoesNotCompressIsNeverSent) {
  std::mt19937 rng(7);
  std::string noise;
  HQRequest probe(CMD_CHANGE_PASSWORD);
  // The command line takes 19 bytes and "UID: \n" takes 6, so noise of kRequestMax - 25 bytes
  // fills the request to exactly kRequestMax.
  const size_t room = kRequestMax - probe.text().size() - std::string("UID: \n").size();
  while (noise.size() < room) {
    const char ch = static_cast<char>(rng() & 0xFF);
    // A line feed would make Add cut the value short. The fixed seed gives the same bytes on every
    // run, and random bytes do not shrink when compressed.
    if (ch != '\n') noise += ch;
  }
  struct Case {
    const char* name;
    std::string value;
  };
  // The second value would compress very well; it is refused for its length alone.
  const Case cases[] = {{"8192 bytes of noise", noise}, {"longer than the area", std::string(9000, 'a')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({ReplyFrame("1000\n")});
    gCtrlPort = peer.port();
    HQRequest req(CMD_CHANGE_PASSWORD);
    req.Add(KEY_UID, c.value);
    HQReply reply;
    EXPECT_EQ(HQExchange(req, "ret [%d]\n", reply), KT_ERROR_COMPRESSION);
    EXPECT_NE(LogText().find("compression failed"), std::string::npos);
    // The connection was opened and closed without a byte of request.
    const std::vector<std::string> got = peer.requestsAfter(1);
    // The peer notes the connection on its own side after HQExchange may have returned, hence the
    // wait in requestsAfter. The assertion also guards the access to got[0].
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "");
  }
}

TEST_F(HQExchangeTest, NoServerGives530) {
  int freePort;
  {
    // Leaving the block destroys the peer, which frees a port that was valid a moment ago and now
    // has no listener.
    ScriptedPeer gone({ReplyFrame("1000\n")});
    freePort = gone.port();
  }
  gCtrlPort = freePort;
  HQReply reply;
  EXPECT_EQ(HQExchange(HQRequest(CMD_KEEP_ALIVE), "ret [%d]\n", reply), KT_ERROR_SOCKET);
  EXPECT_NE(LogText().find("Connect socket failed\n"), std::string::npos);
}

TEST_F(HQExchangeTest, UntrustedServerGives530) {
  // The peer shows the certificate from GetTestCerts().good, which this anchor does not vouch for.
  // The handshake fails before the peer's handler runs, so no request is recorded.
  UseAnchorPem(testing_support::GetTestCerts().selfSigned.certPem);
  ScriptedPeer peer({ReplyFrame("1000\n")});
  gCtrlPort = peer.port();
  HQReply reply;
  EXPECT_EQ(HQExchange(HQRequest(CMD_KEEP_ALIVE), "ret [%d]\n", reply), KT_ERROR_SOCKET);
  EXPECT_TRUE(peer.requests().empty());
}

TEST(HQReadReplyFrom, InMemoryFrame) {
  const std::string frame = ReplyFrame("1000\nQuota: 5\n");
  size_t pos = 0;
  // The reader delivers the full len or fails with -1, without partial reads, and pos carries the
  // position from header to body.
  auto reader = [&](void* buf, int len) {
    if (pos + static_cast<size_t>(len) > frame.size()) return -1;
    std::memcpy(buf, frame.data() + pos, static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
    return len;
  };
  std::string text;
  // len goes in as the room for the text and comes out as its size, here 14 bytes. The refused
  // call has used up the frame, so pos is rewound before the next one.
  size_t len = 10;  // smaller than the text: refused
  EXPECT_EQ(HQReadReplyFrom(reader, text, len), KT_ERROR_UNKNOWN_ERROR);
  pos = 0;
  len = kFrameMaxText;
  ASSERT_EQ(HQReadReplyFrom(reader, text, len), 0);
  EXPECT_EQ(text, "1000\nQuota: 5\n");
  EXPECT_EQ(len, text.size());
}

}  // namespace
