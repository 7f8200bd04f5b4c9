#include "store/proxy_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <cstdlib>

#include "log/log.h"
#include "model/globals.h"
#include "store/atomic_save.h"
#include "store/protected_storage.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

class ProxySettingsTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    root_ = sandbox_.Path("root");
    std::filesystem::create_directories(root_);
    file_ = root_ + "/" + kProxyFileName;
  }
  void TearDown() override {
    SetProxyHost("0.0.0.0");
    gProxyPort = 80;
    gNeedTunneling = 0;
    SetProxyCredentials({});
    SetProxyBypass({});
    gPasswordKeyFile.clear();
    for (const char* name : kProxyVariables) unsetenv(name);
    LoggedTest::TearDown();
  }
  static constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                                    "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};
  // The environment as a test wants it: only the variables given are set.
  void Environment(const std::vector<std::pair<const char*, const char*>>& set) {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : set) setenv(name, value, 1);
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

TEST_F(ProxySettingsTest, ProxyUrlsOfTheEnvironment) {
  struct Case {
    const char* name;
    std::string url;
    int result;
    std::string host;
    int32_t port;
    std::string user;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"scheme, credentials, port, slash", "http://ann:s3cret@proxy.example.net:3128/", 0, "proxy.example.net", 3128,
       "ann", "s3cret"},
      {"no scheme", "proxy.example.net:8080", 0, "proxy.example.net", 8080, "", ""},
      {"no port: 80", "http://10.0.0.1", 0, "10.0.0.1", 80, "", ""},
      {"upper-case scheme", "HTTP://h:1", 0, "h", 1, "", ""},
      {"percent escapes in the user part", "http://dom%5Cann:p%40ss%3Aw@h:3128", 0, "h", 3128, "dom\\ann", "p@ss:w"},
      {"user without password", "http://ann@h:3128", 0, "h", 3128, "ann", ""},
      {"last @ ends the user part", "http://a@b:c@d@h:9", 0, "h", 9, "a@b", "c@d"},
      {"https proxies are not spoken", "https://h:443", -1, "", 80, "", ""},
      {"socks is not spoken", "socks5://h:1080", -1, "", 80, "", ""},
      {"IPv6 address", "http://[::1]:3128", -1, "", 80, "", ""},
      {"port out of range", "http://h:65536", -1, "", 80, "", ""},
      {"port not a number", "http://h:31a", -1, "", 80, "", ""},
      {"empty port", "http://h:", -1, "", 80, "", ""},
      {"no host", "http://ann:pw@:3128", -1, "", 80, "", ""},
      {"broken escape", "http://a%4:b@h:1", -1, "", 80, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvironmentProxy p;
    EXPECT_EQ(ParseProxyUrl(c.url, &p), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.credentials.user, c.user);
    EXPECT_EQ(p.credentials.password, c.password);
  }
}

TEST_F(ProxySettingsTest, EnvironmentProxyOnlyWhenTheSettingsNameNone) {
  gPasswordKeyFile = sandbox_.Path("config/Cargolane/passwords.key");
  struct Case {
    const char* name;
    std::string file;  // "" = no file
    std::vector<std::pair<const char*, const char*>> env;
    int result;
    std::string host;
    int32_t port;
    int32_t tunneling;
    std::string user;
    std::vector<std::string> bypass;
  };
  const std::vector<Case> cases = {
      {"no file: https_proxy", "", {{"https_proxy", "http://u:p@envproxy:3128"}, {"no_proxy", "localhost, .corp.example,10.1.2.3"}},
       2, "envproxy", 3128, 10, "u", {"localhost", ".corp.example", "10.1.2.3"}},
      {"no file: HTTPS_PROXY", "", {{"HTTPS_PROXY", "up:8080"}, {"NO_PROXY", "*"}}, 2, "up", 8080, 10, "", {"*"}},
      {"https_proxy before http_proxy", "", {{"http_proxy", "plain:1"}, {"https_proxy", "secure:2"}}, 2, "secure", 2, 10, "", {}},
      {"http_proxy alone", "", {{"http_proxy", "plain:1"}}, 2, "plain", 1, 10, "", {}},
      {"the file's none: the environment", "0.0.0.0\n80\n0\n", {{"https_proxy", "envproxy:3128"}}, 2, "envproxy", 3128, 10,
       "", {}},
      {"the file's own proxy wins", "fileproxy\n8080\n1\n", {{"https_proxy", "envproxy:3128"}}, 1, "fileproxy", 8080, 10,
       "", {}},
      {"the file says direct with its host", "fileproxy\n8080\n0\n", {{"https_proxy", "envproxy:3128"}}, 1, "fileproxy",
       8080, 0, "", {}},
      {"the file's transparent proxy wins", "0.0.0.0\n80\n1\n", {{"https_proxy", "envproxy:3128"}}, 1, "0.0.0.0", 80, 10,
       "", {}},
      {"an unusable address is left out", "", {{"https_proxy", "socks5://h:1"}}, 0, "0.0.0.0", 80, 0, "", {}},
      {"nothing anywhere", "", {}, 0, "0.0.0.0", 80, 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_);
    if (!c.file.empty()) WriteFile(file_, c.file);
    Environment(c.env);
    SetProxyHost("0.0.0.0");
    gProxyPort = 80;
    gNeedTunneling = 0;
    SetProxyBypass({"stale"});
    std::string host;
    int32_t port = 0, flag = 0;
    const int read = ReadProxySettings(root_, &host, &port, &flag);
    if (read == 0) SetProxy(host, port, flag);
    EXPECT_EQ(ApplyProxyFallbacks(root_, read, host, flag), c.result);
    EXPECT_EQ(GetProxyHost(), c.host);
    EXPECT_EQ(gProxyPort.load(), c.port);
    EXPECT_EQ(gNeedTunneling.load(), c.tunneling);
    EXPECT_EQ(GetProxyCredentials().user, c.user);
    EXPECT_EQ(GetProxyBypass(), c.result == 2 ? c.bypass : std::vector<std::string>{});
  }
  // The log names the environment's proxy, never its password.
  EXPECT_NE(LogText().find("proxy from https_proxy: [envproxy:3128] with credentials"), std::string::npos) << LogText();
  EXPECT_EQ(LogText().find(":p@"), std::string::npos);
}

