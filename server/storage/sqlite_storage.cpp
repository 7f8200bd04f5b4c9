/*
 * Keeps accounts, jobs, receivers, routers and web sessions in one SQLite connection, db_, which
 * Open prepares and migrates and Close releases. Public calls lock mu_, test db_ for null, run
 * short-lived Stmt objects and turn SQLite results into kStore codes; outside that window they
 * answer kStoreFailed. Simple writes go through Change and ChangeOne, listings through QueryJobs
 * and QueryAccounts, and work of several statements runs inside BEGIN IMMEDIATE. The mutex is not
 * recursive, so a method that holds it may call Exec but none of the methods that lock. Arrival
 * callbacks run after it is released.
 */
#include "server/storage/sqlite_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "log/log.h"
#include "server/storage/schema.h"

// One prepared statement; finalised on destruction. Binding is positional from 1.
class SqliteStorage::Stmt {
 public:
  // A failed prepare leaves st_ null. Binds then do nothing and Step answers SQLITE_ERROR, so
  // callers can chain binds and test the result of Step alone.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
      Log(40, "sqlite prepare failed [%s]\n", sqlite3_errmsg(db));
      st_ = nullptr;
    }
  }
  // sqlite3_finalize accepts null, so a statement that failed to prepare needs no test here.
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr && ok_; }
  // Binds to the next position, so the order of the calls must follow the order of the question
  // marks. SQLITE_TRANSIENT makes SQLite copy the bytes, which lets callers pass temporaries such
  // as the result of EmailKey. An empty string is bound as '' and not as NULL, which the NOT NULL
  // columns need.
  Stmt& Text(const std::string& v) {
    if (st_ &&
        sqlite3_bind_text(st_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      ok_ = false;
    return *this;
  }
  Stmt& Int(int64_t v) {
    if (st_ && sqlite3_bind_int64(st_, ++n_, v) != SQLITE_OK) ok_ = false;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code (logged).
  int Step() {
    // A failed bind is caught here, before the statement can run with a missing value.
    if (!ok()) return SQLITE_ERROR;
    int rc = sqlite3_step(st_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      Log(40, "sqlite step failed [%s]\n", sqlite3_errmsg(db_));
    }
    return rc;
  }
  std::string ColText(int i) const {
    // The text is fetched before its length, because sqlite3_column_bytes then reports the size of
    // that same UTF-8 form. NULL becomes an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    int n = sqlite3_column_bytes(st_, i);
    return p ? std::string(p, n) : std::string();
  }
  int64_t ColInt(int i) const { return sqlite3_column_int64(st_, i); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  // Position of the last bound value; it is raised before use, so the first bind goes to 1.
  // Nothing resets it, so a Stmt serves one set of values.
  int n_ = 0;
  bool ok_ = true;
};

namespace {

// Migration n takes a database from version n to n + 1; kMigrations[0] makes version 1 from
// nothing (it is also what a database made before the version table holds).
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  uid INTEGER PRIMARY KEY AUTOINCREMENT,
  account TEXT NOT NULL,
  email TEXT NOT NULL,
  email_key TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  quota_kb INTEGER NOT NULL,
  profile TEXT NOT NULL DEFAULT '',
  active_machine TEXT NOT NULL DEFAULT '',
  last_seen INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS jobs (
  job_id TEXT PRIMARY KEY,
  sender_uid INTEGER NOT NULL,
  sender_acct TEXT NOT NULL,
  sender_machine TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  checksum TEXT NOT NULL,
  enc_alg INTEGER NOT NULL,
  enc_key TEXT NOT NULL,
  router_index INTEGER NOT NULL,
  router_host TEXT NOT NULL,
  router_port INTEGER NOT NULL,
  begin_time INTEGER NOT NULL,
  expire_time INTEGER NOT NULL,
  subject TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '',
  state INTEGER NOT NULL,
  held_bytes INTEGER NOT NULL DEFAULT 0,
  package_deleted INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS jobs_sender ON jobs(sender_uid, state);
CREATE TABLE IF NOT EXISTS receivers (
  job_id TEXT NOT NULL,
  account TEXT NOT NULL,
  email_key TEXT NOT NULL,
  state INTEGER NOT NULL,
  changed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (job_id, email_key)
);
CREATE INDEX IF NOT EXISTS receivers_email ON receivers(email_key, state);
)sql",
    R"sql(
CREATE TABLE routers (
  router_id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  public_host TEXT NOT NULL,
  public_port INTEGER NOT NULL,
  heartbeat INTEGER NOT NULL DEFAULT 0
);
INSERT INTO routers (router_id, name, public_host, public_port, heartbeat)
  SELECT router_index, CAST(router_index AS TEXT), MAX(router_host), MAX(router_port), 0
  FROM jobs GROUP BY router_index;
ALTER TABLE jobs ADD COLUMN upload_started INTEGER NOT NULL DEFAULT 0;
UPDATE jobs SET upload_started = begin_time WHERE held_bytes > 0 OR state <> 0;
CREATE INDEX jobs_router ON jobs(router_index, package_deleted);
)sql",
    R"sql(
CREATE TABLE router_load (
  router_id INTEGER NOT NULL,
  slot INTEGER NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (router_id, slot)
);
INSERT INTO router_load (router_id, slot, bytes)
  SELECT router_index, 0, SUM(CASE WHEN state = 0 THEN file_size ELSE held_bytes END)
  FROM jobs WHERE package_deleted = 0 GROUP BY router_index;
CREATE TRIGGER jobs_load_insert AFTER INSERT ON jobs WHEN NEW.package_deleted = 0 BEGIN
  INSERT INTO router_load (router_id, slot, bytes)
    VALUES (NEW.router_index, COALESCE(unicode(substr(NEW.job_id, -1)), 0) % 8, (CASE WHEN NEW.package_deleted <> 0 THEN 0 WHEN NEW.state = 0 THEN NEW.file_size ELSE NEW.held_bytes END))
    ON CONFLICT (router_id, slot) DO UPDATE SET bytes = bytes + excluded.bytes;
END;
CREATE TRIGGER jobs_load_update AFTER UPDATE OF state, held_bytes, package_deleted, file_size, router_index ON jobs
WHEN (CASE WHEN OLD.package_deleted <> 0 THEN 0 WHEN OLD.state = 0 THEN OLD.file_size ELSE OLD.held_bytes END) <> (CASE WHEN NEW.package_deleted <> 0 THEN 0 WHEN NEW.state = 0 THEN NEW.file_size ELSE NEW.held_bytes END) OR OLD.router_index <> NEW.router_index BEGIN
  INSERT INTO router_load (router_id, slot, bytes)
    VALUES (OLD.router_index, COALESCE(unicode(substr(OLD.job_id, -1)), 0) % 8, -(CASE WHEN OLD.package_deleted <> 0 THEN 0 WHEN OLD.state = 0 THEN OLD.file_size ELSE OLD.held_bytes END))
    ON CONFLICT (router_id, slot) DO UPDATE SET bytes = bytes + excluded.bytes;
  INSERT INTO router_load (router_id, slot, bytes)
    VALUES (NEW.router_index, COALESCE(unicode(substr(NEW.job_id, -1)), 0) % 8, (CASE WHEN NEW.package_deleted <> 0 THEN 0 WHEN NEW.state = 0 THEN NEW.file_size ELSE NEW.held_bytes END))
    ON CONFLICT (router_id, slot) DO UPDATE SET bytes = bytes + excluded.bytes;
END;
CREATE TRIGGER jobs_load_delete AFTER DELETE ON jobs WHEN (CASE WHEN OLD.package_deleted <> 0 THEN 0 WHEN OLD.state = 0 THEN OLD.file_size ELSE OLD.held_bytes END) <> 0 BEGIN
  INSERT INTO router_load (router_id, slot, bytes)
    VALUES (OLD.router_index, COALESCE(unicode(substr(OLD.job_id, -1)), 0) % 8, -(CASE WHEN OLD.package_deleted <> 0 THEN 0 WHEN OLD.state = 0 THEN OLD.file_size ELSE OLD.held_bytes END))
    ON CONFLICT (router_id, slot) DO UPDATE SET bytes = bytes + excluded.bytes;
END;
CREATE INDEX jobs_live_expiry ON jobs(expire_time) WHERE state IN (0, 1);
CREATE INDEX jobs_unstarted ON jobs(begin_time) WHERE state = 0 AND upload_started = 0;
CREATE INDEX jobs_gone ON jobs(begin_time) WHERE package_deleted = 1;
ALTER TABLE jobs ADD COLUMN request_id TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX jobs_request ON jobs(sender_uid, request_id) WHERE request_id <> '';
ALTER TABLE routers ADD COLUMN holder TEXT NOT NULL DEFAULT '';
)sql",
    R"sql(
ALTER TABLE jobs ADD COLUMN package_digest TEXT NOT NULL DEFAULT '';
)sql",
    R"sql(
CREATE TABLE web_sessions (
  token_hash TEXT PRIMARY KEY,
  uid INTEGER NOT NULL,
  hash_digest BLOB NOT NULL,
  csrf TEXT NOT NULL,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL
);
CREATE INDEX web_sessions_expiry ON web_sessions(expires);
)sql",
};
// A new migration must come with a higher kSchemaVersion, or the build stops. The triggers in the
// third step keep router_load in line with jobs: a job counts file_size in state 0, held_bytes in
// other states and nothing once package_deleted is set. Its slot is the code of the last character
// of job_id modulo 8, so an id ending in 'a' (97) uses slot 1. Jobs present at migration were
// summed into slot 0 and are later subtracted from their own slot, so one slot can be negative;
// only the sum over a router's slots has meaning.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion);

}  // namespace

