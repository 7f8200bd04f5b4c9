/*
 * Carries out one operator's command on a data directory and returns the process's exit code.
 * RunAdminCommand parses the arguments, loads the settings through the service's own parser, opens
 * the storage they name and passes it to the function of the chosen command. Backup branches off
 * before the storage is opened, as it works from the settings alone. Results go to stdout and
 * errors to stderr; the code is 0 for success, 1 for a failure reported by Fail and 2 for wrong
 * usage.
 */
#include "server/process/admin.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "server/base/config.h"
#include "server/router/router.h"
#include "server/storage/backup.h"
#include "server/storage/open_storage.h"

namespace {

// The commands run one after another: one PostgreSQL connection serves, a second spares a wait.
constexpr int kAdminPoolSize = 2;

constexpr const char* kAdminUsage = "usage: cargolane-server admin --data DIR COMMAND [ARGS] (see --help)";

// Returns the exit code, so that a command can report and leave in one statement.
int Fail(const std::string& text) {
  std::fprintf(stderr, "cargolane-server admin: %s\n", text.c_str());
  return 1;
}

// Zero and negative times mean "not set" and print as "-"; 86400 gives "1970-01-02 00:00:00", the
// 19 characters the time columns are wide.
std::string TimeText(int64_t t) {
  if (t <= 0) return "-";
  time_t tt = static_cast<time_t>(t);
  struct tm utc {};
  gmtime_r(&tt, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
  return buf;
}

// Stored texts are the clients' bytes: control characters would drive the terminal.
std::string Printable(const std::string& s) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 letters, do not compare
  // as negative and become "?". An escape byte followed by "[2J" comes out as "?[2J".
  for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  return out;
}

// Names the stored state only. A job past its expiry can still be stored as announced or uploaded,
// which CmdJobs checks for itself.
const char* JobStateName(int state) {
  switch (state) {
    case kJobAnnounced:
      return "announced";
    case kJobUploaded:
      return "uploaded";
    case kJobFinished:
      return "finished";
    case kJobCancelled:
      return "cancelled";
    case kJobExpired:
      return "expired";
  }
  return "?";
}

const char* ReceiverStateName(int state) {
  switch (state) {
    case kReceiverWaiting:
      return "waiting";
    case kReceiverReceived:
      return "received";
    case kReceiverWithdrawn:
      return "withdrawn";
  }
  return "?";
}

// Live means not yet ended and not yet expired; a job whose expireTime equals now no longer
// counts. CmdJobs and CmdRemove both choose their jobs by this test.
bool IsLive(const JobRecord& j, int64_t now) {
  return (j.state == kJobAnnounced || j.state == kJobUploaded) && j.expireTime > now;
}

// Returns 0 with out filled, or an exit code whose message is already printed, so callers just
// pass a nonzero result on. An unknown address and a failed database get different messages.
int FindByEmail(Storage& store, const std::string& email, AccountRecord& out) {
  int rc = store.FindAccountByEmail(email, out);
  if (rc == kStoreNotFound) return Fail("no account " + email + " (see: admin accounts)");
  if (rc != kStoreOk) return Fail("the database failed (see the log in the data directory)");
  return 0;
}

int CmdAccounts(Storage& store) {
  std::vector<AccountRecord> accounts;
  if (store.ListAccounts(accounts) != kStoreOk) return Fail("the database failed (see the log in the data directory)");
  std::printf("%-6s %-40s %-9s %12s  %-19s  %s\n", "UID", "E-MAIL", "STATE", "QUOTA KIB", "LAST USE (UTC)",
              "MACHINE");
  for (const AccountRecord& a : accounts) {
    // The casts match %lld on platforms where int64_t is long. The temporary strings behind
    // c_str() live until the printf call ends.
    std::printf("%-6lld %-40s %-9s %12lld  %-19s  %s\n", static_cast<long long>(a.uid),
                Printable(a.email).c_str(), IsDisabledHash(a.passwordHash) ? "disabled" : "active",
                static_cast<long long>(a.quotaKB), TimeText(a.lastSeen).c_str(), Printable(a.activeMachine).c_str());
  }
  return 0;
}

// Disabling keeps the old hash behind a "!" instead of erasing it, so enabling brings the same
// password back: "abc" becomes "!abc" and then "abc" again.
int CmdSetDisabled(Storage& store, const std::string& email, bool disable) {
  AccountRecord a;
  if (int rc = FindByEmail(store, email, a); rc != 0) return rc;
  // More than a courtesy: a second disable would store "!!abc", which one enable could not undo,
  // and enabling an active account would cut the first character off its real hash.
  if (IsDisabledHash(a.passwordHash) == disable) {
    std::printf("%s is %s already\n", Printable(a.email).c_str(), disable ? "disabled" : "enabled");
    return 0;
  }
  std::string hash = disable ? DisabledHash(a.passwordHash) : a.passwordHash.substr(1);
  if (store.UpdatePasswordHash(a.uid, hash) != kStoreOk) return Fail("the database failed (see the log in the data directory)");
  std::printf("%s %s\n", Printable(a.email).c_str(), disable ? "disabled" : "enabled");
  return 0;
}

// The jobs are settled first and the account is deleted last. If the database fails midway, the
// account is still there and the command can be run again: jobs already cancelled are no longer
// live and withdrawn receivers no longer waiting, so both are passed over and the counts cover the
// new run only.
int CmdRemove(Storage& store, const std::string& email) {
  AccountRecord a;
  if (int rc = FindByEmail(store, email, a); rc != 0) return rc;
  std::vector<JobRecord> jobs;
  if (store.ListJobs(jobs) != kStoreOk) return Fail("the database failed (see the log in the data directory)");
  const int64_t now = time(nullptr);
  // Receivers are compared by this key and not by the address as stored in the account.
  const std::string key = EmailKey(a.email);
  int cancelled = 0, withdrawn = 0;
  for (const JobRecord& j : jobs) {
    // Jobs that have ended or expired stay as they are recorded.
    if (!IsLive(j, now)) continue;
    if (j.senderUid == a.uid) {
      if (store.SetJobState(j.jobId, kJobCancelled) != kStoreOk) return Fail("the database failed while cancelling " + j.jobId);
      ++cancelled;
      // Cancelling covers the whole job, so its receivers are not looked at, even if the sender is
      // one of them.
      continue;
    }
    std::vector<ReceiverRecord> receivers;
    if (store.ListReceivers(j.jobId, receivers) != kStoreOk) return Fail("the database failed (see the log in the data directory)");
    for (const ReceiverRecord& r : receivers) {
      // A receiver that already has the package keeps its "received" state; only a waiting one is
      // withdrawn.
      if (r.emailKey != key || r.state != kReceiverWaiting) continue;
      if (store.SetReceiverState(j.jobId, key, kReceiverWithdrawn, now) != kStoreOk) {
        return Fail("the database failed while withdrawing from " + j.jobId);
      }
      ++withdrawn;
    }
  }
  if (store.DeleteAccount(a.uid) != kStoreOk) return Fail("the database failed (see the log in the data directory)");
  std::printf("%s removed (%d sent jobs cancelled, withdrawn from %d)\n", Printable(a.email).c_str(), cancelled,
              withdrawn);
  return 0;
}

// Without all, only live jobs are listed; with it, every recorded one.
int CmdJobs(Storage& store, bool all) {
  std::vector<JobRecord> jobs;
  if (store.ListJobs(jobs) != kStoreOk) return Fail("the database failed (see the log in the data directory)");
  const int64_t now = time(nullptr);
  std::printf("%-20s %-9s %-30s %12s %12s %6s  %-19s  %s\n", "JOB", "STATE", "SENDER", "BYTES", "HELD", "ROUTER",
              "EXPIRES (UTC)", "RECEIVERS");
  for (const JobRecord& j : jobs) {
    if (!all && !IsLive(j, now)) continue;
    std::vector<ReceiverRecord> receivers;
    store.ListReceivers(j.jobId, receivers);
    std::string who;
    for (const ReceiverRecord& r : receivers) {
      // Builds a list such as "A (waiting), B (received)"; the comma goes in front of each entry
      // but the first.
      if (!who.empty()) who += ", ";
      who += Printable(EmailOfAccount(r.account)) + " (" + ReceiverStateName(r.state) + ")";
    }
    // The exact complement of IsLive for jobs that have not ended: with expireTime 1000 and now
    // 1000 the job shows as expired, whatever state is stored.
    bool pastExpiry = (j.state == kJobAnnounced || j.state == kJobUploaded) && j.expireTime <= now;
    const char* state = pastExpiry ? "expired" : JobStateName(j.state);
    std::printf("%-20s %-9s %-30s %12lld %12lld %6d  %-19s  %s\n", Printable(j.jobId).c_str(), state,
                Printable(EmailOfAccount(j.senderAcct)).c_str(), static_cast<long long>(j.fileSize),
                static_cast<long long>(j.heldBytes), j.routerIndex, TimeText(j.expireTime).c_str(), who.c_str());
  }
  return 0;
}

// The port a running service bound for "router <index>", from its ports file; 0 when unknown.
int BoundRouterPort(const ServerConfig& cfg, size_t index) {
  FILE* f = std::fopen((cfg.dataDir + "/ports").c_str(), "r");
  // A missing file is an ordinary case, not an error: the caller then shows the configured port.
  if (f == nullptr) return 0;
  char word[32];
  int i = 0, port = 0, found = 0;
  // Reads word by word, so line breaks do not matter, and at most 31 characters to leave room for
  // the NUL. From "router 0 4000 router 1 4001", index 1 gives 4001; other words are skipped, and
  // a later match replaces an earlier one.
  while (std::fscanf(f, "%31s", word) == 1) {
    if (std::string(word) == "router" && std::fscanf(f, "%d %d", &i, &port) == 2 && i == static_cast<int>(index)) {
      found = port;
    }
  }
  std::fclose(f);
  return found;
}

// Every router named in the database (on PostgreSQL also those of other nodes), then the ones
// this directory's settings configure that never started. The listen address and the package
// folder are known only for the routers configured here.
int CmdRouters(Storage& store, const ServerConfig& cfg) {
  std::vector<RouterRecord> known;
  if (store.ListLiveRouters(0, known) != kStoreOk) return Fail("the database failed (see the log in the data directory)");
  std::printf("%-6s %-16s %-22s %-28s %14s  %-19s  %s\n", "ID", "NAME", "LISTEN", "TOLD TO CLIENTS", "HELD BYTES",
              "HEARTBEAT (UTC)", "PACKAGES");
  // Stands in for routers whose own publicHost is not set.
  const std::string defaultHost = cfg.publicHosts.empty() ? "127.0.0.1" : cfg.publicHosts.front();
  // The configured router of that name: its listen address (a running service's ports file
  // tells the port it bound) and its package folder.
  auto local = [&cfg](const std::string& name, std::string& listen, std::string& packages) {
    for (size_t i = 0; i < cfg.routers.size(); ++i) {
      // The name links the two sides: i is a position in the settings, while the database numbers
      // its routers with ids of its own.
      if (RouterName(cfg, static_cast<int>(i)) != name) continue;
      int bound = BoundRouterPort(cfg, i);
      // A port from the ports file wins over the configured one: with 7000 configured and 7001 in
      // the file, the column shows 7001.
      listen = cfg.routers[i].listen.host + ":" + std::to_string(bound != 0 ? bound : cfg.routers[i].listen.port);
      packages = RouterPackageDir(cfg, static_cast<int>(i));
      return;
    }
    // Reached for a router that the database knows but these settings do not name.
    listen = "-";
    packages = "(not configured here)";
  };
  for (const RouterRecord& r : known) {
    int64_t held = 0;
    // Read router by router while printing, so a failure here ends the table after the rows
    // already written.
    if (store.RouterHeldBytes(r.id, held) != kStoreOk) return Fail("the database failed (see the log in the data directory)");
    std::string listen, packages;
    local(r.name, listen, packages);
    std::string pub = Printable(r.publicHost) + ":" + std::to_string(r.publicPort);
    std::printf("%-6d %-16s %-22s %-28s %14lld  %-19s  %s\n", r.id, Printable(r.name).c_str(), listen.c_str(),
                pub.c_str(), static_cast<long long>(held), TimeText(r.heartbeat).c_str(), packages.c_str());
  }
  for (size_t i = 0; i < cfg.routers.size(); ++i) {
    const std::string name = RouterName(cfg, static_cast<int>(i));
    bool registered = false;
    // Compares with every known router by name; those found were printed by the loop above and
    // must not appear twice.
    for (const RouterRecord& r : known) registered = registered || r.name == name;
    if (registered) continue;
    const RouterConfig& rc = cfg.routers[i];
    std::string listen, packages;
    local(name, listen, packages);
    std::string pub = (rc.publicHost.empty() ? defaultHost : rc.publicHost) + ":" +
                      (rc.publicPort != 0 ? std::to_string(rc.publicPort) : std::string("(bound port)"));
    std::printf("%-6s %-16s %-22s %-28s %14d  %-19s  %s\n", "-", name.c_str(), listen.c_str(), pub.c_str(), 0,
                "(never started)", packages.c_str());
  }
  return 0;
}

}  // namespace

