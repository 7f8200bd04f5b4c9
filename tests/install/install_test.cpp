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
      {"client man page", "share/man/man1/cargolane-cli.1", false, ".SH ENVIRONMENT"},
      {"service man page", "share/man/man8/cargolane-server.8", false, ".SH \"EXIT STATUS\""},
      {"service settings", "etc/cargolane/cargolane-server.conf", false, "#public-host = "},
      {"service tmpfiles entry", "lib/tmpfiles.d/cargolane.conf", false, "d /var/lib/cargolane 0700 cargolane cargolane"},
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
  EXPECT_NE(std::string::npos, unit.find("ExecStart=" + P("bin/cargolane-server") + " --data /var/lib/cargolane --config " +
                                         P("etc/cargolane/cargolane-server.conf") + "\n"))
      << unit;
  EXPECT_NE(std::string::npos, unit.find("\nType=notify\n")) << unit;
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
    EXPECT_TRUE(Exists(P("share/man/man1/cargolane.1")));
    const std::string metainfo = P("share/metainfo/net.cargolane.Cargolane.metainfo.xml");
    ASSERT_TRUE(Exists(metainfo));
    if (Shell("command -v appstreamcli").code == 0) {
      Ran v = Shell("appstreamcli validate --no-net '" + metainfo + "'");
      EXPECT_EQ(0, v.code) << v.out;
    }
  }
}

// Every man page has the sections an operator looks for; the service's documents its operator's
// commands.
TEST_F(InstallTest, ManPagesHoldFilesExitStatusEnvironmentExamples) {
  ASSERT_EQ(0, installed_.code) << installed_.out;
  for (const char* page : {"share/man/man1/cargolane-cli.1", "share/man/man8/cargolane-server.8"}) {
    SCOPED_TRACE(page);
    const std::string text = ReadFile(P(page));
    for (const char* section : {".SH FILES", ".SH \"EXIT STATUS\"", ".SH ENVIRONMENT", ".SH EXAMPLES"}) {
      EXPECT_NE(std::string::npos, text.find(section)) << section;
    }
  }
  const std::string server = ReadFile(P("share/man/man8/cargolane-server.8"));
  EXPECT_NE(std::string::npos, server.find(".TH CARGOLANE-SERVER \"8\""));
  EXPECT_NE(std::string::npos, server.find("cargolane\\-server admin"));
  EXPECT_NE(std::string::npos, server.find("cargolane\\-server migrate"));
  if (Shell("command -v man").code == 0) {
    // man itself reads the page without a complaint.
    Ran r = Shell("MANWIDTH=80 man --warnings -l '" + P("share/man/man8/cargolane-server.8") + "' >/dev/null");
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("warning")) << r.out;
  }
}

// The completion offers what the commands take: the folders list accepts (not Temp), extract's
// (not Drafts), and the service's admin and migrate.
TEST_F(InstallTest, CompletionOffersWhatTheCommandsTake) {
  ASSERT_EQ(0, installed_.code) << installed_.out;
  const std::string script =
      "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; cur=${COMP_WORDS[COMP_CWORD]};"
      " prev=${COMP_WORDS[COMP_CWORD-1]}; }; _filedir() { :; };"
      " source '" + P("share/bash-completion/completions/cargolane-cli") + "';"
      " line() { COMP_WORDS=($2 ''); COMP_CWORD=$3; COMPREPLY=(); \"$1\"; echo \"${COMPREPLY[*]}\"; };";
  struct Case {
    const char* name;
    std::string call;
    std::string offered;
  } cases[] = {
      {"list", "line _cargolane_cli 'cargolane-cli list' 2", "Inbox Outgoing Incoming Sent Drafts\n"},
      {"extract", "line _cargolane_cli 'cargolane-cli extract' 2", "Inbox Outgoing Incoming Sent\n"},
      {"commands", "line _cargolane_cli 'cargolane-cli' 1", ""},
      {"service", "line _cargolane_server 'cargolane-server' 1", "admin migrate\n"},
      {"migrate", "line _cargolane_server 'cargolane-server migrate' 2", "--from --to --help\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = box_->Path(std::string("complete-") + c.name + ".sh");
    testing_support::WriteFile(file, script + c.call + "\n");
    Ran r = Shell("bash '" + file + "'");
    ASSERT_EQ(0, r.code) << r.out;
    if (!c.offered.empty()) {
      EXPECT_EQ(c.offered, r.out);
    } else {
      EXPECT_NE(std::string::npos, r.out.find("quota")) << r.out;
    }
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
  // The hardening leaves an exposure of at most 2.0.
  Ran sec = Shell("systemd-analyze security --offline=yes '" + P("lib/systemd/system/cargolane-server.service") +
                  "' 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \\([0-9.]*\\).*/\\1/p'");
  ASSERT_EQ(0, sec.code) << sec.out;
  ASSERT_FALSE(sec.out.empty());
  EXPECT_LE(std::stod(sec.out), 2.0) << sec.out;
}

}  // namespace
