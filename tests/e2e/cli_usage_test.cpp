// cargolane-cli's exit codes and read-only commands without a service: a usage error in any
// command exits with 2 and its usage line, --version with 0, config set refuses a key it does
// not know and names the known ones, and the read-only commands create nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_env.h"

namespace {

namespace fs = std::filesystem;

// Runs each bad command line through one client and checks the exit code and the shape of the
// error text, then looks closer at one refusal and finally at two command lines that must succeed.
// No service is started, so each refusal has to come from the client itself.
TEST(CliUsageTest, UsageErrorsExitWithTwoInEveryCommand) {
  testing_support::Sandbox box;
  e2e::Client c(box.Path("c"), "ann@example.net");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no command", {}},
      {"unknown command", {"frobnicate"}},
      {"send without receivers", {"send", "--subject", "x"}},
      {"list without folder", {"list"}},
      {"list of an unknown folder", {"list", "Trash"}},
      {"show without job", {"show", "Inbox"}},
      {"extract without --to", {"extract", "Inbox", "1"}},
      {"delete of transfers unconfirmed", {"delete", "Incoming", "12345"}},
      {"run with a too short period", {"run", "--check-every", "1"}},
      {"config set of an unknown key", {"config", "set", "Service/ControlHst", "x"}},
      {"map add without direction", {"map", "add", "--accounts", "a@b.c", "--folder", "/tmp"}},
      {"proxy port out of range", {"proxy", "set", "proxy.example", "99999"}},
      {"signup without address", {"signup", "--first", "A", "--last", "B"}},
      {"passwd with an extra word", {"passwd", "extra"}},
      {"unknown option", {"accounts", "--bogus"}},
  };
  for (const Case& k : cases) {
    // Names the case in a failure, since the expectations below are shared by all rows and do not
    // stop the loop.
    SCOPED_TRACE(k.name);
    std::string out, err;
    EXPECT_EQ(c.Run(k.args, &out, &err), 2) << err;
    // The leading newline means the usage text must start a line of its own after the error
    // message; usage printed as the very first line would fail.
    EXPECT_NE(err.find("\nusage: cargolane-cli"), std::string::npos) << err;
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(err.rfind("cargolane-cli: ", 0), 0u) << err;
  }
  std::string out, err;
  // Repeats a row of the table because its output went out of scope with the loop, and here the
  // wording matters too.
  EXPECT_EQ(c.Run({"config", "set", "Service/ControlHst", "x"}, &out, &err), 2);
  EXPECT_NE(err.find("no setting \"Service/ControlHst\"; the settings are "), std::string::npos) << err;
  EXPECT_NE(err.find("\"Service/ControlHost\""), std::string::npos) << err;
  EXPECT_NE(err.find("\"MailRootDir/Mail Root Directory\""), std::string::npos) << err;
  EXPECT_EQ(c.Run({"--version"}, &out, &err), 0);
  // Compared whole, so a change of version number has to be made here as well.
  EXPECT_EQ(out, "cargolane-cli 1.80\n");
  // Options go before or after the command's name.
  EXPECT_EQ(c.Run({"accounts", "--mail-root", box.Path("nowhere")}, &out, &err), 0) << err;
}

TEST(CliUsageTest, ReadOnlyCommandsCreateNothing) {
  testing_support::Sandbox box;
  e2e::Client c(box.Path("c"), "ann@example.net");
  // Only the path is chosen here; the directory must stay absent for the checks below to mean
  // anything.
  const std::string root = box.Path("c/mail");
  fs::create_directories(box.Path("c/config"));
  std::string out, err;
  ASSERT_EQ(c.Run({"config", "set", "MailRootDir/Mail Root Directory", root}, &out, &err), 0) << err;
  // Taken after config set, the one command here meant to write, so that its own change is not
  // counted against the read-only ones.
  const std::string settings = e2e::Slurp(box.Path("c/config/cargolane.conf"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // 1 marks a well-formed command that cannot deliver, such as list without a mail store, as
    // opposed to 2 for wrong usage.
    int code;
  } cases[] = {
      {"accounts", {"accounts"}, 0},
      {"folders", {"folders"}, 0},
      {"map list", {"map", "list"}, 0},
      {"proxy get", {"proxy", "get"}, 0},
      {"config get", {"config", "get", "Service/ControlHost"}, 1},
      {"config list", {"config", "list"}, 0},
      {"list", {"list", "Inbox"}, 1},
      {"show", {"show", "Inbox", "123"}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.Run(k.args, &out, &err), k.code) << err;
    // The cases share one root, so if a command creates it, later cases fail too; the first
    // failing trace names the culprit.
    EXPECT_FALSE(fs::exists(root)) << "the mail root was created";
    EXPECT_EQ(e2e::Slurp(box.Path("c/config/cargolane.conf")), settings) << "the settings changed";
  }
  EXPECT_EQ(c.Run({"list", "Inbox"}, &out, &err), 1);
  // The path in the message also shows that the root stored by config set is the one in use.
  EXPECT_EQ(err, "cargolane-cli: no mail store at " + root + "; sign up or add an account first (or give --mail-root)\n");
}

}  // namespace