SqliteStorage::~SqliteStorage() {
  Close();
}

// May be called more than once, and the destructor calls it again. With db_ null, later calls on
// the storage fail cleanly with kStoreFailed instead of using a closed handle.
void SqliteStorage::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// Neither locks nor tests db_: the caller holds mu_ and has an open database. Takes fixed texts
// without values, and can run several statements in one call, which the migrations rely on.
int SqliteStorage::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    Log(40, "sqlite exec failed [%s]\n", err ? err : "?");
    // The message is allocated by SQLite and must go back through sqlite3_free; null is accepted.
    sqlite3_free(err);
    return kStoreFailed;
  }
  return kStoreOk;
}

template <typename Bind>
int SqliteStorage::Change(const char* sql, Bind bind, int64_t& changed) {
  changed = 0;
  // Held until the count is read, because sqlite3_changes speaks of the connection's latest
  // statement and another thread could otherwise slip one in between.
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  Stmt st(db_, sql);
  bind(st);
  if (st.Step() != SQLITE_DONE) return kStoreFailed;
  // Rows touched by triggers are not included, so the router_load upkeep does not inflate the
  // number. Zero rows is still kStoreOk here; ChangeOne is the variant that treats it as not
  // found.
  changed = sqlite3_changes(db_);
  return kStoreOk;
}

template <typename Bind>
int SqliteStorage::ChangeOne(const char* sql, Bind bind) {
  int64_t changed = 0;
  if (Change(sql, bind, changed) != kStoreOk) return kStoreFailed;
  // SQLite counts the rows an UPDATE matched, even if the new values equal the old. Writing the
  // same value twice is therefore kStoreOk both times, and kStoreNotFound means that the WHERE
  // clause matched nothing.
  return changed == 0 ? kStoreNotFound : kStoreOk;
}

int SqliteStorage::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // The database holds password hashes and payload keys: owner only. SQLite gives its journal
  // files the database file's mode.
  int fd = path == ":memory:" ? -1 : open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The mode given to open applies to a new file only, so fchmod also narrows one that already
  // existed. The descriptor is closed before SQLite opens the file, since closing any descriptor
  // of a file drops the process's POSIX locks on it. If open failed, sqlite3_open_v2 below reports
  // the trouble.
  if (fd >= 0) {
    fchmod(fd, 0600);
    close(fd);
  }
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    Log(40, "can't open database [%s]\n", path.c_str());
    // SQLite usually hands back a handle even when opening fails, because it carries the error; it
    // has to be closed all the same.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return kStoreFailed;
  }
  // Milliseconds: a statement that meets a lock held by another connection retries for up to five
  // seconds before it fails.
  sqlite3_busy_timeout(db_, 5000);
  if (Exec("PRAGMA journal_mode=WAL;") != kStoreOk || Exec("PRAGMA synchronous=NORMAL;") != kStoreOk ||
      Exec("PRAGMA foreign_keys=ON;") != kStoreOk || Migrate() != kStoreOk) {
    // Migration steps that were committed stay in the file, so the next Open carries on from the
    // version reached.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return kStoreFailed;
  }
  return kStoreOk;
}

namespace {

// The numbers are positions in kAccountColumns, so that list and this function must change
// together. A column added in the middle would shift every later field without an error, because
// SQLite converts types silently.
void ReadAccount(const auto& st, AccountRecord& a) {
  a.uid = st.ColInt(0);
  a.account = st.ColText(1);
  a.email = st.ColText(2);
  a.passwordHash = st.ColText(3);
  a.quotaKB = st.ColInt(4);
  a.profile = st.ColText(5);
  a.activeMachine = st.ColText(6);
  a.lastSeen = st.ColInt(7);
  a.created = st.ColInt(8);
}

// Bound to the order of kJobColumns in the same way. The queries that use it name the jobs table
// j, including those without a join.
void ReadJob(const auto& st, JobRecord& j) {
  j.jobId = st.ColText(0);
  j.senderUid = st.ColInt(1);
  j.senderAcct = st.ColText(2);
  j.senderMachine = st.ColText(3);
  j.fileSize = st.ColInt(4);
  j.checksum = st.ColText(5);
  j.encAlg = static_cast<int>(st.ColInt(6));
  j.encKey = st.ColText(7);
  j.routerIndex = static_cast<int>(st.ColInt(8));
  j.routerHost = st.ColText(9);
  j.routerPort = static_cast<int>(st.ColInt(10));
  j.beginTime = st.ColInt(11);
  j.expireTime = st.ColInt(12);
  j.subject = st.ColText(13);
  j.message = st.ColText(14);
  j.state = static_cast<int>(st.ColInt(15));
  j.heldBytes = st.ColInt(16);
  j.packageDeleted = st.ColInt(17) != 0;
  j.uploadStarted = st.ColInt(18);
  j.requestId = st.ColText(19);
  j.packageDigest = st.ColText(20);
}

}  // namespace

