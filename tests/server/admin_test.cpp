// cargolane-server admin beside a running service, on SQLite and on PostgreSQL (a cluster of the
// test program's own, named by the data directory's settings file): accounts listed, disabled and
// enabled (the service refuses and accepts the password at once), removed with its jobs, the
// routers the database names; on SQLite an online backup that is itself a data directory the tool
// can read.
#include "server/process/admin.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "control_peer.h"
#include "model/codes.h"
#include "server/storage/open_storage.h"
#include "support/pg_cluster.h"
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

// The parameter names the back end; on PostgreSQL the settings file carries the database's URL,
// as a deployment keeps it, so the service and the admin command find the same store.
class AdminTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(box_.Path("data"));
    if (GetParam() == "postgresql") {
      if (testing_support::PostgresOptedOut()) GTEST_SKIP() << "CARGOLANE_SKIP_POSTGRES=1";
      std::string why;
      testing_support::PgCluster* c = testing_support::PgCluster::Shared(why);
      ASSERT_NE(c, nullptr) << why;
      database_ = c->NewDatabase();
      testing_support::WriteFile(box_.Path("data/cargolane-server.conf"), "database = " + database_ + "\n");
    }
    ASSERT_TRUE(server_.Start({"--scrypt-n", "1024", "--password-cache-seconds", "600"})) << server_.Output();
    anchor_ = box_.Path("data/ca.pem");
  }
  // The service's store, opened beside it as a second node (or the admin tool) would.
  std::unique_ptr<Storage> OpenStore() {
    std::unique_ptr<Storage> s = MakeStorage(database_);
    std::string err;
    if (OpenStorage(*s, database_, box_.Path("data"), 2, err) != kStoreOk) return nullptr;
    return s;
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
  std::string database_;  // empty: SQLite in the data directory
};

TEST_P(AdminTest, DisableEnableAndRemoveReachTheRunningService) {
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

TEST_P(AdminTest, RoutersAreTheOnesTheDatabaseNames) {
  // A router of another node, named in the same database, holding part of a package.
  std::unique_ptr<Storage> store = OpenStore();
  ASSERT_NE(store, nullptr);
  int east = -1;
  ASSERT_EQ(kStoreOk, store->RegisterRouter("east", "store1.example.net", 8001, time(nullptr), east));
  JobRecord j;
  j.jobId = "10000000000000000001";
  j.senderUid = 1;
  j.senderAcct = "ann@example.com/PC";
  j.fileSize = 5000;
  j.routerIndex = east;
  j.beginTime = time(nullptr);
  j.expireTime = j.beginTime + 3600;
  ASSERT_EQ(kStoreOk, store->CreateJob(j, {}));
  ASSERT_EQ(kStoreOk, store->SetHeldBytes(j.jobId, 1234));
  store.reset();

  AdminRun r = Admin(box_.Path("data"), "routers");
  ASSERT_EQ(0, r.code) << r.out;
  const std::string port = std::to_string(server_.Port("router", 0));
  // This directory's router "0": where it listens (the bound port) and its package folder.
  EXPECT_NE(std::string::npos, r.out.find("127.0.0.1:" + port + " ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(box_.Path("data") + "/packages/0")) << r.out;
  // The other node's: what clients are told, what it holds, no folder here.
  const size_t line = r.out.find(" east ");
  ASSERT_NE(std::string::npos, line) << r.out;
  const std::string eastLine = r.out.substr(line, r.out.find('\n', line) - line);
  EXPECT_NE(std::string::npos, eastLine.find("store1.example.net:8001")) << eastLine;
  EXPECT_NE(std::string::npos, eastLine.find(" 1234 ")) << eastLine;
  EXPECT_NE(std::string::npos, eastLine.find("(not configured here)")) << eastLine;
}

TEST_P(AdminTest, UsageAndFailuresHaveTheirExitCodes) {
  const std::string dir = box_.Path("data");
  const bool postgres = GetParam() == "postgresql";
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
      {"backup into an existing directory", "backup '" + dir + "'", 1, postgres ? "pg_dump" : "cannot create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdminRun r = Admin(dir, c.args);
    EXPECT_EQ(c.code, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.says)) << r.out;
  }
  if (postgres) {  // the database is pg_dump's to copy; nothing is made
    AdminRun r = Admin(dir, "backup '" + box_.Path("copy") + "'");
    EXPECT_EQ(1, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("pg_dump")) << r.out;
    EXPECT_FALSE(testing_support::Exists(box_.Path("copy")));
  }
  AdminRun none = Admin(box_.Path("empty"), "accounts");
  EXPECT_EQ(1, none.code);
  EXPECT_NE(std::string::npos, none.out.find("no database")) << none.out;
  EXPECT_FALSE(testing_support::Exists(box_.Path("empty")));  // a read-only command creates nothing
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, AdminTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// The online backup copies a SQLite data directory.
using AdminBackupTest = AdminTest;

TEST_P(AdminBackupTest, OnlineBackupIsAReadableDataDirectory) {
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

// A backup that fails takes away what it made: no empty or half-filled copy stands there to be
// taken for a backup later.
TEST_P(AdminBackupTest, FailedBackupLeavesNoFolderBehind) {
  const std::string broken = box_.Path("broken");
  std::filesystem::create_directories(broken + "/packages/0");
  testing_support::WriteFile(broken + "/cargolane.db", std::string(4096, 'x'));
  testing_support::WriteFile(broken + "/packages/0/held-package", "0123456789");
  const std::string copy = box_.Path("broken-copy");
  AdminRun r = Admin(broken, "backup '" + copy + "'");
  EXPECT_EQ(1, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("backup of the database failed")) << r.out;
  EXPECT_FALSE(testing_support::Exists(copy));
  EXPECT_EQ("0123456789", testing_support::ReadFile(broken + "/packages/0/held-package"));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AdminBackupTest, ::testing::Values("sqlite"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