TEST_F(ProxySettingsTest, CredentialsAreStoredSealedAfterTheThreeLines) {
  gPasswordKeyFile = sandbox_.Path("config/Cargolane/passwords.key");
  ASSERT_EQ(WriteProxySettings(root_, "proxy.example.com", 3128, 1), 0);
  ASSERT_EQ(WriteProxyCredentials(root_, {"ann", "correct horse"}), 0);
  const std::string text = ReadFile(file_);
  ASSERT_EQ(text.rfind("proxy.example.com\n3128\n1\nann\n", 0), 0u) << text;
  EXPECT_EQ(text.find("correct horse"), std::string::npos);
  const std::vector<std::string> lines = SplitTextLines(text);
  ASSERT_EQ(lines.size(), 5u);
  std::string opened;
  ASSERT_EQ(UnprotectPassword(lines[4], &opened), 0);
  EXPECT_EQ(opened, "correct horse");

  // The three-line reader is not disturbed; a rewrite of the three lines keeps the credentials.
  std::string host;
  int32_t port = 0, flag = 0;
  ASSERT_EQ(ReadProxySettings(root_, &host, &port, &flag), 0);
  EXPECT_EQ(host, "proxy.example.com");
  EXPECT_EQ(flag, 1);
  ASSERT_EQ(WriteProxySettings(root_, "other.example.com", 8080, 0), 0);
  ProxyCredentials read;
  ASSERT_EQ(ReadProxyCredentials(root_, &read), 0);
  EXPECT_EQ(read.user, "ann");
  EXPECT_EQ(read.password, "correct horse");
  EXPECT_EQ(ReadFile(file_).rfind("other.example.com\n8080\n0\nann\n", 0), 0u);

  // The file's credentials go with the file's proxy.
  ASSERT_EQ(WriteProxySettings(root_, "other.example.com", 8080, 1), 0);
  ASSERT_EQ(ReadProxySettings(root_, &host, &port, &flag), 0);
  EXPECT_EQ(ApplyProxyFallbacks(root_, 0, host, flag), 1);
  EXPECT_EQ(GetProxyCredentials().user, "ann");
  EXPECT_EQ(GetProxyCredentials().password, "correct horse");

  // Another key does not open the password: it is not used, and not logged.
  gPasswordKeyFile = sandbox_.Path("other/passwords.key");
  std::filesystem::create_directories(sandbox_.Path("other"));
  std::string sealed;
  ASSERT_EQ(ProtectPassword("x", &sealed), 0);  // makes the other key
  EXPECT_EQ(ReadProxyCredentials(root_, &read), -2);
  EXPECT_TRUE(read.user.empty());

  // A user name Basic authentication cannot carry is refused; an empty one removes both lines.
  EXPECT_EQ(WriteProxyCredentials(root_, {"a:b", "pw"}), -1);
  ASSERT_EQ(WriteProxyCredentials(root_, {"", ""}), 0);
  EXPECT_EQ(ReadFile(file_), "other.example.com\n8080\n1\n");
  EXPECT_EQ(LogText().find("correct horse"), std::string::npos);
}

}  // namespace