// rec.uid is ignored on input and set from the database on success. Uniqueness rests on
// EmailKey(rec.email), so two spellings of an address that give the same key count as one account.
int SqliteStorage::CreateAccount(AccountRecord& rec) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  Stmt st(db_,
          "INSERT INTO accounts (account, email, email_key, password_hash, quota_kb, profile, "
          "active_machine, last_seen, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(email_key) DO NOTHING");
  st.Text(rec.account)
      .Text(rec.email)
      .Text(EmailKey(rec.email))
      .Text(rec.passwordHash)
      .Int(rec.quotaKB)
      .Text(rec.profile)
      .Text(rec.activeMachine)
      .Int(rec.lastSeen)
      .Int(rec.created);
  if (st.Step() != SQLITE_DONE) return kStoreFailed;
  // DO NOTHING ends as a success with no row changed, which is how a taken address is told from an
  // error. This test must precede the next line: without an insert, sqlite3_last_insert_rowid
  // would return the id of some earlier row.
  if (sqlite3_changes(db_) == 0) return kStoreExists;
  rec.uid = sqlite3_last_insert_rowid(db_);
  return kStoreOk;
}

int SqliteStorage::FindAccountByUid(int64_t uid, AccountRecord& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  std::string sql = std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE uid = ?";
  Stmt st(db_, sql.c_str());
  st.Int(uid);
  int rc = st.Step();
  if (rc == SQLITE_DONE) return kStoreNotFound;
  if (rc != SQLITE_ROW) return kStoreFailed;
  ReadAccount(st, out);
  return kStoreOk;
}

// Looks up by the same EmailKey form that CreateAccount stores. That column is UNIQUE, so one step
// is enough.
int SqliteStorage::FindAccountByEmail(const std::string& email, AccountRecord& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  std::string sql = std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE email_key = ?";
  Stmt st(db_, sql.c_str());
  st.Text(EmailKey(email));
  int rc = st.Step();
  if (rc == SQLITE_DONE) return kStoreNotFound;
  if (rc != SQLITE_ROW) return kStoreFailed;
  ReadAccount(st, out);
  return kStoreOk;
}

int SqliteStorage::UpdatePasswordHash(int64_t uid, const std::string& hash) {
  return ChangeOne("UPDATE accounts SET password_hash = ? WHERE uid = ?",
                   [&](Stmt& st) { st.Text(hash).Int(uid); });
}

int SqliteStorage::UpdateActivity(int64_t uid, const std::string& machine, int64_t now) {
  return ChangeOne("UPDATE accounts SET active_machine = ?, last_seen = ? WHERE uid = ?",
                   [&](Stmt& st) { st.Text(machine).Int(now).Int(uid); });
}

// Checks and inserts in one transaction, so either the job and its receivers are stored or nothing
// is. The tests run in a fixed order: repeated request, number of live jobs, quota, then a taken
// job id. A live job is one in state 0 or 1 whose expire_time is later than limits.now.
int SqliteStorage::CreateJobWithin(const JobRecord& job, const std::vector<ReceiverRecord>& receivers,
                                   const JobLimits& limits) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  // IMMEDIATE takes the write lock before the counts are read. With a plain BEGIN another
  // connection could add a job between the count and the insert, and both could pass the limit.
  if (Exec("BEGIN IMMEDIATE") != kStoreOk) return kStoreFailed;
  int result = kStoreOk;
  // An empty requestId means no request: such jobs skip this step, and the unique index on sender
  // and request leaves them out.
  if (!job.requestId.empty()) {
    // A live job of this request answers for it; a finished one gives its id up.
    Stmt seen(db_,
              "SELECT COUNT(*) FROM jobs WHERE sender_uid = ? AND request_id = ? AND request_id <> '' "
              "AND state IN (0, 1) AND expire_time > ?");
    seen.Int(job.senderUid).Text(job.requestId).Int(limits.now);
    // Runs only when no live job holds the id, so it clears the id from finished or expired rows.
    // Without it the unique index would reject the insert below. The term request_id <> '' in both
    // texts repeats the index's own condition, which lets SQLite use that partial index.
    Stmt release(db_, "UPDATE jobs SET request_id = '' WHERE sender_uid = ? AND request_id = ? AND request_id <> ''");
    release.Int(job.senderUid).Text(job.requestId);
    if (seen.Step() != SQLITE_ROW) {
      result = kStoreFailed;
    } else if (seen.ColInt(0) > 0) {
      result = kStoreRequestSeen;
    } else if (release.Step() != SQLITE_DONE) {
      result = kStoreFailed;
    }
  }
  // INT64_MAX stands for no limit; when both are unlimited the sum is not computed at all.
  if (result == kStoreOk && (limits.quotaBytes != INT64_MAX || limits.sendLimit != INT64_MAX)) {
    Stmt st(db_,
            "SELECT COALESCE(SUM(file_size), 0), COUNT(*) FROM jobs WHERE sender_uid = ? "
            "AND state IN (0, 1) AND expire_time > ?");
    st.Int(job.senderUid).Int(limits.now);
    if (st.Step() != SQLITE_ROW) {
      result = kStoreFailed;
    } else if (st.ColInt(1) >= limits.sendLimit) {
      result = kStoreOverLimit;
    } else if (st.ColInt(0) + job.fileSize > limits.quotaBytes) {
      result = kStoreOverQuota;
    }
  }
  if (result != kStoreOk) {
    Exec("ROLLBACK");
    return result;
  }
  {
    // The conflict clause names job_id alone. A clash on the request index is therefore an error
    // and gives kStoreFailed, while a taken job id gives kStoreExists. The inner block finalises
    // the statement before the transaction ends.
    Stmt st(db_,
            "INSERT INTO jobs (job_id, sender_uid, sender_acct, sender_machine, file_size, checksum, "
            "enc_alg, enc_key, router_index, router_host, router_port, begin_time, expire_time, "
            "subject, message, state, held_bytes, package_deleted, upload_started, request_id, package_digest) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(job_id) DO NOTHING");
    st.Text(job.jobId)
        .Int(job.senderUid)
        .Text(job.senderAcct)
        .Text(job.senderMachine)
        .Int(job.fileSize)
        .Text(job.checksum)
        .Int(job.encAlg)
        .Text(job.encKey)
        .Int(job.routerIndex)
        .Text(job.routerHost)
        .Int(job.routerPort)
        .Int(job.beginTime)
        .Int(job.expireTime)
        .Text(job.subject)
        .Text(job.message)
        .Int(job.state)
        .Int(job.heldBytes)
        .Int(job.packageDeleted ? 1 : 0)
        .Int(job.uploadStarted)
        .Text(job.requestId)
        .Text(job.packageDigest);
    if (st.Step() != SQLITE_DONE) {
      result = kStoreFailed;
    } else if (sqlite3_changes(db_) == 0) {
      result = kStoreExists;
    }
  }
  // The receiver rows take job.jobId, not the jobId in the record. Two entries with the same
  // emailKey collapse into the first, without an error. The loop stops at the first failure, and
  // is skipped if the job was not inserted.
  for (size_t i = 0; result == kStoreOk && i < receivers.size(); ++i) {
    const ReceiverRecord& r = receivers[i];
    Stmt st(db_,
            "INSERT INTO receivers (job_id, account, email_key, state, changed) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(job_id, email_key) DO NOTHING");
    st.Text(job.jobId).Text(r.account).Text(r.emailKey).Int(r.state).Int(r.changed);
    if (st.Step() != SQLITE_DONE) result = kStoreFailed;
  }
  if (Exec(result == kStoreOk ? "COMMIT" : "ROLLBACK") != kStoreOk) return kStoreFailed;
  return result;
}

