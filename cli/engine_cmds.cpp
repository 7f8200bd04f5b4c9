// The run command: the transfer engine in the foreground with its wake socket, progress lines
// for the running jobs and a final line for each job that ends, until Ctrl-C or SIGTERM (or,
// with --until-idle, until the store has nothing left to do).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "cli/progress.h"
#include "engine/engine_ops.h"
#include "engine/job_snapshot.h"
#include "engine/message_box.h"
#include "foldersync/outgoing_sync.h"
#include "frontend/send_message.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "package/inbox_unpack.h"
#include "platform/file_layer.h"
#include "runner/engine_thread.h"
#include "runner/wake_socket.h"
#include "store/accounts.h"
#include "store/folder_maps.h"
#include "store/mail_store.h"
#include "store/paths.h"
#include "store/store_lock.h"

namespace cli {

namespace {

struct RunArgs {
  bool launch = false;
  int checkEvery = 0;
  bool quiet = false;
  bool untilIdle = false;
  bool json = false;
};

// The last keep-alive result of each slot (0: none yet), written by the engine thread.
std::array<std::atomic<int>, kMaxUsers> gKeepAliveResult{};
int (*gRealKeepAlive)(User*, const std::string&, const std::string&) = nullptr;

// The engine's boxes during a run, taken on the engine's threads and told by the main loop as
// one line each. The boxes of a check that failed are its verdict, which the run tells itself
// from the check's result (one line naming the cause): they are held while the check runs and
// dropped when it fails. Other verdicts of a refused password or of the account in use elsewhere
// are left out too; a network error becomes the cause the run finds for it.
std::mutex gBoxMutex;
std::vector<std::string> gBoxTexts;
thread_local std::vector<std::string>* gHeldBoxes = nullptr;  // the running check's boxes

int QueueBox(const std::string& text, const std::string&, int flags) {
  Log(30, "run: box [%s]\n", text.c_str());
  if (gHeldBoxes != nullptr) {
    gHeldBoxes->push_back(text);
  } else {
    std::lock_guard<std::mutex> lock(gBoxMutex);
    gBoxTexts.push_back(text);
  }
  return flags == KT_MB_YESNO ? KT_IDYES : KT_IDOK;
}

int WatchedKeepAlive(User* user, const std::string& uid, const std::string& password) {
  std::vector<std::string> held;
  gHeldBoxes = &held;
  int rc = gRealKeepAlive(user, uid, password);
  gHeldBoxes = nullptr;
  if (rc == 0 || rc == KT_SVR_RET_OK) {
    std::lock_guard<std::mutex> lock(gBoxMutex);
    gBoxTexts.insert(gBoxTexts.end(), held.begin(), held.end());
  }
  const long slot = user - gUsers.data();
  if (slot >= 0 && slot < kMaxUsers) gKeepAliveResult[slot] = rc == 0 ? KT_SVR_RET_OK : RefusalCode(rc, uid);
  return rc;
}

std::vector<std::string> TakeBoxes() {
  std::lock_guard<std::mutex> lock(gBoxMutex);
  std::vector<std::string> out;
  out.swap(gBoxTexts);
  return out;
}

bool Holds(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> JobDirs(const std::string& email, const char* folder) {
  std::vector<std::string> out;
  std::string dir;
  if (MakeFolderPath(KTRootDir, email, folder, dir) != 0) return out;
  KTDir listing;
  if (listing.Open(dir) != 0) return out;
  std::string name;
  while (listing.Next(&name) == 1) {
    // Links are never messages: one planted where a message goes is renamed aside (MoveJob) and
    // stays a link, whatever it points at.
    KTStatInfo st;
    if (KTLstat(dir + "/" + name, &st) == 0 && st.isDir && !st.isLink) out.push_back(name);
  }
  return out;
}

// A queued or half-written message, not yet a job the service knows.
bool IsLocalName(const std::string& name) {
  return !name.empty() && (name[0] == 'Q' || name[0] == 'T');
}

// The subject and receivers of a job directory, from its info and letter.
void ReadMessage(const std::string& email, const char* folder, const std::string& dir, std::string* subject,
                 std::string* receivers, int32_t* status, int64_t* size = nullptr) {
  MessageSheet sheet;
  LoadMessage(&sheet, KTRootDir, email, folder, dir, folder == std::string(kFolderIncoming) ||
                                                         folder == std::string(kFolderInbox));
  *subject = sheet.job.subject.value_or("");
  // An announced message tells its subject only once its package is here.
  if (subject->empty() && !sheet.job.senderEmail.empty()) *subject = "from " + sheet.job.senderEmail;
  receivers->clear();
  for (int i = 0; i < sheet.job.nReceivers; ++i) *receivers += (i ? ", " : "") + sheet.job.receiverEmail[i];
  *status = sheet.job.status.load();
  if (size) *size = sheet.job.fileSize;
}

// Why the transfers of an account wait while its last check with the service failed (rc), in
// a few words for the progress line; "" while the check is fine.
std::string CheckWaitText(int rc) {
  switch (rc) {
    case 0:
    case KT_SVR_RET_OK:
      return "";
    case KT_SVR_RET_PASSWD_ERR:
    case kAccountDisabled:
      return "the service refuses the account";
    case KT_SVR_RET_AUTO_LOGOFF:
    case KT_SVR_RET_TASK_BUSY:
      return "the account is in use on another machine";
    case KT_SVR_RET_DB_FAILED:
      return "the service's database failed, the engine tries again";
    default:
      return "the service cannot be reached, the engine tries again";
  }
}

// What became of a job whose directory left "Outgoing" or "Incoming".
struct Outcome {
  std::string result;  // "sent", "received", "failed", "cancelled"
  std::string text;    // the final line
};

Outcome OutcomeOf(const std::string& email, bool incoming, const std::string& dir, const std::string& subject,
                  const char* folder) {
  const bool outgoing = !incoming;
  std::string path;
  MakeJobPath(KTRootDir, email, folder, dir, path);
  std::string subj, receivers;
  int32_t status = 0;
  // A mapped message is told as of "Temp" once it is in "Inbox".
  ReadMessage(email, folder == std::string(kFolderTemp) ? kFolderInbox : folder, dir, &subj, &receivers, &status);
  const std::string what = "\"" + Printable(!subj.empty() ? subj : subject) + "\" ";
  if (status == JOB_REPORTED && outgoing) return {"sent", what + "sent to " + Printable(receivers)};
  if (status == JOB_REPORTED && folder == std::string(kFolderInbox) && IsDamaged(path)) {
    return {"failed", what + "arrived damaged: its package failed its check on every download, so none of its "
                             "attachments were saved (ask the sender to send it again)"};
  }
  if (status == JOB_REPORTED && IsNotUnpacked(path)) {
    return {"failed", what + "received into " + path + ", but its attachments were not unpacked (extract --to DIR "
                             "Inbox " + dir + " tries again)"};
  }
  if (status == JOB_REPORTED && folder == std::string(kFolderTemp)) {
    // Taken by an incoming map: its attachments are in the map's folder, the message in "Inbox".
    std::string inbox;
    MakeJobPath(KTRootDir, email, kFolderInbox, dir, inbox);
    return {"received", what + "received into the mapped folder of its sender (the message is in " + inbox + ")"};
  }
  if (status == JOB_REPORTED) return {"received", what + "received into " + path + "/files"};
  if (status == JOB_EXPIRED) return {"failed", what + "failed: the job expired before the transfer ended"};
  if (status == JOB_REPORT_FAILED) {
    return {"failed", what + "failed: the service did not take the " + (outgoing ? "upload" : "receipt") +
                          " report (JOB_REPORT_FAILED)"};
  }
  return {"failed", what + "failed: " + KtCodeName(status)};
}

// One event as a JSON line. Texts from other people need not be UTF-8: bytes that are not are
// written as U+FFFD instead of failing.
std::string JsonLine(const nlohmann::json& e) {
  return e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Tracked {
  std::string email;
  bool outgoing = false;
  std::string dir;
  std::string subject;
  int64_t size = 0;
};
constexpr int kUnpackWaitPasses = 240;  // a minute of passes

class RunView {
 public:
  RunView(const RunArgs& a) : args_(a), view_(stdout, isatty(1) == 1) {}

  // Follows the store and the engine once; returns how many jobs are live or waiting.
  int Pass(uint32_t lastSync) {
    std::vector<JobSnapshot> live;
    SnapshotJobs(&live);
    std::map<std::string, const JobSnapshot*> liveByKey;
    for (const JobSnapshot& j : live) liveByKey[j.email + "/" + j.jobId] = &j;
    int pending = 0;
    std::set<std::string> present;
    for (int u = 0; u < gUserCount.load(); ++u) {
      const std::string email = gUsers[u].email;
      for (bool outgoing : {true, false}) {
        const char* folder = outgoing ? kFolderOutgoing : kFolderIncoming;
        for (const std::string& dir : JobDirs(email, folder)) {
          const std::string key = email + "/" + dir;
          present.insert(key);
          if (IsLocalName(dir)) {
            // A queued message still here after two resynchronisations that saw it (the second
            // asked for) was not accepted by the service; the engine's line says why.
            Queued fresh0;
            fresh0.sync = lastSync;
            auto [it, fresh] = queued_.try_emplace(key, fresh0);
            Queued& q = it->second;
            if (fresh) {
              std::string receivers;
              int32_t status = 0;
              ReadMessage(email, folder, dir, &q.subject, &receivers, &status, &q.size);
              q.email = email;
              q.outgoing = outgoing;
            }
            if (!fresh && lastSync != q.sync) {
              q.sync = lastSync;
              if (++q.passes == 1) SetNeedSync();
            }
            if (q.passes >= 2 && !refused_.count(key)) {
              refused_.insert(key);
              failed_ = true;
              Report({"failed", "the queued message " + dir + " was not accepted by the service (see the lines above)"},
                     email, outgoing, dir);
            }
            if (!refused_.count(key)) ++pending;
            continue;
          }
          ++pending;
          if (!tracked_.count(key)) {
            Tracked t{email, outgoing, dir, ""};
            std::string receivers;
            int32_t status = 0;
            ReadMessage(email, folder, dir, &t.subject, &receivers, &status, &t.size);
            tracked_[key] = t;
          }
        }
      }
    }
    // A message in "Temp" waits for the incoming folder sync to write its attachments into the
    // mapped folder of its sender; it then moves on to "Inbox".
    for (int u = 0; u < gUserCount.load(); ++u) {
      const std::string email = gUsers[u].email;
      for (const std::string& dir : JobDirs(email, kFolderTemp)) {
        ++pending;
        mapped_.insert(email + "/" + dir);
      }
    }
    // Files dropped into an outgoing map's folder wait there until their message is queued.
    pending += DropBoxItems();
    // Messages that arrived in "Sent" or "Inbox" since the run began have ended (a short
    // transfer may pass through "Outgoing" between two passes).
    for (int u = 0; u < gUserCount.load(); ++u) {
      const std::string email = gUsers[u].email;
      for (const char* folder : {kFolderSent, kFolderInbox}) {
        const bool outgoing = folder == std::string(kFolderSent);
        for (const std::string& dir : JobDirs(email, folder)) {
          const std::string doneKey = email + "/" + folder + "/" + dir;
          if (done_.count(doneKey)) continue;
          if (first_) {
            done_.insert(doneKey);
            continue;
          }
          const std::string key = email + "/" + dir;
          // The move into this folder takes the job's files one by one and removes its directory
          // in the transfer folder last: until then the job is on its way (bounded as the
          // unpacking below, with which it shares its count of passes).
          std::string from;
          KTStatInfo fromSt;
          if (MakeJobPath(KTRootDir, email, outgoing ? kFolderOutgoing : kFolderIncoming, dir, from) == 0 &&
              KTStat(from, &fromSt) == 0 && ++unpackWaits_[doneKey] < kUnpackWaitPasses) {
            ++pending;
            continue;
          }
          auto t = tracked_.find(key);
          // A received message is done once its worker has unpacked it (bounded: a failed
          // unpacking keeps the mark for good and is reported as such).
          std::string path;
          const bool viaMap = mapped_.count(key) != 0;
          if (!viaMap && folder == std::string(kFolderInbox) && MakeJobPath(KTRootDir, email, folder, dir, path) == 0 &&
              IsNotUnpacked(path) && ++unpackWaits_[doneKey] < kUnpackWaitPasses) {
            ++pending;
            continue;
          }
          done_.insert(doneKey);
          Outcome o = OutcomeOf(email, !outgoing, dir, t != tracked_.end() ? t->second.subject : "",
                                viaMap ? kFolderTemp : folder);
          if (o.result == "failed") failed_ = true;
          if (t != tracked_.end()) {
            if (o.result != "failed") ShowDone(key);
            tracked_.erase(t);
          }
          Report(o, email, outgoing, dir);
        }
      }
    }
    // Jobs whose directory left the transfer folders for nowhere were cancelled.
    for (auto it = tracked_.begin(); it != tracked_.end();) {
      if (present.count(it->first)) {
        ++it;
        continue;
      }
      const Tracked& t = it->second;
      // Still on its way into "Inbox" (unpacking): told above once there.
      std::string inbox;
      KTStatInfo st;
      if (!t.outgoing && MakeJobPath(KTRootDir, t.email, kFolderInbox, t.dir, inbox) == 0 && KTStat(inbox, &st) == 0) {
        ++it;
        continue;
      }
      Report({"cancelled", "\"" + Printable(t.subject) + "\" cancelled (" + t.dir + " removed)"}, t.email, t.outgoing,
             t.dir);
      it = tracked_.erase(it);
    }
    first_ = false;
    std::map<std::string, std::string> checkWaits;  // by account: why its transfers wait
    for (int u = 0; u < gUserCount.load(); ++u) checkWaits[gUsers[u].email] = CheckWaitText(gKeepAliveResult[u].load());
    std::vector<ProgressRow> rows;
    std::set<std::string> shown;
    const auto now = std::chrono::steady_clock::now();
    for (const JobSnapshot& j : live) {
      ProgressRow r;
      r.key = j.email + "/" + j.jobId;
      // The snapshot was taken before the folders were read: a job told ended meanwhile (or still
      // in its slot a moment after its end) shows no progress after its end.
      if (ended_.count(r.key)) continue;
      auto t = tracked_.find(r.key);
      r.subject = Printable(t != tracked_.end() ? t->second.subject : "");
      r.outgoing = j.outgoing;
      r.done = j.fileOffset;
      r.size = j.fileSize;
      r.rate = j.bytesPerSecond;
      if (r.done < 0) r.waits = checkWaits[j.email];
      // Until the engine's window has a rate, the rate since the row's first bytes.
      auto& first = firstBytes_.try_emplace(r.key, now, r.done).first->second;
      if (first.second < 0 && r.done >= 0) first = {now, r.done};
      const double seconds = std::chrono::duration<double>(now - first.first).count();
      if (r.rate <= 0 && seconds >= 1.0 && first.second >= 0 && r.done > first.second) {
        r.rate = static_cast<int64_t>(static_cast<double>(r.done - first.second) / seconds);
      }
      rows.push_back(r);
      shown.insert(r.key);
      last_[r.key] = r;
    }
    // Transfers not yet in a slot, and messages not yet announced, with why they wait.
    for (const auto& [key, t] : tracked_) {
      if (shown.count(key) || ended_.count(key)) continue;
      ProgressRow r;
      r.key = key;
      r.subject = Printable(t.subject);
      r.outgoing = t.outgoing;
      r.size = t.size;
      r.waits = checkWaits[t.email];
      if (r.waits.empty()) r.waits = "its turn (at most " + std::to_string(MAX_JOBS_PER_QUEUE) + " transfers at once per account)";
      rows.push_back(r);
    }
    for (const auto& [key, q] : queued_) {
      if (refused_.count(key) || ended_.count(key) || present.count(key) == 0) continue;
      ProgressRow r;
      r.key = key;
      r.subject = Printable(q.subject);
      r.outgoing = q.outgoing;
      r.size = q.size;
      r.waits = checkWaits[q.email];
      if (r.waits.empty()) r.waits = "to be announced to the service";
      rows.push_back(r);
    }
    if (!args_.quiet && !args_.json) view_.Update(rows);
    if (args_.json) {
      for (const ProgressRow& r : rows) {
        const int pct = r.done < 0 ? -1 : ProgressPercent(r);
        std::string& told = jsonShown_[r.key];
        const std::string state = std::to_string(pct) + "/" + r.waits;
        if (told == state) continue;
        told = state;
        nlohmann::json e = {{"event", "progress"}, {"job", r.key.substr(r.key.find('/') + 1)},
                            {"account", r.key.substr(0, r.key.find('/'))},
                            {"direction", r.outgoing ? "upload" : "download"},
                            {"subject", r.subject}, {"bytes", r.done}, {"size", r.size}, {"percent", pct},
                            {"rate", r.rate}, {"waits", r.waits}};
        std::printf("%s\n", JsonLine(e).c_str());
      }
      std::fflush(stdout);
    }
    return pending + static_cast<int>(live.size());
  }

  // Tells the engine's boxes taken since the last call; a network error only when no account's
  // check failed (that failure's line names the cause already).
  void TellBoxes(bool checkFailed) {
    for (const std::string& text : TakeBoxes()) {
      if (Holds(text, "account not activated or password error") || Holds(text, "being used on another machine")) {
        continue;
      }
      std::string line;
      if (Holds(text, "network error") || Holds(text, "problem sending or receiving data")) {
        if (checkFailed) continue;
        line = ServiceFailureText(KT_ERROR_SOCKET) + "; the engine tries again by itself";
      } else {
        line = text;
        for (char& c : line) c = (c == '\n' || c == '\r') ? ' ' : c;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        line = Printable(line);
      }
      if (told_.count(line)) continue;
      told_.insert(line);
      Error(line);
    }
  }
  // A check succeeded: a later outage is told again.
  void ForgetTold() { told_.clear(); }

  void Error(const std::string& text) {
    if (args_.json) {
      std::printf("%s\n", JsonLine({{"event", "error"}, {"message", text}}).c_str());
      std::fflush(stdout);
    }
    view_.Clear();
    Fail(kExitFailure, text);
  }
  // Ends the live block; with --json (and a code of 0 or 1) the "idle" event.
  void Finish(int code) {
    view_.Clear();
    if (args_.json && code >= 0) {
      std::printf("%s\n", JsonLine({{"event", "idle"}, {"exit", code}}).c_str());
      std::fflush(stdout);
    }
  }
  bool failed() const { return failed_; }

 private:
  // A finished transfer confirmed every byte: its last line shows it whole.
  void ShowDone(const std::string& key) {
    auto it = last_.find(key);
    if (it == last_.end() || args_.quiet || args_.json) return;
    ProgressRow r = it->second;
    if (r.done >= r.size) return;  // shown whole already
    r.done = r.size;
    view_.FinalRow(r);
  }
  void Report(const Outcome& o, const std::string& email, bool outgoing, const std::string& dir) {
    ended_.insert(email + "/" + dir);
    if (args_.json) {
      nlohmann::json e = {{"event", "done"}, {"account", email}, {"job", dir},
                          {"direction", outgoing ? "upload" : "download"}, {"result", o.result},
                          {"text", o.text}};
      std::printf("%s\n", JsonLine(e).c_str());
      std::fflush(stdout);
    } else if (!args_.quiet) {
      view_.Final(o.text, email + "/" + dir);
    }
    Log(30, "run: [%s] %s\n", dir.c_str(), o.result.c_str());
  }

  // The entries waiting in the folders of the engine's outgoing maps (an item too big to send
  // stays there for good and is not waited for).
  static int DropBoxItems() {
    FolderMapListPtr maps = CopyEngineFolderMaps(true);
    if (!maps) return 0;
    int items = 0;
    for (int i = 0; i < maps->count; ++i) {
      KTDir listing;
      if (listing.Open(maps->maps[i]->folder) != 0) continue;
      std::string name;
      while (listing.Next(&name) == 1) {
        KTStatInfo st;
        const std::string path = maps->maps[i]->folder + "/" + name;
        if (KTLstat(path, &st) != 0 || st.isLink) continue;
        if (!st.isDir && st.size >= kSyncItemLimit) continue;
        ++items;
      }
    }
    return items;
  }

  const RunArgs& args_;
  ProgressView view_;
  std::set<std::string> mapped_;  // "email/dir" of messages seen in "Temp" (taken by an incoming map)
  std::map<std::string, Tracked> tracked_;
  std::map<std::string, ProgressRow> last_;
  struct Queued {
    uint32_t sync = 0;  // gLastSyncTime when last looked at
    int passes = 0;     // resynchronisations finished since it was first seen
    std::string email;
    bool outgoing = true;
    std::string subject;
    int64_t size = 0;
  };
  std::set<std::string> ended_;  // "email/job" of every job told ended (done, failed, cancelled)
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, int64_t>> firstBytes_;
  std::map<std::string, Queued> queued_;
  std::set<std::string> refused_;
  std::set<std::string> told_;  // box lines told since the last good check
  std::map<std::string, std::string> jsonShown_;  // the percent and wait last told per job
  std::set<std::string> done_;              // "email/folder/dir" of ended messages already told
  std::map<std::string, int> unpackWaits_;  // passes a message waited in "Inbox" for its unpacking
  bool first_ = true;
  bool failed_ = false;
};

// The exit status of a run ended by a signal: 130 after Ctrl-C (SIGINT), as shells expect; 0 after
// SIGTERM (the stop of a service manager). The engine thread ends the process with quick_exit(0)
// once it has shut down; the handler below gives the status instead.
std::atomic<int> gQuitStatus{0};

void QuitStatusAtExit() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (const int status = gQuitStatus.load(); status != 0) std::_Exit(status);
}

[[noreturn]] void EndProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  StopWakeServer();
  LogClose();
  std::_Exit(code);
}

int CmdRun(const RunArgs& args) {
  if (args.checkEvery != 0 && args.checkEvery < 3) {
    // CheckNow makes a check due one second on and a pass runs it only after that second, so
    // asking again within three seconds would only put the check off.
    return Fail(kExitUsage, "--check-every needs at least 3 seconds");
  }
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  // One engine per mail store: the lock stays held until the process ends.
  StoreLockHolder holder;
  const int locked = gStoreLock.Acquire(KTRootDir, "cargolane-cli", &holder);
  if (locked == KT_ERROR_STORE_LOCKED) {
    gUsageLine.clear();  // exit 2 as for a usage error, but the command line was right
    return Fail(kExitUsage, "the mail store " + KTRootDir + " is in use by " + StoreLockHolderText(holder) +
                                "; stop it first (its commands reach it anyway)");
  }
  if (locked != 0) return Fail(kExitFailure, "cannot lock the mail store " + KTRootDir);
  {
    AccountListPtr list = LoadAccountList();
    if (!list) return kExitFailure;
    LoadUsers(list.get());
    FreeAccountList(list);
  }
  if (gUserCount.load() == 0) {
    return Fail(kExitFailure, "no account in " + KTRootDir + "; sign up (signup) or add one (add-account) first");
  }
  // Until idle, the first check of every account comes at once: its announcements are work.
  if (args.launch || args.untilIdle) gLaunchFlag = 1;
  gRealKeepAlive = gEngineLoopOps.keepAlive;
  gEngineLoopOps.keepAlive = WatchedKeepAlive;

  // Every thread inherits the mask; the signals are taken only by sigtimedwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  at_quick_exit(QuitStatusAtExit);
  SetMessageBoxHandler(QueueBox);

  if (StartWakeServer(KTRootDir) != 0) {
    std::fprintf(stderr, "cargolane-cli: other commands cannot wake this engine (see %s/%s)\n", KTRootDir.c_str(),
                 LogFileName());
  }
  RunView view(args);
  view.Pass(gLastSyncTime.load());  // what the store holds before the engine starts
  std::thread engine(EngineThread);
  engine.detach();
  if (!args.quiet && !args.json) {
    std::printf("engine running for %d account(s) on %s\n", gUserCount.load(), KTRootDir.c_str());
    std::fflush(stdout);
  }

  std::array<int, kMaxUsers> reported{};
  int sinceCheck = 0;
  bool stopping = false;
  int waited = 0;
  for (int tick = 0;; ++tick) {
    timespec timeout{0, 250 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &timeout);
    if (sig > 0) {
      if (sig == SIGINT) gQuitStatus = kExitInterrupted;
      if (stopping) {
        Log(30, "second signal [%d], ending at once\n", sig);
        EndProcess(sig == SIGINT ? kExitInterrupted : kExitFailure);
      }
      stopping = true;
      view.Pass(gLastSyncTime.load());  // the lines of jobs that ended since the last pass
      view.Finish(-1);
      if (sig == SIGINT && !args.quiet && !args.json) {
        std::fprintf(stderr, "cargolane-cli: stopped by Ctrl-C; unfinished transfers go on at the next run\n");
      }
      Log(30, "in ExitInstance\n");
      ClientNotifyShutdown();
      continue;
    }
    if (stopping) {
      // The engine thread ends the process once it has seen the flag.
      if (++waited > 240) {
        Log(40, "engine did not shut down\n");
        EndProcess(kExitFailure);
      }
      continue;
    }
    const uint32_t lastSync = gLastSyncTime.load();
    const int pending = view.Pass(lastSync);
    // Keep-alive failures: one line per account and cause.
    bool allChecked = true;
    bool refused = false;
    for (int u = 0; u < gUserCount.load(); ++u) {
      const int rc = gKeepAliveResult[u].load();
      if (rc == 0) allChecked = false;
      if (rc != 0 && rc != KT_SVR_RET_OK && reported[u] != rc) {
        reported[u] = rc;
        std::string what = ServiceFailureText(rc);
        if (args.untilIdle) what += "; then run again";
        view.Error(gUsers[u].email + ": " + what);
      }
      if (rc != 0 && rc != KT_SVR_RET_OK) refused = true;
      if (rc == KT_SVR_RET_OK && reported[u] != 0) {
        reported[u] = 0;
        view.ForgetTold();
      }
    }
    view.TellBoxes(refused);
    if (args.untilIdle && (refused || (allChecked && pending == 0 && tick >= 4))) {
      // A check that failed leaves the announcements unknown: the run cannot end well.
      const int code = refused || view.failed() ? kExitFailure : kExitOk;
      view.Finish(code);
      EndProcess(code);
    }
    if (args.checkEvery > 0 && tick % 4 == 0 && ++sinceCheck >= args.checkEvery) {
      sinceCheck = 0;
      CheckNow();
    }
  }
}

}  // namespace

void AddEngineCommands(CLI::App& app) {
  auto a = std::make_shared<RunArgs>();
  CLI::App* run = app.add_subcommand("run", "run the transfer engine until Ctrl-C or SIGTERM");
  run->add_flag("--launch", a->launch, "every account's first check at once (else after a random delay)");
  run->add_option("--check-every", a->checkEvery, "check every account this often, in seconds (3 or more)")
      ->check(CLI::Range(3, 999999).description(""))
      ->type_name("SECONDS");
  run->add_flag("--until-idle", a->untilIdle,
                "end once every job has finished: exit 0, or 1 when one failed or the service refused an account");
  run->add_flag("--json", a->json, "one JSON object per event on standard output, for scripts");
  run->add_flag("--quiet", a->quiet, "no progress lines");
  run->footer(
      "The engine registers queued messages, uploads and downloads packages, asks the service for new\n"
      "messages every 1800 seconds and watches the folder maps. Commands run meanwhile (send, delete, map,\n"
      "proxy, account changes) reach it at once through engine.sock in the mail root.\n"
      "On a terminal one line per running job is redrawn in place: subject, direction, percent, bytes, rate\n"
      "and time left; each job ends with a line \"sent to ...\", \"received into ...\" or why it failed.\n"
      "Not on a terminal the same lines are printed plainly whenever a job's percent changes.\n"
      "--json events: {\"event\":\"progress\"|\"done\"|\"error\"|\"idle\", ...}.\n"
      "One engine runs per mail store: while another holds it (engine.lock), run names that process and\n"
      "exits with 2.");
  run->callback([a] { gRun = [a] { return CmdRun(*a); }; });
}

}  // namespace cli
