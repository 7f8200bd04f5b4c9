/*
 * Checks how settings travel between the INI file, the program's globals and the first start.
 * ParseIni and FormatIni convert between text and IniData, StoreSetting and ReadSetting work on
 * the settings file, and ApplyServiceSettings copies values into the engine's globals.
 * StartFrontend uses these settings to choose the root directory and the machine id. The globals
 * outlive a test, so whatever a test changes has to be put back.
 */
#include "frontend/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "log/log.h"
#include "model/globals.h"
#include "support/sandbox.h"
#include "transfer/probes.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

// Points the settings directory and HOME into a sandbox, so that no test reads or writes the
// user's own settings.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSettingsDir = sandbox_.Path("config/Cargolane");
    // The value is copied into a string because setenv may invalidate the pointer getenv returned.
    savedHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", sandbox_.path().c_str(), 1);
    // Without this variable the default root falls under Documents in the sandbox's HOME, as the
    // first-start test expects.
    unsetenv("XDG_DOCUMENTS_DIR");
    LogResetForTest(0, 0);
  }
  void TearDown() override {
    gSettingsDir.clear();
    setenv("HOME", savedHome_.c_str(), 1);
    LogResetForTest(0, 0);
  }
  Sandbox sandbox_;
  std::string savedHome_;
};

// Line ends are mixed on purpose, and no carriage return may remain in a value. Quotes keep the
// outer blanks, commas and semicolons, a backslash escapes a quote or another backslash, a doubled
// at sign stands for one, and a line without an equals sign is dropped.
TEST_F(SettingsTest, ReadsTheFileAsQSettingsWritesIt) {
  WriteFile(sandbox_.Path("q.conf"),
            "[MailRootDir]\r\n"
            "Mail%20Root%20Directory=/home/ann/Documents/My Cargolane\r\n"
            "\r\n"
            "[MachineId]\n"
            "Client%20Machine%20Id={0A1B2C3D-0000-1111-2222-333344445555}\n"
            "[Service]\n"
            "; a comment\n"
            "Quoted=\"  a, b; c=d \\\"e\\\" \\\\f \"\n"
            "At=@@Variant\n"
            "broken line\n");
  IniData data = ParseIni(ReadFile(sandbox_.Path("q.conf")));
  ASSERT_NE(data.Find(kMailRootGroup, kMailRootKey), nullptr);
  EXPECT_EQ(*data.Find(kMailRootGroup, kMailRootKey), "/home/ann/Documents/My Cargolane");
  EXPECT_EQ(*data.Find(kMachineIdGroup, kMachineIdKey), "{0A1B2C3D-0000-1111-2222-333344445555}");
  EXPECT_EQ(*data.Find(kServiceGroup, "Quoted"), "  a, b; c=d \"e\" \\f ");
  EXPECT_EQ(*data.Find(kServiceGroup, "At"), "@Variant");
  EXPECT_EQ(data.Find(kServiceGroup, "broken line"), nullptr);
}