int SqliteStorage::FindJob(const std::string& jobId, JobRecord& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  std::string sql = std::string("SELECT ") + kJobColumns + " FROM jobs j WHERE j.job_id = ?";
  Stmt st(db_, sql.c_str());
  st.Text(jobId);
  int rc = st.Step();
  if (rc == SQLITE_DONE) return kStoreNotFound;
  if (rc != SQLITE_ROW) return kStoreFailed;
  ReadJob(st, out);
  return kStoreOk;
}

// Ordering by rowid gives the receivers in the order they were inserted. On kStoreFailed, out can
// hold the rows read before the error, so use it only with kStoreOk; the other listings behave
// alike.
int SqliteStorage::ListReceivers(const std::string& jobId, std::vector<ReceiverRecord>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  Stmt st(db_,
          "SELECT job_id, account, email_key, state, changed FROM receivers WHERE job_id = ? "
          "ORDER BY rowid");
  st.Text(jobId);
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    ReceiverRecord r;
    r.jobId = st.ColText(0);
    r.account = st.ColText(1);
    r.emailKey = st.ColText(2);
    r.state = static_cast<int>(st.ColInt(3));
    r.changed = st.ColInt(4);
    out.push_back(std::move(r));
  }
  return rc == SQLITE_DONE ? kStoreOk : kStoreFailed;
}

// All texts are bound before all integers, so the SQL must have its text placeholders first.
// ListJobsForReceiver fits, with email_key before expire_time; FindJobByRequest mixes the two and
// runs its own Stmt.
int SqliteStorage::QueryJobs(const char* sql, const std::vector<std::string>& textArgs,
                             const std::vector<int64_t>& intArgs, std::vector<JobRecord>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  Stmt st(db_, sql);
  for (const auto& t : textArgs) st.Text(t);
  for (int64_t v : intArgs) st.Int(v);
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    JobRecord j;
    ReadJob(st, j);
    out.push_back(std::move(j));
  }
  return rc == SQLITE_DONE ? kStoreOk : kStoreFailed;
}

int SqliteStorage::QueryAccounts(const char* sql, std::vector<AccountRecord>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  Stmt st(db_, sql);
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    AccountRecord a;
    ReadAccount(st, a);
    out.push_back(std::move(a));
  }
  return rc == SQLITE_DONE ? kStoreOk : kStoreFailed;
}

// Gives jobs in state 1 for which this receiver is still in state 0, oldest first. The primary key
// of receivers allows one row per job and address, so the join cannot repeat a job. Expired jobs
// drop out at once, even before ExpireJobs has changed their state.
int SqliteStorage::ListJobsForReceiver(const std::string& emailKey, int64_t now,
                                       std::vector<JobRecord>& out) {
  std::string sql = std::string("SELECT ") + kJobColumns +
                    " FROM jobs j JOIN receivers r ON r.job_id = j.job_id "
                    "WHERE r.email_key = ? AND r.state = 0 AND j.state = 1 AND j.expire_time > ? "
                    "ORDER BY j.begin_time, j.job_id";
  return QueryJobs(sql.c_str(), {emailKey}, {now}, out);
}

// Uses the same conditions as the limit check in CreateJobWithin; keep them equal, or the figures
// reported here will differ from those enforced there. COALESCE turns the NULL sum of a sender
// without live jobs into 0.
int SqliteStorage::SenderLiveJobs(int64_t senderUid, int64_t now, int64_t& bytes, int64_t& count) {
  bytes = 0;
  count = 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  Stmt st(db_,
          "SELECT COALESCE(SUM(file_size), 0), COUNT(*) FROM jobs WHERE sender_uid = ? "
          "AND state IN (0, 1) AND expire_time > ?");
  st.Int(senderUid).Int(now);
  if (st.Step() != SQLITE_ROW) return kStoreFailed;
  bytes = st.ColInt(0);
  count = st.ColInt(1);
  return kStoreOk;
}

// State 0 covers announced jobs whose upload has not begun as well, because upload_started is not
// tested.
int SqliteStorage::SenderUploadsUnderWay(int64_t senderUid, const std::string& machine, int64_t now,
                                         int64_t& count) {
  count = 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  Stmt st(db_,
          "SELECT COUNT(*) FROM jobs WHERE sender_uid = ? AND sender_machine = ? AND state = 0 "
          "AND expire_time > ?");
  st.Int(senderUid).Text(machine).Int(now);
  if (st.Step() != SQLITE_ROW) return kStoreFailed;
  count = st.ColInt(0);
  return kStoreOk;
}

// The condition state = 0 lets the step happen once: a second call changes nothing, returns
// kStoreNotFound and sends no second notice. An unknown job gives the same answer. Leaving state 0
// also switches the job's share of router_load from file_size to held_bytes.
int SqliteStorage::MarkUploaded(const std::string& jobId, const std::string& subject,
                                const std::string& message) {
  const int rc = ChangeOne("UPDATE jobs SET state = 1, subject = ?, message = ? WHERE job_id = ? AND state = 0",
                           [&](Stmt& st) { st.Text(subject).Text(message).Text(jobId); });
  // ChangeOne has released mu_ by now, which TellArrival needs because it calls ListReceivers.
  if (rc == kStoreOk) TellArrival(jobId);
  return rc;
}

// Sets the state whatever the old one was. Cancelling tells the waiting receivers too, since the
// job may have to leave their lists.
int SqliteStorage::SetJobState(const std::string& jobId, int state) {
  const int rc = ChangeOne("UPDATE jobs SET state = ? WHERE job_id = ?",
                           [&](Stmt& st) { st.Int(state).Text(jobId); });
  if (rc == kStoreOk && state == kJobCancelled) TellArrival(jobId);
  return rc;
}

