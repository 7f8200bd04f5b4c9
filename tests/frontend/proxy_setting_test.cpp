#include "frontend/proxy_setting.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "model/globals.h"
#include "store/proxy_settings.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

class ProxySettingTest : public testing_support::LoggedTest {
 protected:
  void TearDown() override {
    SetProxy("", 0, 0);
    LoggedTest::TearDown();
  }
  std::string Root() { return sandbox_.path(); }
};

TEST_F(ProxySettingTest, FieldsFromTheFile) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    const char* host;
    const char* port;
    int use;
  } cases[] = {
      {"three lines", "proxy.example.net\n3128\n1\n", "proxy.example.net", "3128", 1},
      {"CR before the host's LF", "10.0.0.1\r\n8080\n0\n", "10.0.0.1", "8080", 0},
      {"no flag line", "proxy.example.net\n80\n", "proxy.example.net", "80", 0},
      {"no port line: nothing", "proxy.example.net\n", "", "", 0},
      {"no file: nothing", "", "", "", 0},
      {"host too long: nothing", std::string(256, 'h') + "\n80\n1\n", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((Root() + "/" + kProxyFileName).c_str());
    if (!c.file.empty()) WriteFile(Root() + "/" + kProxyFileName, c.file);
    const ProxyFields f = LoadProxyFields(Root());
    EXPECT_EQ(f.host, c.host);
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.use, c.use);
  }
}

TEST_F(ProxySettingTest, ApplyWritesTheFileAndSetsTheEngine) {
  ProxyFields f;
  f.host = "proxy.example.net";
  f.port = " 3128x";  // read like atoi
  f.use = 1;
  ASSERT_EQ(ApplyProxyFields(Root(), f), 0);
  EXPECT_EQ(ReadFile(Root() + "/" + kProxyFileName), "proxy.example.net\n3128\n1\n");
  EXPECT_EQ(GetProxyHost(), "proxy.example.net");
  EXPECT_EQ(gProxyPort.load(), 3128);
  EXPECT_EQ(gNeedTunneling.load(), 10);

  // A host the file cannot hold: the engine is still told, the old file stays.
  f.host = "bad\nhost";
  f.port = "80";
  f.use = 0;
  EXPECT_EQ(ApplyProxyFields(Root(), f), -1);
  EXPECT_EQ(ReadFile(Root() + "/" + kProxyFileName), "proxy.example.net\n3128\n1\n");
  EXPECT_EQ(gNeedTunneling.load(), 0);
  EXPECT_EQ(gProxyPort.load(), 80);

  // What was applied reads back as the dialog showed it.
  f.host = "10.1.2.3";
  f.port = "8080";
  f.use = 0;
  ASSERT_EQ(ApplyProxyFields(Root(), f), 0);
  const ProxyFields back = LoadProxyFields(Root());
  EXPECT_EQ(back.host, "10.1.2.3");
  EXPECT_EQ(back.port, "8080");
  EXPECT_EQ(back.use, 0);
}

}  // namespace
