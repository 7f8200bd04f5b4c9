// Where cargolane-server's settings come from, each source over the one before: the defaults, the
// data directory's file, the file of --config (the system service's /etc/cargolane one), the
// flags; and the operator's commands reading the same files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "server/base/config.h"
#include "support/pg_cluster.h"
#include "support/sandbox.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

// Writes small settings files into a sandbox, feeds them to the server's argument parser and
// compares the resulting configuration or the error text. The two table-driven tests call
// ParseServerArgs in this process with a sandbox per row, so one row's files cannot reach the
// next. The last test runs the built binary through the shell, since it checks how the admin
// command finds a database.
const std::string kBinary = std::string(CARGOLANE_BINARY_DIR) + "/server/cargolane-server";

// Rows that set no quota expect 10 * 1024 * 1024 KB (10 GiB) and rows that set no router expect
// port 80. Those are the defaults showing through, so changing a default means changing these
// rows.
TEST(ServerSettingsTest, ConfigFileOverTheDataDirectorysFileFlagsOverBoth) {
  struct Case {
    const char* name;
    std::string dirFile;     // DIR/cargolane-server.conf; "" none
    std::string configFile;  // the --config file; "" no --config
    std::vector<std::string> flags;
    int64_t quotaKB;
    std::vector<int> routerPorts;
    std::vector<std::string> hosts;
  };
  const std::vector<Case> cases = {
      {"the data directory's file alone (an install from before)", "quota-kb = 55\nrouter = 127.0.0.1:9080\n", "", {},
       55, {9080}, {}},
      {"the --config file wins", "quota-kb = 55\npublic-host = a.example\n", "quota-kb = 66\n", {}, 66, {80},
       {"a.example"}},
      {"flags win over both", "quota-kb = 55\n", "quota-kb = 66\n", {"--quota-kb", "77"}, 77, {80}, {}},
      {"a list in the --config file replaces the directory's",
       "router = 127.0.0.1:9080\nrouter = 127.0.0.1:9081\npublic-host = a.example\n",
       "router = 127.0.0.1:9090\npublic-host = b.example\npublic-host = c.example\n", {}, 10 * 1024 * 1024, {9090},
       {"b.example", "c.example"}},
      {"a list flag replaces both files'", "router = 127.0.0.1:9080\n", "router = 127.0.0.1:9090\n",
       {"--router", "127.0.0.1:9100"}, 10 * 1024 * 1024, {9100}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Sandbox box;
    if (!c.dirFile.empty()) WriteFile(box.Path("cargolane-server.conf"), c.dirFile);
    std::vector<std::string> words = {"cargolane-server", "--data", box.path()};
    if (!c.configFile.empty()) {
      // This file shares the directory with cargolane-server.conf but has another name, so it
      // takes effect through --config alone.
      WriteFile(box.Path("etc.conf"), c.configFile);
      words.insert(words.end(), {"--config", box.Path("etc.conf")});
    }
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    std::vector<const char*> argv;
    // The pointers refer to the strings in words, so words must be complete before this loop and
    // stay unchanged until parsing is done.
    for (const std::string& w : words) argv.push_back(w.c_str());
    ServerConfig cfg;
    std::string out, err;
    ASSERT_EQ(0, ParseServerArgs(static_cast<int>(argv.size()), argv.data(), cfg, out, err)) << err;
    EXPECT_EQ(c.quotaKB, cfg.quotaKB);
    std::vector<int> ports;
    // Ports are collected in configuration order. A list merged from both files instead of
    // replaced would show up here as extra entries.
    for (const RouterConfig& r : cfg.routers) ports.push_back(r.listen.port);
    EXPECT_EQ(c.routerPorts, ports);
    EXPECT_EQ(c.hosts, cfg.publicHosts);
  }
}

TEST(ServerSettingsTest, BadConfigFilesAreRefusedWithTheirName) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: the file is missing
    std::string err;
  };
  const std::vector<Case> cases = {
      {"missing", nullptr, "cannot read the settings file "},
      {"a bad value", "# x\nquota-kb = many\n", "etc.conf line 2: bad value for quota-kb"},
      {"data is a flag only", "data = /elsewhere\n", "etc.conf line 1: unknown key data"},
      {"config is a flag only", "config = /elsewhere\n", "etc.conf line 1: unknown key config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Sandbox box;
    if (c.text != nullptr) WriteFile(box.Path("etc.conf"), c.text);
    // The path needs a named string because argv keeps a bare pointer into it.
    const std::string conf = box.Path("etc.conf");
    const char* argv[] = {"cargolane-server", "--data", box.path().c_str(), "--config", conf.c_str()};
    ServerConfig cfg;
    std::string out, err;
    EXPECT_EQ(-1, ParseServerArgs(5, argv, cfg, out, err));
    // Matching a part of the message keeps the sandbox's changing path out of the expectation.
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
}

// admin --config finds the database the system's settings file names.
TEST(ServerSettingsTest, AdminReadsTheDatabaseOfTheConfigFile) {
  if (testing_support::PostgresOptedOut()) GTEST_SKIP() << "CARGOLANE_SKIP_POSTGRES=1";
  std::string why;
  testing_support::PgCluster* pg = testing_support::PgCluster::Shared(why);
  ASSERT_NE(pg, nullptr) << why;
  testing_support::Sandbox box;
  WriteFile(box.Path("etc.conf"), "database = " + pg->NewDatabase() + "\n");
  const std::string data = box.Path("data");
  ASSERT_EQ(0, system(("mkdir -p '" + data + "'").c_str()));
  // Runs one admin command and returns its exit code, or -1 if it did not exit normally. The
  // redirection truncates "out", so the file holds the latest run's output.
  auto run = [&](const std::string& extra) {
    const std::string cmd = "'" + kBinary + "' admin --data '" + data + "' " + extra + " accounts > '" +
                            box.Path("out") + "' 2>&1";
    const int status = system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The run without --config must fail first: it shows that the data directory holds no database,
  // so the later success can come only from the settings file.
  EXPECT_EQ(1, run("")) << ReadFile(box.Path("out"));
  EXPECT_NE(ReadFile(box.Path("out")).find("no database in " + data), std::string::npos) << ReadFile(box.Path("out"));
  EXPECT_EQ(0, run("--config '" + box.Path("etc.conf") + "'")) << ReadFile(box.Path("out"));
}

}  // namespace