// Replaces any earlier watch. onGap is called once, straight away, so the watcher can look for
// jobs that arrived before it was set.
int SqliteStorage::WatchArrivals(ArrivalWatch watch) {
  // One process holds the database: nothing is missed from this moment on.
  std::function<void()> gap = watch.onGap;
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    watch_ = std::move(watch);
  }
  if (gap) gap();
  return kStoreOk;
}

// Needs mu_ free. The callback is copied under watchMu_ and called with neither lock held, so it
// may call back into the storage; a watch replaced in the meantime can still receive this one
// call. If the receivers can't be read the notice is dropped, as the job's change is already
// stored.
void SqliteStorage::TellArrival(const std::string& jobId) {
  std::function<void(const std::vector<std::string>&)> tell;
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    tell = watch_.onArrival;
  }
  if (!tell) return;
  std::vector<ReceiverRecord> receivers;
  if (ListReceivers(jobId, receivers) != kStoreOk) return;
  std::vector<std::string> keys;
  for (const ReceiverRecord& r : receivers) {
    if (r.state == kReceiverWaiting) keys.push_back(r.emailKey);
  }
  if (!keys.empty()) tell(keys);
}

// Records one receiver's state and closes the job once nobody is left waiting. Both updates share
// a transaction, so no reader sees the last receiver done while the job is still open.
int SqliteStorage::SetReceiverState(const std::string& jobId, const std::string& emailKey, int state,
                                    int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  if (Exec("BEGIN IMMEDIATE") != kStoreOk) return kStoreFailed;
  int result = kStoreOk;
  {
    Stmt st(db_, "UPDATE receivers SET state = ?, changed = ? WHERE job_id = ? AND email_key = ?");
    st.Int(state).Int(now).Text(jobId).Text(emailKey);
    if (st.Step() != SQLITE_DONE) {
      result = kStoreFailed;
    } else if (sqlite3_changes(db_) == 0) {
      result = kStoreNotFound;
    }
  }
  if (result == kStoreOk) {
    // With two receivers in state 0, the first to leave it changes nothing here, because the other
    // still matches the subquery; when the second leaves, the job goes to state 2. Jobs already
    // outside states 0 and 1 keep their state. The id is bound twice, once for each placeholder.
    Stmt st(db_,
            "UPDATE jobs SET state = 2 WHERE job_id = ? AND state IN (0, 1) AND NOT EXISTS "
            "(SELECT 1 FROM receivers WHERE job_id = ? AND state = 0)");
    st.Text(jobId).Text(jobId);
    if (st.Step() != SQLITE_DONE) result = kStoreFailed;
  }
  if (Exec(result == kStoreOk ? "COMMIT" : "ROLLBACK") != kStoreOk) return kStoreFailed;
  return result;
}

// The bound is the exact opposite of the live test expire_time > now: with expire_time 100 a job
// is live at 99 and expired at 100. count receives the number of jobs moved to state 4.
int SqliteStorage::ExpireJobs(int64_t now, int64_t& count) {
  return Change(
      "UPDATE jobs SET state = 4 WHERE state IN (0, 1) AND expire_time <= ?", [&](Stmt& st) { st.Int(now); },
      count);
}

// The value replaces the old one and is not added to it. In state 0 the job's load is its
// file_size, so this changes router_load only for jobs in other states.
int SqliteStorage::SetHeldBytes(const std::string& jobId, int64_t heldBytes) {
  return ChangeOne("UPDATE jobs SET held_bytes = ? WHERE job_id = ?",
                   [&](Stmt& st) { st.Int(heldBytes).Text(jobId); });
}

// Includes jobs past their time that ExpireJobs has not yet reached. A job is listed again on
// every call until MarkPackageDeleted sets its flag, so a deletion that failed on the router gets
// another try.
int SqliteStorage::ListPackagesToDelete(int routerIndex, int64_t now, std::vector<JobRecord>& out) {
  std::string sql = std::string("SELECT ") + kJobColumns +
                    " FROM jobs j WHERE j.router_index = ? AND j.package_deleted = 0 AND "
                    "(j.state IN (2, 3, 4) OR j.expire_time <= ?) ORDER BY j.job_id";
  return QueryJobs(sql.c_str(), {}, {routerIndex, now}, out);
}

// Takes the job out of its router's load through the update trigger, and is one of the conditions
// for PurgeFinishedJobs to remove the row. Repeating the call is harmless.
int SqliteStorage::MarkPackageDeleted(const std::string& jobId) {
  return ChangeOne("UPDATE jobs SET package_deleted = 1 WHERE job_id = ?", [&](Stmt& st) { st.Text(jobId); });
}

// Sums the bytes actually held, unlike the load in ListLiveRouters. A job in state 0 with
// file_size 1000 and held_bytes 300 adds 300 here but 1000 there.
int SqliteStorage::RouterHeldBytes(int routerIndex, int64_t& bytes) {
  bytes = 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  Stmt st(db_,
          "SELECT COALESCE(SUM(held_bytes), 0) FROM jobs WHERE router_index = ? AND package_deleted = 0");
  st.Int(routerIndex);
  if (st.Step() != SQLITE_ROW) return kStoreFailed;
  bytes = st.ColInt(0);
  return kStoreOk;
}

// Called by Open with mu_ held, so it must not lock. Finds the current version and then applies
// the remaining steps one by one. A version 1 database runs kMigrations[1] and onwards, while a
// new file starts at kMigrations[0].
int SqliteStorage::Migrate() {
  if (Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)") != kStoreOk) return kStoreFailed;
  int version = 0;
  {
    Stmt st(db_, "SELECT version FROM schema_version");
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
      version = static_cast<int>(st.ColInt(0));
    } else if (rc != SQLITE_DONE) {
      return kStoreFailed;
    } else {
      // With no version row, the accounts table decides: present means version 1, absent means an
      // empty database at version 0. Without this test an old database would be taken for a new
      // one.
      Stmt old(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'accounts'");
      int r = old.Step();
      if (r != SQLITE_ROW && r != SQLITE_DONE) return kStoreFailed;
      if (r == SQLITE_ROW) version = 1;  // made before the version table
    }
  }
  // Refused before any change is made, because this code does not know the newer layout.
  if (version > kSchemaVersion) {
    Log(40, "database schema version [%d] is newer than this program's [%d]\n", version, kSchemaVersion);
    return kStoreFailed;
  }
  // Each step commits together with its new version number. A crash or error therefore leaves the
  // database at a whole version, never with half the tables of the next; SQLite rolls back CREATE
  // and ALTER like other changes.
  for (; version < kSchemaVersion; ++version) {
    if (Exec("BEGIN IMMEDIATE") != kStoreOk) return kStoreFailed;
    if (Exec(kMigrations[version]) != kStoreOk) {
      Exec("ROLLBACK");
      return kStoreFailed;
    }
    // Delete and insert together keep schema_version at a single row, whether or not one was
    // there, and the readers of the table rely on that.
    Stmt del(db_, "DELETE FROM schema_version");
    Stmt ins(db_, "INSERT INTO schema_version (version) VALUES (?)");
    ins.Int(version + 1);
    if (del.Step() != SQLITE_DONE || ins.Step() != SQLITE_DONE || Exec("COMMIT") != kStoreOk) {
      Exec("ROLLBACK");
      return kStoreFailed;
    }
    Log(30, "database schema now at version [%d]\n", version + 1);
  }
  return kStoreOk;
}

