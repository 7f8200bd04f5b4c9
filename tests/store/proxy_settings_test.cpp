/*
 * Checks that a proxy host, port and flag survive a trip through a three-line text file, and that
 * applying them changes the engine's global settings. The fixture gives each test a fresh root
 * directory and the file path inside it. Outputs are filled with marker values before a read, so a
 * failed or partial read shows exactly which of them were stored. Applying settings is tested
 * apart from the file, and is expected not to create it.
 */
#include "store/proxy_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "model/globals.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

class ProxySettingsTest : public LoggedTest {
 protected:
  // The base SetUp has to run first, because root_ is built from the sandbox it enters. Only the
  // directory is made, so a test that writes nothing meets a missing file.
  void SetUp() override {
    LoggedTest::SetUp();
    root_ = sandbox_.Path("root");
    std::filesystem::create_directories(root_);
    file_ = root_ + "/" + kProxyFileName;
  }
  // Host, port and tunnelling live in process-wide globals, so they are put back here; otherwise
  // one test's proxy would leak into the next.
  void TearDown() override {
    SetProxyHost("0.0.0.0");
    gProxyPort = 80;
    gNeedTunneling = 0;
    LoggedTest::TearDown();
  }

  std::string root_;
  std::string file_;
};

TEST_F(ProxySettingsTest, ReadsTheThreeLines) {
  struct Case {
    const char* name;
    std::string bytes;
    int result;
    std::string host;  // "untouched" when nothing is stored
    int32_t port;      // -7 when untouched
    int32_t flag;      // -7 when untouched
  };
  // A host and a port line are enough for 0; a host alone gives -2 but is still stored, and no
  // usable host gives -3. Numbers skip leading blanks, take a sign and stop at the first other
  // character, so "  -12x" is -12 and " 7 days" is 7.
  const std::vector<Case> cases = {
      {"three LF lines", "proxy.example.com\n8080\n1\n", 0, "proxy.example.com", 8080, 1},
      {"CR LF lines", "proxy.example.com\r\n8080\r\n1\r\n", 0, "proxy.example.com", 8080, 1},
      {"the host that means none, tunnelling on", "0.0.0.0\n80\n1\n", 0, "0.0.0.0", 80, 1},
      {"no third line gives flag 0", "10.0.0.1\n3128\n", 0, "10.0.0.1", 3128, 0},
      {"last line without a line end", "h\n3128\n2", 0, "h", 3128, 2},
      {"port that is not a number", "h\nabc\n1\n", 0, "h", 0, 1},
      {"blanks, sign and trailing text", "h\n  -12x\n 7 days\n", 0, "h", -12, 7},
      {"huge number clamped", "h\n99999999999\n0\n", 0, "h", INT32_MAX, 0},
      {"only the host line", "h\n", -2, "h", -7, -7},
      {"empty file", "", -3, "untouched", -7, -7},
      {"host longer than 255 bytes", std::string(256, 'h') + "\n80\n1\n", -3, "untouched", -7, -7},
      {"host of exactly 255 bytes", std::string(255, 'h') + "\n80\n0\n", 0, std::string(255, 'h'), 80, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file_, c.bytes);
    std::string host = "untouched";
    int32_t port = -7, flag = -7;
    EXPECT_EQ(ReadProxySettings(root_, &host, &port, &flag), c.result);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(flag, c.flag);
  }
}

TEST_F(ProxySettingsTest, MissingFileStoresNothing) {
  std::string host = "untouched";
  int32_t port = -7, flag = -7;
  // A missing file has its own result, -1, distinct from the -3 of an empty one.
  EXPECT_EQ(ReadProxySettings(root_, &host, &port, &flag), -1);
  EXPECT_EQ(host, "untouched");
  EXPECT_EQ(port, -7);
  EXPECT_EQ(flag, -7);
}

TEST_F(ProxySettingsTest, WrittenValuesReadBack) {
  ASSERT_EQ(WriteProxySettings(root_, "proxy.example.com", 3128, 1), 0);
  EXPECT_EQ(ReadFile(file_), "proxy.example.com\n3128\n1\n");
  std::string host;
  int32_t port = 0, flag = 0;
  ASSERT_EQ(ReadProxySettings(root_, &host, &port, &flag), 0);
  EXPECT_EQ(host, "proxy.example.com");
  EXPECT_EQ(port, 3128);
  EXPECT_EQ(flag, 1);
  // This content is shorter than the first, so the exact comparison also shows that no tail of the
  // old file remains.
  ASSERT_EQ(WriteProxySettings(root_, "0.0.0.0", 80, 0), 0);
  EXPECT_EQ(ReadFile(file_), "0.0.0.0\n80\n0\n");
}

TEST_F(ProxySettingsTest, WriteRefusesWhatCannotBeReadBackAndKeepsTheOldFile) {
  ASSERT_EQ(WriteProxySettings(root_, "old.example.com", 8080, 1), 0);
  const std::string before = ReadFile(file_);
  // A line feed inside the host would shift the later lines: this one would read back as host
  // "evil" with port 1. The 256-byte host is one over what the reader takes.
  EXPECT_EQ(WriteProxySettings(root_, "evil\n1\n", 80, 0), -1);
  EXPECT_EQ(WriteProxySettings(root_, std::string(256, 'h'), 80, 0), -1);
  EXPECT_EQ(ReadFile(file_), before);
  EXPECT_NE(LogText().find("can't open " + file_ + " for writing\n"), std::string::npos);
  const std::string gone = sandbox_.Path("gone");
  EXPECT_EQ(WriteProxySettings(gone, "h", 80, 0), -1);
  EXPECT_FALSE(Exists(gone));
}

TEST_F(ProxySettingsTest, SetProxySetsTheEngineGlobals) {
  struct Case {
    const char* name;
    std::string host;
    int32_t port;
    int32_t flag;
    int32_t tunneling;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"on", "proxy.example.com", 8080, 1, 10, "UseProxy=1, Proxy configured as: [proxy.example.com:8080]\n"},
      {"any value above 1 is on", "0.0.0.0", 80, 3, 10, "UseProxy=3, Proxy configured as: [0.0.0.0:80]\n"},
      {"off", "h", 3128, 0, 0, "UseProxy=0, Proxy configured as: [h:3128]\n"},
      {"negative is off", "h", 1, -1, 0, "UseProxy=-1, Proxy configured as: [h:1]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 99 is neither of the expected values 10 and 0, so the check proves that SetProxy stores the
    // flag when turning off as well.
    gNeedTunneling = 99;
    EXPECT_EQ(SetProxy(c.host, c.port, c.flag), 0);
    EXPECT_EQ(GetProxyHost(), c.host);
    EXPECT_EQ(gProxyPort.load(), c.port);
    EXPECT_EQ(gNeedTunneling.load(), c.tunneling);
    EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
  }
  EXPECT_FALSE(Exists(file_));
  // An overlong host is cut to the cap, not refused.
  SetProxy(std::string(300, 'x'), 1, 1);
  EXPECT_EQ(GetProxyHost().size(), kProxyHostCap);
}

}  // namespace
