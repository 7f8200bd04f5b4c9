// A PostgreSQL cluster of the test program's own: made with initdb in a scratch folder under
// /tmp and started with pg_ctl on a unix socket in that folder (no TCP port), once per process,
// stopped and removed when the process ends. PostgreSQL refuses to run as root, so under root the
// cluster runs as the system user "cargolane-test" (created when missing).
//
// The binaries come from CARGOLANE_PG_BIN, else the newest /usr/lib/postgresql/*/bin. When they
// are missing the PostgreSQL cases fail; CARGOLANE_SKIP_POSTGRES=1 skips them instead.
//
// Header only: the programs that include it link libpq through cargolane_server_core.
// Threads: one thread calls Shared() and NewDatabase() at a time.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace testing_support {

inline bool PostgresOptedOut() {
  const char* v = std::getenv("CARGOLANE_SKIP_POSTGRES");
  return v != nullptr && std::string(v) == "1";
}

class PgCluster {
 public:
  // The process's cluster, started on first use; null with why set when it cannot start.
  static PgCluster* Shared(std::string& why) {
    static std::string failure;
    static std::unique_ptr<PgCluster> cluster = [] {
      auto c = std::unique_ptr<PgCluster>(new PgCluster());
      if (!c->Start(failure)) c.reset();
      return c;
    }();
    why = failure;
    return cluster.get();
  }

  ~PgCluster() {
    Run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A cluster of the caller's own (to stop and start without disturbing the shared one); null with
  // why set when it cannot start.
  static std::unique_ptr<PgCluster> Own(std::string& why) {
    auto c = std::unique_ptr<PgCluster>(new PgCluster());
    if (!c->Start(why)) c.reset();
    return c;
  }
  // Stops the cluster at once (as a crash would). True when it stopped.
  bool Stop() { return Run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}); }

  // A fresh, empty database; returns its URL ("postgresql:///NAME?host=DIR&user=postgres").
  std::string NewDatabase() {
    std::string name = "t" + std::to_string(++count_);
    PGconn* c = PQconnectdb(Url("postgres").c_str());
    if (PQstatus(c) == CONNECTION_OK) PQclear(PQexec(c, ("CREATE DATABASE " + name).c_str()));
    PQfinish(c);
    return Url(name);
  }
  // Stops the cluster at once (as a crash would) and starts it again. True when it is back.
  bool Restart() {
    return Run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}) &&
           Run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-o", opts_, "-l", dir_ + "/server.log", "-w", "-t", "60",
                "start"});
  }
  std::string Url(const std::string& db) const { return "postgresql:///" + db + "?host=" + dir_ + "&user=postgres"; }
  const std::string& dir() const { return dir_; }

 private:
  PgCluster() = default;

  static std::string FindBin() {
    const char* env = std::getenv("CARGOLANE_PG_BIN");
    if (env != nullptr && *env) return env;
    std::string best;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      std::string b = e.path().string() + "/bin";
      if (access((b + "/initdb").c_str(), X_OK) == 0 && b > best) best = b;
    }
    return best;
  }

  // Finds the user "cargolane-test", or makes it. Test programs start at once, each with its
  // own cluster: one at a time looks and makes, so that none sees the user half made.
  bool TestUser(std::string& why) {
    int lock = open("/tmp/cargolane-test-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
      if (lock >= 0) close(lock);
      why = "cannot lock /tmp/cargolane-test-user.lock";
      return false;
    }
    if (getpwnam("cargolane-test") == nullptr &&
        std::system("useradd --system --no-create-home --shell /usr/sbin/nologin cargolane-test >/dev/null 2>&1") !=
            0) {
      close(lock);
      why = "cannot create the system user cargolane-test to run PostgreSQL as";
      return false;
    }
    const passwd* pw = getpwnam("cargolane-test");
    close(lock);
    if (pw == nullptr) {
      why = "the system user cargolane-test is missing after useradd";
      return false;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    return true;
  }

  // The end of what a tool wrote into the folder, for a failure message.
  std::string LogTail(const std::string& name) const {
    const std::string text = ReadFile(dir_ + "/" + name);
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

  // Runs argv as the cluster's user; true when it exits with 0.
  bool Run(const std::vector<std::string>& args) const {
    pid_t pid = fork();
    if (pid == 0) {
      if (uid_ != getuid()) {
        if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(126);
      }
      // The tool's output goes to tool.log; no stdio call, so nothing the parent buffered is
      // written twice.
      int log = open((dir_ + "/tool.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  bool Start(std::string& why) {
    bin_ = FindBin();
    if (bin_.empty() || access((bin_ + "/initdb").c_str(), X_OK) != 0) {
      why = "PostgreSQL's initdb was not found (install postgresql, or set CARGOLANE_SKIP_POSTGRES=1 to skip "
            "the PostgreSQL cases)";
      return false;
    }
    uid_ = getuid();
    gid_ = getgid();
    if (uid_ == 0 && !TestUser(why)) return false;
    std::string pattern = "/tmp/cargolane-pg-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      why = "cannot make a scratch folder";
      return false;
    }
    dir_ = pattern;
    if (chown(dir_.c_str(), uid_, gid_) != 0 || chmod(dir_.c_str(), 0755) != 0) {
      why = "cannot hand the scratch folder to the cluster's user";
      return false;
    }
    if (!Run({bin_ + "/initdb", "-D", dir_ + "/data", "-A", "trust", "-U", "postgres", "-E", "UTF8", "--no-sync"})) {
      why = "initdb failed: " + LogTail("tool.log");  // the folder goes with the failed cluster
      return false;
    }
    opts_ = "-k " + dir_ +
                       " -c listen_addresses= -c fsync=off -c full_page_writes=off "
                       "-c max_connections=300 -c shared_buffers=32MB";
    if (!Run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-o", opts_, "-l", dir_ + "/server.log", "-w", "-t", "60",
              "start"})) {
      why = "pg_ctl start failed: " + LogTail("tool.log") + LogTail("server.log");
      return false;
    }
    return true;
  }

  std::string bin_;
  std::string dir_;
  std::string opts_;  // the server's options
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int count_ = 0;
};

}  // namespace testing_support
