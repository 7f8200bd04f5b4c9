// "cmake --install" of this build into a fresh prefix puts every file in place: both programs
// (which then run), their man pages, the service's systemd unit (which passes systemd-analyze
// verify), its sysusers entry, bash completion, and the desktop client's files when it is built.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/sandbox.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;

struct Ran {
  int code = -1;
  std::string out;
};

Ran Shell(const std::string& cmd) {
  Ran r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool Executable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    box_ = new testing_support::Sandbox();
    installed_ = Shell("cmake --install '" + std::string(CARGOLANE_BINARY_DIR) + "' --prefix '" + box_->Path("p") + "'");
  }
  static void TearDownTestSuite() {
    delete box_;
    box_ = nullptr;
  }
  static std::string P(const std::string& rel) { return box_->Path("p/" + rel); }
  static testing_support::Sandbox* box_;
  static Ran installed_;
};
testing_support::Sandbox* InstallTest::box_ = nullptr;
Ran InstallTest::installed_;

TEST_F(InstallTest, EveryFileIsInPlace) {
  ASSERT_EQ(0, installed_.code) << installed_.out;
  struct Case {
    const char* name;
    std::string path;
    bool executable;
    const char* holds;  // a piece of the file's text
  } cases[] = {
      {"client program", "bin/cargolane-cli", true, nullptr},
      {"service program", "bin/cargolane-server", true, nullptr},
      {"client man page", "share/man/man1/cargolane-cli.1", false, ".TH CARGOLANE-CLI"},
      {"service man page", "share/man/man1/cargolane-server.1", false, "\\-\\-data"},
      {"systemd unit", "lib/systemd/system/cargolane-server.service", false, "AmbientCapabilities=CAP_NET_BIND_SERVICE"},
      {"service user", "lib/sysusers.d/cargolane.conf", false, "u cargolane"},
      {"client completion", "share/bash-completion/completions/cargolane-cli", false, "complete -F"},
      {"service completion", "share/bash-completion/completions/cargolane-server", false, "complete -F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Exists(P(c.path))) << c.path << "\n" << installed_.out;
    if (c.executable) {
      EXPECT_TRUE(Executable(P(c.path)));
    }
    if (c.holds) {
      EXPECT_NE(std::string::npos, ReadFile(P(c.path)).find(c.holds));
    }
  }
  // The unit starts the program of this prefix, as its own user, with the data under /var/lib.
  std::string unit = ReadFile(P("lib/systemd/system/cargolane-server.service"));
  EXPECT_NE(std::string::npos, unit.find("ExecStart=" + P("bin/cargolane-server") + " --data /var/lib/cargolane"));
  EXPECT_NE(std::string::npos, unit.find("User=cargolane"));
  EXPECT_NE(std::string::npos, unit.find("StateDirectory=cargolane"));
  // The installed programs run and say their version.
  for (const char* program : {"bin/cargolane-cli", "bin/cargolane-server"}) {
    SCOPED_TRACE(program);
    Ran v = Shell("'" + P(program) + "' --version");
    EXPECT_EQ(0, v.code) << v.out;
    EXPECT_NE(std::string::npos, v.out.find("1.80")) << v.out;
  }
  // The completion file loads in bash and completes both programs.
  Ran completion = Shell("bash -c \"source '" + P("share/bash-completion/completions/cargolane-cli") +
                         "' && complete -p cargolane-cli cargolane-server\"");
  EXPECT_EQ(0, completion.code) << completion.out;
  EXPECT_NE(std::string::npos, completion.out.find("-F _cargolane_cli cargolane-cli")) << completion.out;
  // The desktop client installs its own files when this build made it.
  if (Exists(std::string(CARGOLANE_BINARY_DIR) + "/ui/cargolane")) {
    EXPECT_TRUE(Executable(P("bin/cargolane")));
    EXPECT_TRUE(Exists(P("share/applications/cargolane.desktop")));
    EXPECT_TRUE(Exists(P("share/icons/hicolor/scalable/apps/cargolane.svg")));
  }
}

TEST_F(InstallTest, SystemdUnitVerifies) {
  ASSERT_EQ(0, installed_.code) << installed_.out;
  if (Shell("command -v systemd-analyze").code != 0) GTEST_SKIP() << "systemd-analyze is missing (scripts/setup.sh installs it)";
  // verify also looks up the unit's Documentation= man page: the one this install put in place.
  Ran v = Shell("MANPATH='" + P("share/man") + ":' systemd-analyze verify '" +
                P("lib/systemd/system/cargolane-server.service") + "'");
  EXPECT_EQ(0, v.code) << v.out;
  EXPECT_EQ(std::string::npos, v.out.find("cargolane-server.service:")) << v.out;  // no complaint about our unit
}

}  // namespace
