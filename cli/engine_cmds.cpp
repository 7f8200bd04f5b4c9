// The run command: the transfer engine in the foreground, one progress line per running job,
// ended by Ctrl-C or SIGTERM through ClientNotifyShutdown.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "engine/engine_ops.h"
#include "engine/job_snapshot.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "runner/engine_thread.h"
#include "store/accounts.h"
#include "store/store_lock.h"

namespace cli {

namespace {

constexpr const char* kRunUsage =
    "usage: cargolane-cli run [--launch] [--check-every SECONDS] [--quiet]\n"
    "\n"
    "Runs the transfer engine until Ctrl-C or SIGTERM: it registers queued messages, uploads and\n"
    "downloads packages, asks the service for new messages every 1800 seconds and watches the\n"
    "folder maps. --launch makes every account's first check due at once (else after a random\n"
    "delay); --check-every (3 or more) asks for a check of every account that often, as Send &\n"
    "Receive does.\n"
    "Prints a line \"EMAIL JOB upload|download STATUS DONE/SIZE\" whenever a running job's status\n"
    "or progress changes (DONE is \"-\" before the transfer starts; --quiet: none).\n"
    "One engine runs per mail store: while another holds it (the lock file engine.lock in the mail\n"
    "root), run names that process and exits with 2.\n";

struct Seen {
  int32_t status = 0;
  int32_t offset = -2;
};

// One line per job whose status or offset changed since the last call, from the engine's job
// snapshot.
void PrintProgress(std::map<std::string, Seen>* seen) {
  std::vector<JobSnapshot> jobs;
  SnapshotJobs(&jobs);
  for (const JobSnapshot& job : jobs) {
    const std::string key = job.email + "/" + job.jobId;
    Seen& s = (*seen)[key];
    if (s.status == job.status && s.offset == job.fileOffset) continue;
    s.status = job.status;
    s.offset = job.fileOffset;
    const std::string done = job.fileOffset < 0 ? "-" : std::to_string(job.fileOffset);
    std::printf("%s %s %s %s %s/%d\n", job.email.c_str(), job.jobId.c_str(), job.outgoing ? "upload" : "download",
                KtCodeName(job.status), done.c_str(), job.fileSize);
    std::fflush(stdout);
  }
}

}  // namespace

int CmdRun(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {{"launch", false}, {"check-every", true}, {"quiet", false}}, &p, &error)) {
    return Fail(2, error);
  }
  if (p.help) return Usage(kRunUsage);
  if (!p.positional.empty()) return Fail(2, "unexpected argument " + p.positional[0]);
  int checkEvery = 0;
  if (p.Has("check-every")) {
    const std::string v = p.Get("check-every");
    if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) {
      return Fail(2, "--check-every needs a number of seconds");
    }
    checkEvery = std::atoi(v.c_str());
    // CheckNow makes a check due one second on and a pass runs it only after that second, so
    // asking again within three seconds would only put the check off.
    if (checkEvery < 3) return Fail(2, "--check-every needs at least 3 seconds");
  }
  const bool quiet = p.Has("quiet");
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  // One engine per mail store: the lock stays held until the process ends.
  StoreLockHolder holder;
  const int locked = gStoreLock.Acquire(KTRootDir, "cargolane-cli", &holder);
  if (locked == KT_ERROR_STORE_LOCKED) {
    return Fail(2, "the mail store " + KTRootDir + " is in use by " + StoreLockHolderText(holder));
  }
  if (locked != 0) return Fail(1, "can't lock the mail store " + KTRootDir);
  {
    AccountListPtr list = LoadAccountList();
    if (!list) return 1;
    LoadUsers(list.get());
    FreeAccountList(list);
  }
  if (gUserCount.load() == 0) return Fail(1, "Please register your account first.");
  if (p.Has("launch")) gLaunchFlag = 1;

  // Every thread inherits the mask; the signals are taken only by sigtimedwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::thread engine(EngineThread);
  engine.detach();
  if (!quiet) {
    std::printf("engine running for %d account(s) on %s\n", gUserCount.load(), KTRootDir.c_str());
    std::fflush(stdout);
  }

  std::map<std::string, Seen> seen;
  int sinceCheck = 0;
  bool stopping = false;
  int waited = 0;
  for (;;) {
    timespec timeout{1, 0};
    int sig = sigtimedwait(&set, nullptr, &timeout);
    if (sig > 0) {
      if (stopping) {
        Log(30, "second signal [%d], ending at once\n", sig);
        LogClose();
        std::_Exit(1);
      }
      stopping = true;
      Log(30, "in ExitInstance\n");
      ClientNotifyShutdown();
      continue;
    }
    if (stopping) {
      // The engine thread ends the process once it has seen the flag.
      if (++waited > 60) {
        Log(40, "engine did not shut down\n");
        LogClose();
        std::_Exit(1);
      }
      continue;
    }
    if (!quiet) PrintProgress(&seen);
    if (checkEvery > 0 && ++sinceCheck >= checkEvery) {
      sinceCheck = 0;
      CheckNow();
    }
  }
}

}  // namespace cli