int SqliteStorage::SchemaVersion(int& version) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  Stmt st(db_, "SELECT version FROM schema_version");
  if (st.Step() != SQLITE_ROW) return kStoreFailed;
  version = static_cast<int>(st.ColInt(0));
  return kStoreOk;
}

// Makes machine the active one for the account if the place is free. The test is in the UPDATE's
// own WHERE clause, so two machines claiming at once cannot both win. holder is filled only with
// kStoreExists, to show who has the account.
int SqliteStorage::ClaimMachine(int64_t uid, const std::string& machine, int64_t now, int64_t windowSeconds,
                                AccountRecord& holder) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  {
    // Free means no machine, the same machine again, or a holder silent for the whole window. With
    // last_seen 1000 and windowSeconds 300, another machine is refused at 1299 and accepted at
    // 1300. A repeated claim by the holder renews last_seen.
    Stmt st(db_,
            "UPDATE accounts SET active_machine = ?, last_seen = ? WHERE uid = ? AND "
            "(active_machine = '' OR active_machine = ? OR ? - last_seen >= ?)");
    st.Text(machine).Int(now).Int(uid).Text(machine).Int(now).Int(windowSeconds);
    if (st.Step() != SQLITE_DONE) return kStoreFailed;
    if (sqlite3_changes(db_) > 0) return kStoreOk;
  }
  // No row changed has two causes: the account does not exist, or another machine holds it. This
  // read tells them apart, and mu_ is still held, so no other thread of this storage can alter the
  // row in between.
  std::string sql = std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE uid = ?";
  Stmt st(db_, sql.c_str());
  st.Int(uid);
  int rc = st.Step();
  if (rc == SQLITE_DONE) return kStoreNotFound;
  if (rc != SQLITE_ROW) return kStoreFailed;
  ReadAccount(st, holder);
  return kStoreExists;
}

// Ends jobs that were announced at or before the given time but whose upload did not begin. A job
// that has started is spared here and left to ExpireJobs.
int SqliteStorage::ExpireUnstartedJobs(int64_t announcedBefore, int64_t& count) {
  return Change(
      "UPDATE jobs SET state = 4 WHERE state = 0 AND upload_started = 0 AND begin_time <= ?",
      [&](Stmt& st) { st.Int(announcedBefore); }, count);
}

// Keeps the first start time: later calls match no row. That still gives kStoreOk, as does an
// unknown job, because the count is dropped. now must not be 0, since 0 is the mark for not
// started.
int SqliteStorage::MarkUploadStarted(const std::string& jobId, int64_t now) {
  int64_t changed = 0;
  return Change(
      "UPDATE jobs SET upload_started = ? WHERE job_id = ? AND upload_started = 0",
      [&](Stmt& st) { st.Int(now).Text(jobId); }, changed);
}

// A known name keeps its id and gets a new address and heartbeat; a new name gets the next id. The
// holder column is left as it is, which is the difference from ClaimRouter.
int SqliteStorage::RegisterRouter(const std::string& name, const std::string& publicHost, int publicPort,
                                  int64_t now, int& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  if (Exec("BEGIN IMMEDIATE") != kStoreOk) return kStoreFailed;
  int result = kStoreOk;
  {
    // MAX over an empty table is NULL, so the first router gets 0; with ids 0, 1 and 4 the next is
    // 5. WHERE true looks idle but is needed: without it SQLite's parser would take ON CONFLICT
    // for the ON of a join.
    Stmt st(db_,
            "INSERT INTO routers (router_id, name, public_host, public_port, heartbeat) "
            "SELECT COALESCE(MAX(router_id) + 1, 0), ?, ?, ?, ? FROM routers WHERE true "
            "ON CONFLICT(name) DO UPDATE SET public_host = excluded.public_host, "
            "public_port = excluded.public_port, heartbeat = excluded.heartbeat");
    st.Text(name).Text(publicHost).Int(publicPort).Int(now);
    if (st.Step() != SQLITE_DONE) result = kStoreFailed;
  }
  if (result == kStoreOk) {
    // Read back by name because sqlite3_last_insert_rowid says nothing useful when the upsert
    // updated an existing row.
    Stmt st(db_, "SELECT router_id FROM routers WHERE name = ?");
    st.Text(name);
    if (st.Step() == SQLITE_ROW) {
      id = static_cast<int>(st.ColInt(0));
    } else {
      result = kStoreFailed;
    }
  }
  if (Exec(result == kStoreOk ? "COMMIT" : "ROLLBACK") != kStoreOk) return kStoreFailed;
  return result;
}

// kStoreNotFound tells the router that its id is not registered.
int SqliteStorage::RouterHeartbeat(int id, int64_t now) {
  return ChangeOne("UPDATE routers SET heartbeat = ? WHERE router_id = ?",
                   [&](Stmt& st) { st.Int(now).Int(id); });
}

// A router counts as live if its heartbeat is at or after since. The load is added up over the
// slots, and is 0 for a router without any; reading the small router_load table avoids a scan of
// jobs.
int SqliteStorage::ListLiveRouters(int64_t since, std::vector<RouterRecord>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  Stmt st(db_,
          "SELECT r.router_id, r.name, r.public_host, r.public_port, r.heartbeat, "
          "(SELECT COALESCE(SUM(bytes), 0) FROM router_load WHERE router_id = r.router_id) "
          "FROM routers r WHERE r.heartbeat >= ? ORDER BY r.router_id");
  st.Int(since);
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    RouterRecord r;
    r.id = static_cast<int>(st.ColInt(0));
    r.name = st.ColText(1);
    r.publicHost = st.ColText(2);
    r.publicPort = static_cast<int>(st.ColInt(3));
    r.heartbeat = st.ColInt(4);
    r.loadBytes = st.ColInt(5);
    out.push_back(std::move(r));
  }
  return rc == SQLITE_DONE ? kStoreOk : kStoreFailed;
}

