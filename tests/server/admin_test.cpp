// cargolane-server admin beside a running service: accounts listed, disabled and enabled (the
// service refuses and accepts the password at once), removed with its jobs, and an online
// backup that is itself a data directory the tool can read.
#include "server/admin.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "control_peer.h"
#include "model/codes.h"
#include "support/sandbox.h"
#include "support/server_process.h"

namespace {

const std::string kBinary = std::string(CARGOLANE_BINARY_DIR) + "/server/cargolane-server";

struct AdminRun {
  int code = -1;
  std::string out;
};

// Runs "cargolane-server admin --data dir args" and returns its exit code and standard output.
AdminRun Admin(const std::string& dir, const std::string& args) {
  AdminRun r;
  std::string cmd = kBinary + " admin --data '" + dir + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(box_.Path("data"));
    ASSERT_TRUE(server_.Start({"--scrypt-n", "1024", "--password-cache-seconds", "600"})) << server_.Output();
    anchor_ = box_.Path("data/ca.pem");
  }
  control_peer::Reply Register(const std::string& email, const std::string& pw) {
    return control_peer::Exchange(server_.Port("control"), anchor_, "Register", {{"Password", pw}, {"EMAIL", email}});
  }
  control_peer::Reply Send(const std::string& uid, const std::string& pw, const std::string& to) {
    return control_peer::Exchange(server_.Port("control"), anchor_, "SendFile",
                                  {{"UID", uid},
                                   {"Password", pw},
                                   {"MachineID", "M"},
                                   {"FileSize", "10"},
                                   {"Checksum", "1"},
                                   {"EncryptAlg", "1"},
                                   {"nReceivers", "1"},
                                   {"ReceiverAcct", to + "/PC"}});
  }
  testing_support::Sandbox box_;
  testing_support::ServerProcess server_{kBinary, box_.Path("data")};
  std::string anchor_;
};

TEST_F(AdminTest, DisableEnableAndRemoveReachTheRunningService) {
  control_peer::Reply ann = Register("ann@example.com", "pw");
  ASSERT_EQ(KT_SVR_RET_OK, ann.code);
  ASSERT_EQ(KT_SVR_RET_OK, Register("bob@example.com", "pw2").code);
  control_peer::Reply job = Send(ann.Get("UID"), "pw", "bob@example.com");
  ASSERT_EQ(KT_SVR_RET_OK, job.code);
  const std::string dir = box_.Path("data");

  AdminRun list = Admin(dir, "accounts");
  EXPECT_EQ(0, list.code) << list.out;
  EXPECT_NE(std::string::npos, list.out.find("ann@example.com")) << list.out;
  EXPECT_NE(std::string::npos, list.out.find("active")) << list.out;
  AdminRun jobs = Admin(dir, "jobs");
  EXPECT_EQ(0, jobs.code);
  EXPECT_NE(std::string::npos, jobs.out.find(job.Get("JobId"))) << jobs.out;
  EXPECT_NE(std::string::npos, jobs.out.find("bob@example.com (waiting)")) << jobs.out;

  // The password verified a moment ago (and cached) stops working at once.
  ASSERT_EQ(0, Admin(dir, "disable ann@example.com").code);
  EXPECT_NE(std::string::npos, Admin(dir, "accounts").out.find("disabled"));
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR, Register("ann@example.com", "pw").code);
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR, Send(ann.Get("UID"), "pw", "bob@example.com").code);
  ASSERT_EQ(0, Admin(dir, "enable ann@example.com").code);
  EXPECT_EQ(KT_SVR_RET_ACCOUNT_EXISTS, Register("ann@example.com", "pw").code);

  // Remove wants its confirmation, then cancels Ann's job and frees her address.
  EXPECT_EQ(2, Admin(dir, "remove ann@example.com").code);
  AdminRun removed = Admin(dir, "remove ann@example.com --yes");
  EXPECT_EQ(0, removed.code) << removed.out;
  EXPECT_NE(std::string::npos, removed.out.find("1 sent jobs cancelled")) << removed.out;
  EXPECT_EQ(std::string::npos, Admin(dir, "jobs").out.find(job.Get("JobId")));
  EXPECT_NE(std::string::npos, Admin(dir, "jobs --all").out.find("cancelled"));
  control_peer::Reply again = Register("ann@example.com", "new");
  EXPECT_EQ(KT_SVR_RET_OK, again.code);
  EXPECT_NE(ann.Get("UID"), again.Get("UID"));
}

TEST_F(AdminTest, UsageAndFailuresHaveTheirExitCodes) {
  const std::string dir = box_.Path("data");
  struct Case {
    const char* name;
    std::string args;
    int code;
    const char* says;
  } cases[] = {
      {"no command", "", 2, "usage:"},
      {"unknown command", "frobnicate", 2, "usage:"},
      {"disable without address", "disable", 2, "usage:"},
      {"unknown account", "disable nobody@example.com", 1, "no account nobody@example.com"},
      {"backup into an existing directory", "backup '" + dir + "'", 1, "cannot create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdminRun r = Admin(dir, c.args);
    EXPECT_EQ(c.code, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.says)) << r.out;
  }
  AdminRun none = Admin(box_.Path("empty"), "accounts");
  EXPECT_EQ(1, none.code);
  EXPECT_NE(std::string::npos, none.out.find("no database")) << none.out;
  EXPECT_FALSE(testing_support::Exists(box_.Path("empty")));  // a read-only command creates nothing
}

TEST_F(AdminTest, OnlineBackupIsAReadableDataDirectory) {
  control_peer::Reply ann = Register("ann@example.com", "pw");
  ASSERT_EQ(KT_SVR_RET_OK, ann.code);
  ASSERT_EQ(KT_SVR_RET_OK, Send(ann.Get("UID"), "pw", "bob@example.com").code);
  testing_support::WriteFile(box_.Path("data/packages/0/held-package"), "0123456789");
  const std::string copy = box_.Path("copy");
  AdminRun r = Admin(box_.Path("data"), "backup '" + copy + "'");
  ASSERT_EQ(0, r.code) << r.out;
  EXPECT_EQ("0123456789", testing_support::ReadFile(copy + "/packages/0/held-package"));
  EXPECT_EQ(testing_support::ReadFile(box_.Path("data/ca.pem")), testing_support::ReadFile(copy + "/ca.pem"));
  AdminRun list = Admin(copy, "accounts");
  EXPECT_EQ(0, list.code) << list.out;
  EXPECT_NE(std::string::npos, list.out.find("ann@example.com")) << list.out;
  EXPECT_NE(std::string::npos, Admin(copy, "jobs").out.find("bob@example.com")) << list.out;
}

}  // namespace