// The "!" in front is the whole mark, and CmdSetDisabled takes it off again with substr(1); a
// change to its length or character has to be made in all three places.
std::string DisabledHash(const std::string& hash) {
  return "!" + hash;
}

bool IsDisabledHash(const std::string& hash) {
  // An empty hash counts as active, and disabling it stores just "!".
  return !hash.empty() && hash[0] == '!';
}

int RunAdminCommand(int argc, char** argv) {
  CLI::App app{"Operator's commands on a cargolane-server data directory (beside a running service or "
               "without one).",
               "cargolane-server admin"};
  std::string dataDir;
  app.add_option("--data", dataDir, "the service's data directory")->required();
  std::string configFile;
  app.add_option("--config", configFile,
                 "the service's settings file besides DIR's (the system service: /etc/cargolane/cargolane-server.conf)");
  // Exactly one command must be given, which is why the last line can take accounts for granted
  // once the others are ruled out.
  app.require_subcommand(1);
  app.add_subcommand("accounts", "list every account");
  // Shared by disable, enable and remove: only one of them can be parsed in a call, so the
  // variable has one writer.
  std::string email;
  CLI::App* disable = app.add_subcommand("disable", "refuse the account's password until enabled");
  disable->add_option("EMAIL", email, "the account's e-mail address")->required();
  CLI::App* enable = app.add_subcommand("enable", "accept the account's password again");
  enable->add_option("EMAIL", email, "the account's e-mail address")->required();
  CLI::App* remove = app.add_subcommand("remove", "cancel the account's jobs and remove it");
  remove->add_option("EMAIL", email, "the account's e-mail address")->required();
  bool yes = false;
  remove->add_flag("--yes", yes, "confirm the removal");
  CLI::App* jobs = app.add_subcommand("jobs", "list live jobs");
  bool all = false;
  jobs->add_flag("--all", all, "every recorded job, finished ones too");
  app.add_subcommand("routers", "list the data routers and the bytes each holds");
  CLI::App* backup = app.add_subcommand("backup", "copy the database, packages and keys into DEST");
  std::string dest;
  backup->add_option("DEST", dest, "a directory that does not exist yet")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    // Some ParseErrors are not failures but requests for output and carry exit code 0; CLI11
    // prints what was asked for.
    if (e.get_exit_code() == 0) {
      app.exit(e);
      return 0;
    }
    std::fprintf(stderr, "cargolane-server admin: %s\n%s\n", e.what(), kAdminUsage);
    return 2;
  }
  // Checked before the settings are read or the storage is opened, so a forgotten --yes changes
  // nothing.
  if (remove->parsed() && !yes) {
    std::fprintf(stderr, "cargolane-server admin: remove cancels every job of %s; confirm with --yes\n%s\n",
                 email.c_str(), kAdminUsage);
    return 2;
  }
  // The service's settings name the routers; a bad settings file is the operator's to fix.
  ServerConfig cfg;
  std::string out, err;
  // Shaped like a command line of the service, program name first, so that the data directory and
  // settings file go through the same parser as at a service start.
  std::vector<std::string> words = {"cargolane-server", "--data", dataDir};
  if (!configFile.empty()) words.insert(words.end(), {"--config", configFile});
  std::vector<const char*> args;
  // The pointers aim into the strings of words, which must therefore be complete before this loop
  // and outlive the parser call.
  for (const std::string& w : words) args.push_back(w.c_str());
  if (ParseServerArgs(static_cast<int>(args.size()), args.data(), cfg, out, err) != 0) return Fail(err);
  // The settings' database: PostgreSQL when they name one, else the directory's SQLite file.
  const bool postgres = IsPostgresUrl(cfg.database);
  if (!postgres) {
    const std::string db = cfg.dataDir + "/cargolane.db";
    struct stat st {};
    // A mistyped directory is reported here, before any attempt to open a database in it.
    // PostgreSQL has no file to look for.
    if (stat(db.c_str(), &st) != 0) return Fail("no database in " + cfg.dataDir + " (start the service there once)");
  }
  if (backup->parsed()) {
    if (postgres) {
      return Fail("the accounts and jobs are in PostgreSQL: back the database up with pg_dump; backup copies a "
                  "data directory on SQLite");
    }
    // Writes to dest and reports through err; the storage object below is never made for this
    // command.
    if (BackupDataDir(cfg, dest, err) != 0) return Fail(err);
    std::printf("backup written to %s\n", dest.c_str());
    return 0;
  }
  std::unique_ptr<Storage> storage = MakeStorage(cfg.database);
  // The storage must be open before any command uses it. It is owned by this function, so the
  // reference store holds until the command has returned.
  if (OpenStorage(*storage, cfg.database, cfg.dataDir, kAdminPoolSize, err) != kStoreOk) return Fail(err);
  Storage& store = *storage;
  if (disable->parsed()) return CmdSetDisabled(store, email, true);
  if (enable->parsed()) return CmdSetDisabled(store, email, false);
  if (remove->parsed()) return CmdRemove(store, email);
  if (jobs->parsed()) return CmdJobs(store, all);
  if (app.got_subcommand("routers")) return CmdRouters(store, cfg);
  // Only accounts is left at this point.
  return CmdAccounts(store);
}