// Copies four tables for LoadAll to put back. The single transaction makes all the reads see one
// state, so a job is not returned without the receivers stored along with it. Web sessions and the
// routers' holder are not part of the copy.
int SqliteStorage::ReadAll(StoreContents& out) {
  out = StoreContents();
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  if (Exec("BEGIN") != kStoreOk) return kStoreFailed;
  int rc = SQLITE_DONE;
  {
    std::string sql = std::string("SELECT ") + kAccountColumns + " FROM accounts ORDER BY uid";
    Stmt st(db_, sql.c_str());
    while ((rc = st.Step()) == SQLITE_ROW) {
      AccountRecord a;
      ReadAccount(st, a);
      out.accounts.push_back(std::move(a));
    }
  }
  // rc carries the outcome from table to table: anything but SQLITE_DONE skips the remaining reads
  // and becomes kStoreFailed at the end.
  if (rc == SQLITE_DONE) {
    Stmt st(db_, "SELECT router_id, name, public_host, public_port, heartbeat FROM routers ORDER BY router_id");
    while ((rc = st.Step()) == SQLITE_ROW) {
      RouterRecord r;
      r.id = static_cast<int>(st.ColInt(0));
      r.name = st.ColText(1);
      r.publicHost = st.ColText(2);
      r.publicPort = static_cast<int>(st.ColInt(3));
      r.heartbeat = st.ColInt(4);
      out.routers.push_back(std::move(r));
    }
  }
  if (rc == SQLITE_DONE) {
    std::string sql = std::string("SELECT ") + kJobColumns + " FROM jobs j ORDER BY j.job_id";
    Stmt st(db_, sql.c_str());
    while ((rc = st.Step()) == SQLITE_ROW) {
      JobRecord j;
      ReadJob(st, j);
      out.jobs.push_back(std::move(j));
    }
  }
  if (rc == SQLITE_DONE) {
    // Within a job the receivers keep their insertion order, so inserting them again in this order
    // makes ListReceivers return the same sequence.
    Stmt st(db_, "SELECT job_id, account, email_key, state, changed FROM receivers ORDER BY job_id, rowid");
    while ((rc = st.Step()) == SQLITE_ROW) {
      ReceiverRecord r;
      r.jobId = st.ColText(0);
      r.account = st.ColText(1);
      r.emailKey = st.ColText(2);
      r.state = static_cast<int>(st.ColInt(3));
      r.changed = st.ColInt(4);
      out.receivers.push_back(std::move(r));
    }
  }
  // Ends the read transaction on success and on failure alike. Nothing was written, so its result
  // does not matter.
  Exec("COMMIT");
  return rc == SQLITE_DONE ? kStoreOk : kStoreFailed;
}

// Fills a database that has no accounts and no jobs; otherwise it returns kStoreExists and leaves
// the contents alone. Everything is one transaction, so a single bad row undoes the whole load.
int SqliteStorage::LoadAll(const StoreContents& in) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  if (Exec("BEGIN IMMEDIATE") != kStoreOk) return kStoreFailed;
  int result = kStoreOk;
  {
    // Routers are not counted, so a router may have registered beforehand without blocking the
    // load.
    Stmt st(db_, "SELECT (SELECT COUNT(*) FROM accounts) + (SELECT COUNT(*) FROM jobs)");
    if (st.Step() != SQLITE_ROW) {
      result = kStoreFailed;
    } else if (st.ColInt(0) > 0) {
      result = kStoreExists;
    }
  }
  for (size_t i = 0; result == kStoreOk && i < in.accounts.size(); ++i) {
    const AccountRecord& a = in.accounts[i];
    // The uid is written as given, because the jobs' sender_uid refers to it. New accounts
    // continue above the highest uid loaded. email_key is computed afresh from the address.
    Stmt st(db_,
            "INSERT INTO accounts (uid, account, email, email_key, password_hash, quota_kb, profile, "
            "active_machine, last_seen, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.Int(a.uid).Text(a.account).Text(a.email).Text(EmailKey(a.email)).Text(a.passwordHash).Int(a.quotaKB);
    st.Text(a.profile).Text(a.activeMachine).Int(a.lastSeen).Int(a.created);
    if (st.Step() != SQLITE_DONE) result = kStoreFailed;
  }
  for (size_t i = 0; result == kStoreOk && i < in.routers.size(); ++i) {
    const RouterRecord& r = in.routers[i];
    // A router already present under this id is overwritten. A name that exists under a different
    // id breaks the UNIQUE rule and fails the load.
    Stmt st(db_,
            "INSERT INTO routers (router_id, name, public_host, public_port, heartbeat) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(router_id) DO UPDATE SET name = excluded.name, public_host = excluded.public_host, "
            "public_port = excluded.public_port, heartbeat = excluded.heartbeat");
    st.Int(r.id).Text(r.name).Text(r.publicHost).Int(r.publicPort).Int(r.heartbeat);
    if (st.Step() != SQLITE_DONE) result = kStoreFailed;
  }
  for (size_t i = 0; result == kStoreOk && i < in.jobs.size(); ++i) {
    const JobRecord& job = in.jobs[i];
    // There is no conflict clause here, unlike in CreateJobWithin: a duplicate job id means a
    // faulty input and must fail. The insert trigger builds router_load as the rows go in, so the
    // load needs no copying.
    Stmt st(db_,
            "INSERT INTO jobs (job_id, sender_uid, sender_acct, sender_machine, file_size, checksum, "
            "enc_alg, enc_key, router_index, router_host, router_port, begin_time, expire_time, "
            "subject, message, state, held_bytes, package_deleted, upload_started, request_id, package_digest) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.Text(job.jobId).Int(job.senderUid).Text(job.senderAcct).Text(job.senderMachine).Int(job.fileSize);
    st.Text(job.checksum).Int(job.encAlg).Text(job.encKey).Int(job.routerIndex).Text(job.routerHost);
    st.Int(job.routerPort).Int(job.beginTime).Int(job.expireTime).Text(job.subject).Text(job.message);
    st.Int(job.state).Int(job.heldBytes).Int(job.packageDeleted ? 1 : 0).Int(job.uploadStarted).Text(job.requestId);
    st.Text(job.packageDigest);
    if (st.Step() != SQLITE_DONE) result = kStoreFailed;
  }
  for (size_t i = 0; result == kStoreOk && i < in.receivers.size(); ++i) {
    const ReceiverRecord& r = in.receivers[i];
    Stmt st(db_, "INSERT INTO receivers (job_id, account, email_key, state, changed) VALUES (?, ?, ?, ?, ?)");
    st.Text(r.jobId).Text(r.account).Text(r.emailKey).Int(r.state).Int(r.changed);
    if (st.Step() != SQLITE_DONE) result = kStoreFailed;
  }
  if (Exec(result == kStoreOk ? "COMMIT" : "ROLLBACK") != kStoreOk) return kStoreFailed;
  return result;
}

// Finds the job behind a kStoreRequestSeen answer, using the same live test as CreateJobWithin. An
// empty id belongs to no request and is turned away before the query. The unique index allows at
// most one match, so one step is enough.
int SqliteStorage::FindJobByRequest(int64_t senderUid, const std::string& requestId, int64_t now, JobRecord& out) {
  if (requestId.empty()) return kStoreNotFound;
  std::vector<JobRecord> jobs;
  std::string sql = std::string("SELECT ") + kJobColumns +
                    " FROM jobs j WHERE j.sender_uid = ? AND j.request_id = ? AND j.request_id <> '' "
                    "AND j.state IN (0, 1) AND j.expire_time > ?";
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  Stmt st(db_, sql.c_str());
  st.Int(senderUid).Text(requestId).Int(now);
  int rc = st.Step();
  if (rc == SQLITE_DONE) return kStoreNotFound;
  if (rc != SQLITE_ROW) return kStoreFailed;
  ReadJob(st, out);
  return kStoreOk;
}

// Removes up to batch jobs that are finished, have their package deleted and began at or before
// sentBefore. A count below batch means that no more qualify, so a caller can repeat until then.
// The small batches keep each hold on the write lock short.
int SqliteStorage::PurgeFinishedJobs(int64_t sentBefore, int64_t batch, int64_t& count) {
  count = 0;
  // The same rows for both statements: the oldest first, ties by id.
  constexpr const char* kGone =
      "SELECT job_id FROM jobs WHERE package_deleted = 1 AND state IN (2, 3, 4) AND begin_time <= ? "
      "ORDER BY begin_time, job_id LIMIT ?";
  // Receivers must go first. Both texts pick their rows from jobs, so if the jobs were deleted
  // first, the second query would pick the next batch and strip receivers from jobs that remain.
  // The order by time and id makes LIMIT choose the same rows both times.
  const std::string receivers = std::string("DELETE FROM receivers WHERE job_id IN (") + kGone + ")";
  const std::string jobs = std::string("DELETE FROM jobs WHERE job_id IN (") + kGone + ")";
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  if (Exec("BEGIN IMMEDIATE") != kStoreOk) return kStoreFailed;
  int result = kStoreOk;
  {
    Stmt st(db_, receivers.c_str());
    st.Int(sentBefore).Int(batch);
    if (st.Step() != SQLITE_DONE) result = kStoreFailed;
  }
  if (result == kStoreOk) {
    Stmt st(db_, jobs.c_str());
    st.Int(sentBefore).Int(batch);
    if (st.Step() != SQLITE_DONE) {
      result = kStoreFailed;
    } else {
      // Counts jobs, not receivers, as the jobs statement was the last to run.
      count = sqlite3_changes(db_);
    }
  }
  if (Exec(result == kStoreOk ? "COMMIT" : "ROLLBACK") != kStoreOk) return kStoreFailed;
  if (result != kStoreOk) count = 0;
  return result;
}

// Like RegisterRouter, but a name belongs to one holder while its heartbeat is fresh. The check
// and the takeover share a transaction, so two processes can't both get the name. id is set on
// success, heldBy when the answer is kStoreExists.
int SqliteStorage::ClaimRouter(const std::string& name, const std::string& holder, const std::string& publicHost,
                               int publicPort, int64_t now, int64_t liveSince, int& id, std::string& heldBy) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  if (Exec("BEGIN IMMEDIATE") != kStoreOk) return kStoreFailed;
  int result = kStoreOk;
  {
    // A row blocks the claim only if it is live and has a different holder. With liveSince 100, a
    // heartbeat of 100 blocks and one of 99 does not, and the same holder can always claim again.
    // A live router stored without a holder blocks too, and then heldBy is empty.
    Stmt st(db_, "SELECT holder FROM routers WHERE name = ? AND heartbeat >= ? AND holder <> ?");
    st.Text(name).Int(liveSince).Text(holder);
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
      heldBy = st.ColText(0);
      result = kStoreExists;
    } else if (rc != SQLITE_DONE) {
      result = kStoreFailed;
    }
  }
  if (result == kStoreOk) {
    // Works as in RegisterRouter and also writes the holder, so a takeover keeps the router's id
    // and the jobs that refer to it.
    Stmt st(db_,
            "INSERT INTO routers (router_id, name, public_host, public_port, heartbeat, holder) "
            "SELECT COALESCE(MAX(router_id) + 1, 0), ?, ?, ?, ?, ? FROM routers WHERE true "
            "ON CONFLICT(name) DO UPDATE SET public_host = excluded.public_host, "
            "public_port = excluded.public_port, heartbeat = excluded.heartbeat, holder = excluded.holder");
    st.Text(name).Text(publicHost).Int(publicPort).Int(now).Text(holder);
    if (st.Step() != SQLITE_DONE) result = kStoreFailed;
  }
  if (result == kStoreOk) {
    Stmt st(db_, "SELECT router_id FROM routers WHERE name = ?");
    st.Text(name);
    if (st.Step() == SQLITE_ROW) {
      id = static_cast<int>(st.ColInt(0));
    } else {
      result = kStoreFailed;
    }
  }
  if (Exec(result == kStoreOk ? "COMMIT" : "ROLLBACK") != kStoreOk) return kStoreFailed;
  return result;
}

