/*
 * Checks the way of the proxy dialog's fields to the proxy file and back. ApplyProxyFields writes
 * the file under the root and sets the engine's globals, and LoadProxyFields reads the fields for
 * the dialog. Credentials follow the same path with one exception: the user name comes back to the
 * dialog but the password does not, so an empty password field has to mean "unchanged" for the
 * same user.
 */
#include "frontend/proxy_setting.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "model/globals.h"
#include "store/protected_storage.h"
#include "store/proxy_settings.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

class ProxySettingTest : public testing_support::LoggedTest {
 protected:
  void TearDown() override {
    // Proxy, credentials and key file are process-wide, so they are reset here to keep one test's
    // settings out of the next.
    SetProxy("", 0, 0);
    SetProxyCredentials({});
    gPasswordKeyFile.clear();
    LoggedTest::TearDown();
  }
  std::string Root() { return sandbox_.path(); }
};

TEST_F(ProxySettingTest, FieldsFromTheFile) {
  // Host and port are taken together or not at all: a file without a port line yields no host
  // either. A missing flag line only counts as 0.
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
    // Removes the file of the case before, so that "no file" really finds none.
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
  // The leading blank is skipped and reading stops at the "x", so 3128 is what reaches both the
  // file and the engine.
  f.port = " 3128x";  // read like atoi
  f.use = 1;
  ASSERT_EQ(ApplyProxyFields(Root(), f), 0);
  EXPECT_EQ(ReadFile(Root() + "/" + kProxyFileName), "proxy.example.net\n3128\n1\n");
  EXPECT_EQ(GetProxyHost(), "proxy.example.net");
  EXPECT_EQ(gProxyPort.load(), 3128);
  // The flag 1 of the dialog becomes 10 in this global, while the file keeps the 1. A flag of 0
  // stays 0.
  EXPECT_EQ(gNeedTunneling.load(), 10);

  // A host the file cannot hold: the engine is still told, the old file stays.
  f.host = "bad\nhost";
  f.port = "80";
  f.use = 0;
  // A line feed inside the host would push the port and the flag down one line in the file.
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

TEST_F(ProxySettingTest, CredentialsOfTheDialogAreStoredSealedAndHandedToTheEngine) {
  // The key file is placed in the sandbox before the first password is stored.
  gPasswordKeyFile = sandbox_.Path("config/passwords.key");
  ProxyFields f;
  f.host = "proxy.example.net";
  f.port = "3128";
  f.use = 1;
  f.user = "ann";
  f.password = "s3cret";
  ASSERT_EQ(ApplyProxyFields(Root(), f), 0);
  const std::string file = Root() + "/" + kProxyFileName;
  EXPECT_EQ(ReadFile(file).find("s3cret"), std::string::npos);
  EXPECT_EQ(GetProxyCredentials().user, "ann");
  EXPECT_EQ(GetProxyCredentials().password, "s3cret");
  // The dialog gets the user back, never the password.
  ProxyFields back = LoadProxyFields(Root());
  EXPECT_EQ(back.user, "ann");
  EXPECT_EQ(back.password, "");

  // The rows build on each other: each one edits what the row before has stored. The second
  // therefore replaces "s3cret" by "n3w", and the third must not carry "n3w" over from ann to bob.
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string storedUser;
    std::string storedPassword;
  } cases[] = {
      {"an empty password field keeps the stored one", "ann", "", "ann", "s3cret"},
      {"a typed password replaces it", "ann", "n3w", "ann", "n3w"},
      {"another user without a password has none", "bob", "", "bob", ""},
      {"no user removes the credentials", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading first keeps host, port and flag as they are, so that only the credentials change.
    ProxyFields edit = LoadProxyFields(Root());
    edit.user = c.user;
    edit.password = c.password;
    ASSERT_EQ(ApplyProxyFields(Root(), edit), 0);
    ProxyCredentials stored;
    ASSERT_EQ(ReadProxyCredentials(Root(), &stored), 0);
    EXPECT_EQ(stored.user, c.storedUser);
    EXPECT_EQ(stored.password, c.storedPassword);
    EXPECT_EQ(GetProxyCredentials().user, c.storedUser);
    EXPECT_EQ(GetProxyCredentials().password, c.storedPassword);
  }
  // The last row removed the credentials, and the file is back to its three plain lines.
  EXPECT_EQ(ReadFile(file), "proxy.example.net\n3128\n1\n");
  EXPECT_EQ(LogText().find("s3cret"), std::string::npos);
}

}  // namespace
