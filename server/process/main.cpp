// cargolane-server: the control server, data routers, web host and echo service, in one process
// or split by --role over several. Runs until SIGINT or SIGTERM; SIGHUP re-reads the settings
// files, applies those that can change while it runs, and re-reads the certificate and key.
// "cargolane-server admin ..." runs the operator's commands (server/process/admin.h);
// "cargolane-server migrate ..." moves a SQLite service onto PostgreSQL (server/storage/migrate.h).
//
// Under systemd (Type=notify) it tells the manager READY=1 once every listener is bound and the
// ports file written, RELOADING=1 and READY=1 again around a reload, STOPPING=1 when it stops; its
// log copy goes to the journal as entries with their priority when standard error is the journal.
//
// Exit codes: 0 after a clean stop, 1 when the service cannot start (a router's public address
// that does not resolve among the reasons), 2 on a usage error or when another cargolane-server
// holds the data directory or a router name of this one.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"
#include "model/job.h"
#include "server/base/config.h"
#include "server/base/data_dir_lock.h"
#include "server/process/admin.h"
#include "server/process/server.h"
#include "server/process/systemd_glue.h"
#include "server/storage/migrate.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "admin") return RunAdminCommand(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "migrate") return RunMigrateCommand(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--version") {
      std::printf("cargolane-server %s\n", kClientVersion);
      return 0;
    }
  }
  ServerConfig cfg;
  std::string out, err;
  int rc = ParseServerArgs(argc, argv, cfg, out, err);
  if (rc == 1) {
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  if (rc != 0) {
    std::fprintf(stderr, "cargolane-server: %s\nusage: cargolane-server --data DIR [options] (see --help)\n", err.c_str());
    return 2;
  }
  // The signals are taken by sigwait below, never by a handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The data directory becomes the current one, so the log files land there.
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) {
    if (cfg.dataDir[0] != '/') cfg.dataDir = std::string(cwd) + "/" + cfg.dataDir;
    if (!cfg.configFile.empty() && cfg.configFile[0] != '/') cfg.configFile = std::string(cwd) + "/" + cfg.configFile;
  }
  // A reload reads the same command line, its directory and file named absolutely (the last of a
  // flag given twice wins).
  std::vector<std::string> reloadWords(argv, argv + argc);
  reloadWords.insert(reloadWords.end(), {"--data", cfg.dataDir});
  if (!cfg.configFile.empty()) reloadWords.insert(reloadWords.end(), {"--config", cfg.configFile});
  std::vector<const char*> reloadArgs;
  for (const std::string& w : reloadWords) reloadArgs.push_back(w.c_str());
  // Clients are handed every router's public address: one that does not resolve stops the start.
  if (std::string why; CheckRouterAddresses(cfg, why) != 0) {
    std::fprintf(stderr, "cargolane-server: %s\n", why.c_str());
    return 1;
  }
  mkdir(cfg.dataDir.c_str(), 0700);
  DataDirLock lock;
  std::string why;
  if (int locked = lock.Acquire(cfg.dataDir, why); locked != 0) {
    std::fprintf(stderr, "cargolane-server: %s\n", why.c_str());
    return locked == 1 ? 2 : 1;
  }
  if (chdir(cfg.dataDir.c_str()) == 0) LogInit();
  UseJournalWhenStderrIsIt();
  LogCopyToStderr(true);  // the journal's copy of the log

  // Every connection is a descriptor: the soft limit goes up to the hard one, and a hard limit
  // below the control server's ceiling is named in the log (the ceiling then holds only as far as
  // the descriptors go; raise LimitNOFILE= in the unit).
  if (struct rlimit fds {}; getrlimit(RLIMIT_NOFILE, &fds) == 0) {
    if (fds.rlim_cur < fds.rlim_max) {
      fds.rlim_cur = fds.rlim_max;
      setrlimit(RLIMIT_NOFILE, &fds);
    }
    const rlim_t want = static_cast<rlim_t>(cfg.maxConnections > 0 ? cfg.maxConnections : kControlConnections) + 1024;
    if ((cfg.roles & kRoleControl) != 0 && fds.rlim_max != RLIM_INFINITY && fds.rlim_max < want) {
      Log(30, "server: %llu file descriptors at most, fewer than the control server's %llu connections need\n",
          static_cast<unsigned long long>(fds.rlim_max), static_cast<unsigned long long>(want));
    }
  }

  Server server(cfg);
  std::string error;
  if (int started = server.Start(error); started != 0) {
    std::fprintf(stderr, "cargolane-server: %s\n", error.c_str());
    SystemdNotify("STATUS=cannot start: " + error);
    return started == -2 ? 2 : 1;
  }
  if (server.config().logToStderr) {
    const ServerConfig& c = server.config();
    if (server.ControlPort() != 0) {
      std::printf("control server listening on %s:%u (TLS)\n", c.control.host.c_str(), server.ControlPort());
    }
    for (size_t i = 0; i < c.routers.size() && server.RouterPort(static_cast<int>(i)) != 0; ++i) {
      std::printf("data router %s listening on %s:%u\n", RouterName(c, static_cast<int>(i)).c_str(),
                  c.routers[i].listen.host.c_str(), server.RouterPort(static_cast<int>(i)));
    }
    if (server.WebPort() != 0) std::printf("web host listening on %s:%u\n", c.web.host.c_str(), server.WebPort());
    if (server.EchoPort() != 0) {
      std::printf("echo service listening on %s:%u\n", c.echo.host.c_str(), server.EchoPort());
    }
    if (!server.TrustAnchorPath().empty()) {
      std::printf("trust anchor for clients: %s\n", server.TrustAnchorPath().c_str());
    }
    std::printf("ports written to %s/ports\n", c.dataDir.c_str());
    std::fflush(stdout);
  }
  // Every listener is bound and the ports file written: clients can come.
  SystemdNotify("READY=1\nSTATUS=serving");
  int sig = 0;
  while (sigwait(&set, &sig) == 0 && sig == SIGHUP) {
    SystemdNotify(ReloadingNotice() + "\nSTATUS=reloading the settings and the certificate");
    // The same command line again: the files it names are read anew. A settings file with an
    // error keeps every setting in use.
    ServerConfig fresh;
    std::string reloadOut, reloadWhy;
    if (ParseServerArgs(static_cast<int>(reloadArgs.size()), reloadArgs.data(), fresh, reloadOut, reloadWhy) != 0) {
      Log(40, "server: settings not reloaded: %s\n", reloadWhy.c_str());
      SystemdNotify("READY=1\nSTATUS=serving; the last reload failed: " + reloadWhy);
      continue;
    }
    // Logged either way; a failure keeps the certificate in use.
    const bool ok = server.Reload(fresh, reloadWhy) == 0;
    SystemdNotify(ok ? std::string("READY=1\nSTATUS=serving") : "READY=1\nSTATUS=serving; the certificate was not reloaded: " + reloadWhy);
  }
  SystemdNotify("STOPPING=1\nSTATUS=stopping");
  Log(30, "server: signal [%d], stopping\n", sig);
  server.Stop();
  LogClose();
  return 0;
}