// A token hash already present leaves the stored session untouched and gives kStoreExists, so an
// existing session can't be overwritten by a new one.
int SqliteStorage::CreateWebSession(const WebSessionRecord& rec) {
  int64_t changed = 0;
  int rc = Change(
      "INSERT OR IGNORE INTO web_sessions (token_hash, uid, hash_digest, csrf, created, expires) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      [&](Stmt& st) {
        st.Text(rec.tokenHash);
        st.Int(rec.uid);
        st.Text(rec.hashDigest);
        st.Text(rec.csrf);
        st.Int(rec.created);
        st.Int(rec.expires);
      },
      changed);
  if (rc != kStoreOk) return kStoreFailed;
  return changed == 0 ? kStoreExists : kStoreOk;
}

// Does not look at the time: a session is found until its row is deleted, and out.expires is there
// for the caller to compare.
int SqliteStorage::FindWebSession(const std::string& tokenHash, WebSessionRecord& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  Stmt st(db_, "SELECT token_hash, uid, hash_digest, csrf, created, expires FROM web_sessions WHERE token_hash = ?");
  st.Text(tokenHash);
  int rc = st.Step();
  if (rc == SQLITE_DONE) return kStoreNotFound;
  if (rc != SQLITE_ROW) return kStoreFailed;
  out.tokenHash = st.ColText(0);
  out.uid = st.ColInt(1);
  out.hashDigest = st.ColText(2);
  out.csrf = st.ColText(3);
  out.created = st.ColInt(4);
  out.expires = st.ColInt(5);
  return kStoreOk;
}

int SqliteStorage::DeleteWebSession(const std::string& tokenHash) {
  return ChangeOne("DELETE FROM web_sessions WHERE token_hash = ?", [&](Stmt& st) { st.Text(tokenHash); });
}

// A session whose expires equals now is removed as well.
int SqliteStorage::DeleteExpiredWebSessions(int64_t now, int64_t& count) {
  return Change("DELETE FROM web_sessions WHERE expires <= ?", [&](Stmt& st) { st.Int(now); }, count);
}

// Returns jobs in every state, newest first, with the id settling ties so the order is stable
// between calls. SQLite reads a negative limit as no limit.
int SqliteStorage::ListJobsOfSender(int64_t senderUid, int64_t limit, std::vector<JobRecord>& out) {
  std::string sql = std::string("SELECT ") + kJobColumns +
                    " FROM jobs j WHERE j.sender_uid = ? ORDER BY j.begin_time DESC, j.job_id LIMIT ?";
  return QueryJobs(sql.c_str(), {}, {senderUid, limit}, out);
}