// Both the stored text and the value read back are compared, so a writer and a reader that share
// the same mistake do not pass. A comma, outer blanks, a quote or a backslash call for quotes; a
// line break is only escaped, and UTF-8 bytes stay as they are.
TEST_F(SettingsTest, WrittenValuesReadBackUnchanged) {
  struct Case {
    const char* name;
    std::string value;
    std::string written;  // the line's value part as stored
  };
  const Case cases[] = {
      {"plain path", "/home/ann/My Cargolane", "/home/ann/My Cargolane"},
      {"empty", "", ""},
      {"comma", "a,b", "\"a,b\""},
      {"blanks at the ends", " x ", "\" x \""},
      {"backslash and quote", "C:\\x\"y", "\"C:\\\\x\\\"y\""},
      {"leading at sign", "@home", "@@home"},
      {"line break", "a\nb", "a\\nb"},
      {"utf-8", "/home/Zoë/Doc", "/home/Zoë/Doc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IniData data;
    data.Set("G", "Key Name", c.value);
    std::string text = FormatIni(data);
    EXPECT_EQ(text, "[G]\nKey%20Name=" + c.written + "\n");
    IniData back = ParseIni(text);
    ASSERT_NE(back.Find("G", "Key Name"), nullptr);
    EXPECT_EQ(*back.Find("G", "Key Name"), c.value);
  }
}

TEST_F(SettingsTest, StoreKeepsOtherKeysAndMakesPrivateFiles) {
  WriteFile(sandbox_.Path("seed"), "");
  ASSERT_EQ(StoreSetting(kServiceGroup, "ControlHost", "127.0.0.1"), 0);
  ASSERT_EQ(StoreSetting(kMailRootGroup, kMailRootKey, "/m"), 0);
  // Storing a key again replaces its value in place: the group keeps its position and the key
  // appears once.
  ASSERT_EQ(StoreSetting(kServiceGroup, "ControlHost", "10.0.0.1"), 0);
  EXPECT_EQ(ReadFile(SettingsFilePath()),
            "[Service]\nControlHost=10.0.0.1\n\n[MailRootDir]\nMail%20Root%20Directory=/m\n");
  struct stat st {};
  ASSERT_EQ(stat(SettingsFilePath().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(SettingsDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadSetting(kServiceGroup, "Missing", "dflt"), "dflt");
}

TEST_F(SettingsTest, HardwareProfileIdHasTheGuidForm) {
  const std::regex form("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
  WriteFile(sandbox_.Path("machine-id"), "0123456789abcdef0123456789abcdef\n");
  // The 32 hex digits are grouped 8-4-4-4-12, put in upper case and enclosed in braces.
  EXPECT_EQ(HardwareProfileId(sandbox_.Path("machine-id")), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
  std::string a = HardwareProfileId(sandbox_.Path("missing"));
  // Without a usable file each call makes a new id, so an id has to be stored if it is to last.
  std::string b = HardwareProfileId(sandbox_.Path("missing"));
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
  WriteFile(sandbox_.Path("short-id"), "1234\n");
  EXPECT_TRUE(std::regex_match(HardwareProfileId(sandbox_.Path("short-id")), form));
}

TEST_F(SettingsTest, ServiceSettingsReachTheEngineAndBadNumbersAreRefused) {
  // The defaults are saved here and put back at the end, because ApplyServiceSettings writes to
  // globals that other tests share.
  const std::string host = gCtrlHost;
  const int port = gCtrlPort;
  IniData data = ParseIni(
      "[Service]\nControlHost=127.0.0.1\nControlPort=4443\nTrustAnchor=/x/"
      "ca.pem\nProbeSite1=example.org:8080\nProbeServiceFirst=0\n");
  std::string error;
  ASSERT_EQ(ApplyServiceSettings(data, &error), 0) << error;
  EXPECT_EQ(gCtrlHost, "127.0.0.1");
  EXPECT_EQ(gCtrlPort, 4443);
  EXPECT_EQ(gTrustAnchorFile, "/x/ca.pem");
  EXPECT_EQ(gProbeSettings.site1.host, "example.org");
  EXPECT_EQ(gProbeSettings.site1.port, 8080);
  EXPECT_FALSE(gProbeSettings.serviceFirst);
  ASSERT_EQ(ApplyServiceSettings(ParseIni("[Service]\nProbeServiceFirst=1\n"), &error), 0) << error;
  EXPECT_TRUE(gProbeSettings.serviceFirst);

  // One bad value for each rule: a port lies in 1 to 65535 and has no trailing text, a site with a
  // colon needs a port after it, and the switch takes only 0 or 1.
  for (const char* bad :
       {"ControlPort=0", "ControlPort=65536", "ControlPort=12ab", "ProbeSite2=host:", "ProbeServiceFirst=2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ApplyServiceSettings(ParseIni(std::string("[Service]\n") + bad + "\n"), &error), -1);
    EXPECT_FALSE(error.empty());
  }
  gCtrlHost = host;
  gCtrlPort = port;
  gTrustAnchorFile.clear();
  gProbeSettings = ProbeSettings{};
}

TEST_F(SettingsTest, FirstStartChoosesTheDefaultRootAndKeepsTheMachineId) {
  bool first = false;
  // An empty root argument means the stored root or, when there is none as here, the default,
  // which is then stored.
  ASSERT_EQ(StartFrontend("", &first), 0);
  EXPECT_TRUE(first);
  const std::string root = sandbox_.Path("Documents/My Cargolane");
  EXPECT_EQ(ReadSetting(kMailRootGroup, kMailRootKey), root);
  EXPECT_EQ(KTRootDir, root);
  EXPECT_TRUE(Exists(root + "/log1.dat"));
  struct stat st {};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string id = ReadSetting(kMachineIdGroup, kMachineIdKey);
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
  EXPECT_EQ(id.size(), 38u);
  EXPECT_EQ(gMachineId, id);

  // Stands in for a new process: otherwise the log state of the first start would carry over into
  // the second.
  LogResetForTest(0, 0);
  ASSERT_EQ(StartFrontend(sandbox_.Path("other"), &first), 0);
  EXPECT_FALSE(first);
  EXPECT_EQ(KTRootDir, sandbox_.Path("other"));
  EXPECT_EQ(ReadSetting(kMailRootGroup, kMailRootKey), root);  // an override is for one run
  EXPECT_EQ(ReadSetting(kMachineIdGroup, kMachineIdKey), id);
  LogClose();
}

}  // namespace
