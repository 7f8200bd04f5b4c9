/*
 * Moves the contents of a stopped service's SQLite store into an empty PostgreSQL store and checks
 * the result. MigrateService validates both arguments, takes the directory's lock, reads
 * everything into memory, loads it into the target, then reads the target back and compares it
 * field by field. RunMigrateCommand parses the command line around it and passes its result on as
 * the exit code: 2 for a request that cannot start, 1 for a failure in the work itself.
 */
#include "server/storage/migrate.h"

#include <sys/stat.h>

#include <cstdio>
#include <tuple>

#include "server/base/data_dir_lock.h"
#include "server/storage/pg_storage.h"
#include "server/storage/sqlite_storage.h"

namespace {

// A tuple of references, so comparing copies no strings; it must not outlive its record. A field
// added to the record has to be added here as well, or the read-back check will not notice its
// loss. The same goes for the three keys below.
auto AccountKey(const AccountRecord& a) {
  return std::tie(a.uid, a.account, a.email, a.passwordHash, a.quotaKB, a.profile, a.activeMachine, a.lastSeen,
                  a.created);
}
auto JobKey(const JobRecord& j) {
  return std::tie(j.jobId, j.senderUid, j.senderAcct, j.senderMachine, j.fileSize, j.checksum, j.encAlg, j.encKey,
                  j.routerIndex, j.routerHost, j.routerPort, j.beginTime, j.expireTime, j.subject, j.message,
                  j.state, j.heldBytes, j.packageDeleted, j.uploadStarted);
}
auto ReceiverKey(const ReceiverRecord& r) {
  return std::tie(r.jobId, r.account, r.emailKey, r.state, r.changed);
}
auto RouterKey(const RouterRecord& r) {
  return std::tie(r.id, r.name, r.publicHost, r.publicPort);
}

// Compares position by position, so both stores must return their rows in the same order. The size
// test comes first because the loop indexes b by a's length.
template <class T, class K>
bool Same(const std::vector<T>& a, const std::vector<T>& b, K key) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (key(a[i]) != key(b[i])) return false;
  }
  return true;
}

}  // namespace

int MigrateService(const std::string& from, const std::string& to, std::string& summary, std::string& err) {
  // rfind with position 0 is a prefix test. "sqlite:" has 7 characters, so a size of 7 means that
  // no directory follows.
  if (from.rfind("sqlite:", 0) != 0 || from.size() == 7) {
    err = "--from must be sqlite:DIR";
    return 2;
  }
  if (to.rfind("postgresql://", 0) != 0 && to.rfind("postgres://", 0) != 0) {
    err = "--to must be a postgresql:// URL";
    return 2;
  }
  const std::string dir = from.substr(7);
  const std::string db = dir + "/cargolane.db";
  struct stat st;
  // Checked before Open, which creates a missing database: a mistyped directory would otherwise
  // migrate as an empty service.
  if (stat(db.c_str(), &st) != 0) {
    err = "no database " + db;
    return 2;
  }
  // Declared before source and target, so it is destroyed after both of them.
  DataDirLock lock;
  std::string why;
  if (int rc = lock.Acquire(dir, why); rc != 0) {
    err = why + (rc == 1 ? "; stop it before the migration" : "");
    return 2;
  }
  SqliteStorage source;
  if (source.Open(db) != kStoreOk) {
    err = "cannot open " + db;
    return 1;
  }
  StoreContents all;
  if (source.ReadAll(all) != kStoreOk) {
    err = "cannot read " + db;
    return 1;
  }
  PgStorage target;
  if (target.Open(to, 2) != kStoreOk) {
    err = "cannot open the PostgreSQL database (see the log)";
    return 1;
  }
  int rc = target.LoadAll(all);
  if (rc == kStoreExists) {
    err = "the PostgreSQL database already holds accounts or jobs; migrate into an empty one";
    return 1;
  }
  if (rc != kStoreOk) {
    err = "writing the PostgreSQL database failed (see the log); nothing was kept";
    return 1;
  }
  StoreContents back;
  if (target.ReadAll(back) != kStoreOk || !Same(all.accounts, back.accounts, AccountKey) ||
      !Same(all.jobs, back.jobs, JobKey) || !Same(all.receivers, back.receivers, ReceiverKey) ||
      !Same(all.routers, back.routers, RouterKey)) {
    err = "the PostgreSQL database does not read back as written";
    return 1;
  }
  int live = 0;
  // Each comparison adds 0 or 1, so jobs in states 0, 1 and 2 give live = 2. Only the state counts
  // here; expireTime is not looked at.
  for (const JobRecord& j : all.jobs) live += j.state == kJobAnnounced || j.state == kJobUploaded;
  summary = "moved " + std::to_string(all.accounts.size()) + " accounts, " + std::to_string(all.jobs.size()) +
            " jobs (" + std::to_string(live) + " live), " + std::to_string(all.receivers.size()) +
            " receivers and " + std::to_string(all.routers.size()) + " routers";
  return 0;
}

int RunMigrateCommand(int argc, const char* const* argv) {
  static const char* kUsage =
      "usage: cargolane-server migrate --from sqlite:DIR --to postgresql://...\n"
      "Copies a stopped service's SQLite database into an empty PostgreSQL database.\n";
  std::string from, to;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i], value;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Splits at the first "=", so a URL may contain more of them. Without one the next argument is
    // the value; if there is none the value stays empty, and MigrateService refuses it.
    size_t eq = a.find('=');
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    if (a == "--from") {
      from = value;
    } else if (a == "--to") {
      to = value;
    } else {
      std::fprintf(stderr, "cargolane-server migrate: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  std::string summary, err;
  int rc = MigrateService(from, to, summary, err);
  if (rc != 0) {
    std::fprintf(stderr, "cargolane-server migrate: %s\n%s", err.c_str(), rc == 2 ? kUsage : "");
    return rc;
  }
  std::printf("%s\n", summary.c_str());
  return 0;
}
