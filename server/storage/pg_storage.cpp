/*
 * Stores accounts, jobs, receivers, routers and web sessions in PostgreSQL through short leases of
 * pooled connections. Open creates the pool and brings the schema up to date before the store is
 * used. Most methods bind a PgParams, run one statement and turn its rows or row count into a
 * kStore code; steps that must stand or fall together share a transaction, and returning before
 * COMMIT lets the lease roll it back. Rules that must hold across nodes rest on the database
 * itself: conditional updates, unique keys, and row, table and advisory locks. Arrival
 * notifications come in over a separate listener connection.
 */
#include "server/storage/pg_storage.h"

#include "log/log.h"
#include "server/storage/schema.h"

namespace {

// Migration n takes a database from version n to n + 1, as in the SQLite store. Texts are bytea
// (kept byte for byte), numbers bigint.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE accounts (
  uid BIGSERIAL PRIMARY KEY,
  account BYTEA NOT NULL,
  email BYTEA NOT NULL,
  email_key BYTEA NOT NULL UNIQUE,
  password_hash BYTEA NOT NULL,
  quota_kb BIGINT NOT NULL,
  profile BYTEA NOT NULL DEFAULT '',
  active_machine BYTEA NOT NULL DEFAULT '',
  last_seen BIGINT NOT NULL DEFAULT 0,
  created BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE jobs (
  job_id BYTEA PRIMARY KEY,
  sender_uid BIGINT NOT NULL,
  sender_acct BYTEA NOT NULL,
  sender_machine BYTEA NOT NULL,
  file_size BIGINT NOT NULL,
  checksum BYTEA NOT NULL,
  enc_alg BIGINT NOT NULL,
  enc_key BYTEA NOT NULL,
  router_index BIGINT NOT NULL,
  router_host BYTEA NOT NULL,
  router_port BIGINT NOT NULL,
  begin_time BIGINT NOT NULL,
  expire_time BIGINT NOT NULL,
  subject BYTEA NOT NULL DEFAULT '',
  message BYTEA NOT NULL DEFAULT '',
  state BIGINT NOT NULL,
  held_bytes BIGINT NOT NULL DEFAULT 0,
  package_deleted BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX jobs_sender ON jobs(sender_uid, state);
CREATE TABLE receivers (
  seq BIGSERIAL,
  job_id BYTEA NOT NULL,
  account BYTEA NOT NULL,
  email_key BYTEA NOT NULL,
  state BIGINT NOT NULL,
  changed BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (job_id, email_key)
);
CREATE INDEX receivers_email ON receivers(email_key, state);
)sql",
    R"sql(
CREATE TABLE routers (
  router_id BIGINT PRIMARY KEY,
  name BYTEA NOT NULL UNIQUE,
  public_host BYTEA NOT NULL,
  public_port BIGINT NOT NULL,
  heartbeat BIGINT NOT NULL DEFAULT 0
);
INSERT INTO routers (router_id, name, public_host, public_port, heartbeat)
  SELECT router_index, convert_to(router_index::text, 'UTF8'),
         (array_agg(router_host ORDER BY begin_time DESC))[1], MAX(router_port), 0
  FROM jobs GROUP BY router_index;
ALTER TABLE jobs ADD COLUMN upload_started BIGINT NOT NULL DEFAULT 0;
UPDATE jobs SET upload_started = begin_time WHERE held_bytes > 0 OR state <> 0;
CREATE INDEX jobs_router ON jobs(router_index, package_deleted);
)sql",
    R"sql(
CREATE TABLE router_load (
  router_id BIGINT NOT NULL,
  slot BIGINT NOT NULL,
  bytes BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (router_id, slot)
);
INSERT INTO router_load (router_id, slot, bytes)
  SELECT router_index, 0, SUM(CASE WHEN state = 0 THEN file_size ELSE held_bytes END)
  FROM jobs WHERE package_deleted = 0 GROUP BY router_index;
CREATE FUNCTION jobs_router_load() RETURNS trigger LANGUAGE plpgsql AS $f$
DECLARE
  was BIGINT := 0;
  becomes BIGINT := 0;
BEGIN
  IF TG_OP <> 'INSERT' THEN
    was := CASE WHEN OLD.package_deleted <> 0 THEN 0 WHEN OLD.state = 0 THEN OLD.file_size ELSE OLD.held_bytes END;
  END IF;
  IF TG_OP <> 'DELETE' THEN
    becomes := CASE WHEN NEW.package_deleted <> 0 THEN 0 WHEN NEW.state = 0 THEN NEW.file_size
                    ELSE NEW.held_bytes END;
  END IF;
  IF TG_OP = 'UPDATE' AND OLD.router_index = NEW.router_index THEN
    becomes := becomes - was;
    was := 0;
  END IF;
  IF was <> 0 THEN
    INSERT INTO router_load AS l (router_id, slot, bytes)
      VALUES (OLD.router_index, CASE WHEN length(OLD.job_id) > 0
                                     THEN get_byte(OLD.job_id, length(OLD.job_id) - 1) % 8 ELSE 0 END, -was)
      ON CONFLICT (router_id, slot) DO UPDATE SET bytes = l.bytes + EXCLUDED.bytes;
  END IF;
  IF becomes <> 0 THEN
    INSERT INTO router_load AS l (router_id, slot, bytes)
      VALUES (NEW.router_index, CASE WHEN length(NEW.job_id) > 0
                                     THEN get_byte(NEW.job_id, length(NEW.job_id) - 1) % 8 ELSE 0 END, becomes)
      ON CONFLICT (router_id, slot) DO UPDATE SET bytes = l.bytes + EXCLUDED.bytes;
  END IF;
  RETURN NULL;
END
$f$;
CREATE TRIGGER jobs_router_load AFTER INSERT OR DELETE OR UPDATE OF state, held_bytes, package_deleted, file_size,
  router_index ON jobs FOR EACH ROW EXECUTE FUNCTION jobs_router_load();
CREATE INDEX jobs_live_expiry ON jobs(expire_time) WHERE state IN (0, 1);
CREATE INDEX jobs_unstarted ON jobs(begin_time) WHERE state = 0 AND upload_started = 0;
CREATE INDEX jobs_gone ON jobs(begin_time) WHERE package_deleted = 1;
ALTER TABLE jobs ADD COLUMN request_id BYTEA NOT NULL DEFAULT '';
CREATE UNIQUE INDEX jobs_request ON jobs(sender_uid, request_id) WHERE request_id <> ''::bytea;
ALTER TABLE routers ADD COLUMN holder BYTEA NOT NULL DEFAULT '';
)sql",
    R"sql(
ALTER TABLE jobs ADD COLUMN package_digest BYTEA NOT NULL DEFAULT '';
)sql",
    R"sql(
CREATE TABLE web_sessions (
  token_hash BYTEA PRIMARY KEY,
  uid BIGINT NOT NULL,
  hash_digest BYTEA NOT NULL,
  csrf BYTEA NOT NULL,
  created BIGINT NOT NULL,
  expires BIGINT NOT NULL
);
CREATE INDEX web_sessions_expiry ON web_sessions(expires);
)sql",
};
// kMigrations[n] runs when the database is at version n, so a new step goes at the end and
// kSchemaVersion rises with it; the assert stops the build when only one of the two changes. A
// step edited in place does not run again in a database already past it.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion);

// Any key, the same in every node: the migrations run one node at a time.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(4850115893437665601)";
// Another key, held by the node running a sweep: the sweeps of several nodes take turns instead
// of waiting on each other's rows.
constexpr const char* kSweepLock = "SELECT pg_try_advisory_xact_lock(4850115893437665602)::int";

// Reads columns 0 to 8 by position, so kAccountColumns and this function have to change together,
// order included.
void ReadAccount(const PgResult& r, int row, AccountRecord& a) {
  a.uid = r.Int(row, 0);
  a.account = r.Text(row, 1);
  a.email = r.Text(row, 2);
  a.passwordHash = r.Text(row, 3);
  a.quotaKB = r.Int(row, 4);
  a.profile = r.Text(row, 5);
  a.activeMachine = r.Text(row, 6);
  a.lastSeen = r.Int(row, 7);
  a.created = r.Int(row, 8);
}

// Reads by position from 0 (job_id) to 20 (package_digest), so a column added to kJobColumns must
// be matched here in the same place.
void ReadJob(const PgResult& r, int row, JobRecord& j) {
  j.jobId = r.Text(row, 0);
  j.senderUid = r.Int(row, 1);
  j.senderAcct = r.Text(row, 2);
  j.senderMachine = r.Text(row, 3);
  j.fileSize = r.Int(row, 4);
  j.checksum = r.Text(row, 5);
  j.encAlg = static_cast<int>(r.Int(row, 6));
  j.encKey = r.Text(row, 7);
  j.routerIndex = static_cast<int>(r.Int(row, 8));
  j.routerHost = r.Text(row, 9);
  j.routerPort = static_cast<int>(r.Int(row, 10));
  j.beginTime = r.Int(row, 11);
  j.expireTime = r.Int(row, 12);
  j.subject = r.Text(row, 13);
  j.message = r.Text(row, 14);
  j.state = static_cast<int>(r.Int(row, 15));
  j.heldBytes = r.Int(row, 16);
  j.packageDeleted = r.Int(row, 17) != 0;
  j.uploadStarted = r.Int(row, 18);
  j.requestId = r.Text(row, 19);
  j.packageDigest = r.Text(row, 20);
}

// Ends with the alias j, so callers can append a JOIN, WHERE or ORDER BY that names columns as
// j.state and the like. The text is built once, on first use.
const std::string& JobSelect() {
  static const std::string s = std::string("SELECT ") + kJobColumns + " FROM jobs j ";
  return s;
}
const std::string& AccountSelect() {
  static const std::string s = std::string("SELECT ") + kAccountColumns + " FROM accounts ";
  return s;
}

// Placeholders $1 to $21 match JobParams one for one. The conflict clause covers job_id alone: an
// id that exists already inserts nothing and shows as 0 affected rows, while a clash on the
// sender's request id (index jobs_request) is still an error.
constexpr const char* kInsertJob =
    "INSERT INTO jobs (job_id, sender_uid, sender_acct, sender_machine, file_size, checksum, enc_alg, "
    "enc_key, router_index, router_host, router_port, begin_time, expire_time, subject, message, state, "
    "held_bytes, package_deleted, upload_started, request_id, package_digest) VALUES ($1, $2, $3, $4, $5, $6, $7, "
    "$8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21) ON CONFLICT (job_id) DO NOTHING";

// The order of these calls is the numbering in kInsertJob: jobId is $1, packageDigest is $21. A
// field added to one has to be added to the other at the same place.
PgParams JobParams(const JobRecord& job) {
  PgParams p;
  p.Text(job.jobId).Int(job.senderUid).Text(job.senderAcct).Text(job.senderMachine).Int(job.fileSize);
  p.Text(job.checksum).Int(job.encAlg).Text(job.encKey).Int(job.routerIndex).Text(job.routerHost);
  p.Int(job.routerPort).Int(job.beginTime).Int(job.expireTime).Text(job.subject).Text(job.message);
  p.Int(job.state).Int(job.heldBytes).Int(job.packageDeleted ? 1 : 0).Int(job.uploadStarted).Text(job.requestId);
  p.Text(job.packageDigest);
  return p;
}

// A receiver listed twice for one job leaves a single row; the second insert succeeds with 0 rows
// affected.
constexpr const char* kInsertReceiver =
    "INSERT INTO receivers (job_id, account, email_key, state, changed) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (job_id, email_key) DO NOTHING";

}  // namespace

PgStorage::~PgStorage() {
  Close();
}

// The listener goes first, which joins its thread, so its watch gets no callback after Close.
// pool_ itself is kept: later calls that want a connection from it find it closed and return
// kStoreFailed.
void PgStorage::Close() {
  arrivals_.reset();
  if (pool_) pool_->Close();
}

int PgStorage::Open(const std::string& conninfo, int poolSize) {
  // Kept for WatchArrivals, whose listener connects with the same text outside the pool.
  conninfo_ = conninfo;
  pool_ = std::make_unique<PgPool>(conninfo, poolSize);
  if (Migrate() != kStoreOk) {
    pool_->Close();
    return kStoreFailed;
  }
  return kStoreOk;
}

// Runs all pending steps in one transaction, so a failure at any of them leaves the database at
// the version it had. A fresh database has no version row and counts as version 0; one at version
// 3 runs kMigrations[3] and kMigrations[4].
int PgStorage::Migrate() {
  PgPool::Lease l;
  if (pool_->Acquire(l) != 0) return kStoreFailed;
  // The lock comes before the version table is created or read: a second node starting at the same
  // time waits here, then reads the version the first one committed and has no step left to run.
  if (l.Exec("BEGIN") != 0 || l.Exec(kMigrationLock) != 0 ||
      l.Exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)") != 0) {
    return kStoreFailed;
  }
  PgResult v = l.Run("SELECT version FROM schema_version");
  if (!v.ok()) return kStoreFailed;
  int version = v.rows() > 0 ? static_cast<int>(v.Int(0, 0)) : 0;
  // An older program must not work on a schema it does not know.
  if (version > kSchemaVersion) {
    Log(40, "database schema version [%d] is newer than this program's [%d]\n", version, kSchemaVersion);
    return kStoreFailed;
  }
  for (int from = version; from < kSchemaVersion; ++from) {
    if (l.Exec(kMigrations[from]) != 0) return kStoreFailed;
    Log(30, "database schema now at version [%d]\n", from + 1);
  }
  PgParams p;
  p.Int(kSchemaVersion);
  // Delete and insert leave exactly one row whether or not there was one before, as SchemaVersion
  // requires.
  if (!l.Run("DELETE FROM schema_version").ok() ||
      !l.Run("INSERT INTO schema_version (version) VALUES ($1)", p).ok()) {
    return kStoreFailed;
  }
  return l.Exec("COMMIT") == 0 ? kStoreOk : kStoreFailed;
}

int PgStorage::SchemaVersion(int& version) {
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  PgResult r = l.Run("SELECT version FROM schema_version");
  if (!r.ok() || r.rows() != 1) return kStoreFailed;
  version = static_cast<int>(r.Int(0, 0));
  return kStoreOk;
}

// UPDATE counts the rows its WHERE matched even when the values stay the same, so kStoreNotFound
// means that no row matched, not that nothing changed.
int PgStorage::Change(const char* sql, const PgParams& p) {
  int64_t count = 0;
  if (ChangeCount(sql, p, count) != kStoreOk) return kStoreFailed;
  return count == 0 ? kStoreNotFound : kStoreOk;
}

// Runs one statement as its own transaction. Zero rows is a success here, which CreateWebSession
// and DeleteExpiredWebSessions rely on; Change is the form that treats it as not found.
int PgStorage::ChangeCount(const char* sql, const PgParams& p, int64_t& count) {
  count = 0;
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  PgResult r = l.Run(sql, p);
  if (!r.ok()) return kStoreFailed;
  count = r.affected();
  return kStoreOk;
}

// sql must select kJobColumns first, as JobSelect does. Run returns with the rows already in
// client memory, so out is complete or, on failure, empty.
int PgStorage::QueryJobs(const char* sql, const PgParams& p, std::vector<JobRecord>& out) {
  out.clear();
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  PgResult r = l.Run(sql, p);
  if (!r.ok()) return kStoreFailed;
  for (int i = 0; i < r.rows(); ++i) {
    JobRecord j;
    ReadJob(r, i, j);
    out.push_back(std::move(j));
  }
  return kStoreOk;
}

int PgStorage::QueryAccounts(const char* sql, const PgParams& p, std::vector<AccountRecord>& out) {
  out.clear();
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  PgResult r = l.Run(sql, p);
  if (!r.ok()) return kStoreFailed;
  for (int i = 0; i < r.rows(); ++i) {
    out.emplace_back();
    ReadAccount(r, i, out.back());
  }
  return kStoreOk;
}

int PgStorage::CreateAccount(AccountRecord& rec) {
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  PgParams p;
  p.Text(rec.account).Text(rec.email).Text(EmailKey(rec.email)).Text(rec.passwordHash).Int(rec.quotaKB);
  p.Text(rec.profile).Text(rec.activeMachine).Int(rec.lastSeen).Int(rec.created);
  PgResult r = l.Run(
      "INSERT INTO accounts (account, email, email_key, password_hash, quota_kb, profile, active_machine, "
      "last_seen, created) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (email_key) DO NOTHING "
      "RETURNING uid",
      p);
  if (!r.ok()) return kStoreFailed;
  if (r.rows() == 0) return kStoreExists;
  rec.uid = r.Int(0, 0);
  return kStoreOk;
}

int PgStorage::FindAccountByUid(int64_t uid, AccountRecord& out) {
  static const std::string sql = AccountSelect() + "WHERE uid = $1";
  PgParams p;
  p.Int(uid);
  std::vector<AccountRecord> accounts;
  if (QueryAccounts(sql.c_str(), p, accounts) != kStoreOk) return kStoreFailed;
  if (accounts.empty()) return kStoreNotFound;
  out = std::move(accounts[0]);
  return kStoreOk;
}

// Looks up by EmailKey(email), the same derivation CreateAccount stores, so the address as typed
// is not what is compared.
int PgStorage::FindAccountByEmail(const std::string& email, AccountRecord& out) {
  static const std::string sql = AccountSelect() + "WHERE email_key = $1";
  PgParams p;
  p.Text(EmailKey(email));
  std::vector<AccountRecord> accounts;
  if (QueryAccounts(sql.c_str(), p, accounts) != kStoreOk) return kStoreFailed;
  if (accounts.empty()) return kStoreNotFound;
  out = std::move(accounts[0]);
  return kStoreOk;
}

int PgStorage::UpdatePasswordHash(int64_t uid, const std::string& hash) {
  PgParams p;
  p.Text(hash).Int(uid);
  return Change("UPDATE accounts SET password_hash = $1 WHERE uid = $2", p);
}

// Sets the machine without asking which one holds the account; ClaimMachine is the conditional
// form.
int PgStorage::UpdateActivity(int64_t uid, const std::string& machine, int64_t now) {
  PgParams p;
  p.Text(machine).Int(now).Int(uid);
  return Change("UPDATE accounts SET active_machine = $1, last_seen = $2 WHERE uid = $3", p);
}

// Takes the account for machine when none is recorded, when it is already this one, or when the
// recorded one has been silent for windowSeconds. With last_seen 1000 and a window of 60, another
// machine is refused at 1059 and succeeds at 1060. A refusal returns kStoreExists and fills
// holder.
int PgStorage::ClaimMachine(int64_t uid, const std::string& machine, int64_t now, int64_t windowSeconds,
                            AccountRecord& holder) {
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  // One conditional update: a second node's update of the same row waits for this one and then
  // tests the condition again against the row as this one left it.
  PgParams p;
  p.Text(machine).Int(now).Int(uid).Int(windowSeconds);
  PgResult r = l.Run(
      "UPDATE accounts SET active_machine = $1, last_seen = $2 WHERE uid = $3 AND "
      "(active_machine = ''::bytea OR active_machine = $1 OR $2 - last_seen >= $4)",
      p);
  if (!r.ok()) return kStoreFailed;
  if (r.affected() > 0) return kStoreOk;
  // No row updated means either another holder or no such account; this read tells them apart. It
  // is a statement of its own, so holder shows the row as it is now, which may already differ from
  // what the update saw.
  static const std::string sql = AccountSelect() + "WHERE uid = $1";
  PgParams q;
  q.Int(uid);
  PgResult a = l.Run(sql.c_str(), q);
  if (!a.ok()) return kStoreFailed;
  if (a.rows() == 0) return kStoreNotFound;
  ReadAccount(a, 0, holder);
  return kStoreExists;
}

// Checks the sender's request id, send limit and quota, then inserts the job with its receivers,
// all in one transaction. INT64_MAX switches a limit off. The counts can be relied on because the
// sender's lock is taken first: each later statement then sees the jobs that the previous holder
// of the lock committed.
int PgStorage::CreateJobWithin(const JobRecord& job, const std::vector<ReceiverRecord>& receivers,
                               const JobLimits& limits) {
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  if (l.Exec("BEGIN") != 0) return kStoreFailed;
  const bool limited = limits.quotaBytes != INT64_MAX || limits.sendLimit != INT64_MAX;
  if (limited || !job.requestId.empty()) {
    // A lock on the sender's uid, held to the end of the transaction, makes every SendFile of one
    // sender, on any node, take its turn.
    PgParams who;
    // The uid itself is the key, in the same key space as kMigrationLock and kSweepLock. Another
    // sender has another key and is not held up.
    who.Int(job.senderUid);
    if (!l.Run("SELECT pg_advisory_xact_lock($1)", who).ok()) return kStoreFailed;
  }
  if (!job.requestId.empty()) {
    // A live job of this request answers for it; a finished one gives its id up.
    PgParams p;
    p.Int(job.senderUid).Text(job.requestId).Int(limits.now);
    PgResult seen = l.Run(
        "SELECT COUNT(*) FROM jobs WHERE sender_uid = $1 AND request_id = $2 AND request_id <> ''::bytea "
        "AND state IN (0, 1) AND expire_time > $3",
        p);
    if (!seen.ok() || seen.rows() != 1) return kStoreFailed;
    // Tested before the limits, so a request sent again is answered as seen even when its first
    // job has used up the quota.
    if (seen.Int(0, 0) > 0) return kStoreRequestSeen;
    PgParams q;
    q.Int(job.senderUid).Text(job.requestId);
    // The unique index jobs_request still holds the id of a finished or expired job; clearing it
    // lets the insert below use the id again. If a later check refuses the new job, the rollback
    // brings the old id back.
    if (!l.Run("UPDATE jobs SET request_id = ''::bytea WHERE sender_uid = $1 AND request_id = $2 "
               "AND request_id <> ''::bytea",
               q)
             .ok()) {
      return kStoreFailed;
    }
  }
  if (limited) {
    PgParams p;
    p.Int(job.senderUid).Int(limits.now);
    PgResult r = l.Run(
        "SELECT COALESCE(SUM(file_size), 0)::bigint, COUNT(*) FROM jobs WHERE sender_uid = $1 "
        "AND state IN (0, 1) AND expire_time > $2",
        p);
    if (!r.ok() || r.rows() != 1) return kStoreFailed;
    // With a sendLimit of 3, three live jobs refuse a fourth. With quotaBytes 100 and 70 bytes
    // live, a file of 30 fits and one of 31 does not.
    if (r.Int(0, 1) >= limits.sendLimit) return kStoreOverLimit;
    if (r.Int(0, 0) + job.fileSize > limits.quotaBytes) return kStoreOverQuota;
  }
  PgResult ins = l.Run(kInsertJob, JobParams(job));
  if (!ins.ok()) return kStoreFailed;
  if (ins.affected() == 0) return kStoreExists;  // the lease rolls back
  // The rows take job.jobId, not rc.jobId. The order of insertion sets seq, by which ListReceivers
  // sorts.
  for (const ReceiverRecord& rc : receivers) {
    PgParams p;
    p.Text(job.jobId).Text(rc.account).Text(rc.emailKey).Int(rc.state).Int(rc.changed);
    if (!l.Run(kInsertReceiver, p).ok()) return kStoreFailed;
  }
  return l.Exec("COMMIT") == 0 ? kStoreOk : kStoreFailed;
}

int PgStorage::FindJob(const std::string& jobId, JobRecord& out) {
  static const std::string sql = JobSelect() + "WHERE j.job_id = $1";
  PgParams p;
  p.Text(jobId);
  std::vector<JobRecord> jobs;
  if (QueryJobs(sql.c_str(), p, jobs) != kStoreOk) return kStoreFailed;
  if (jobs.empty()) return kStoreNotFound;
  out = std::move(jobs[0]);
  return kStoreOk;
}

int PgStorage::ListReceivers(const std::string& jobId, std::vector<ReceiverRecord>& out) {
  out.clear();
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  PgParams p;
  p.Text(jobId);
  PgResult r =
      l.Run("SELECT job_id, account, email_key, state, changed FROM receivers WHERE job_id = $1 ORDER BY seq", p);
  if (!r.ok()) return kStoreFailed;
  for (int i = 0; i < r.rows(); ++i) {
    ReceiverRecord rc;
    rc.jobId = r.Text(i, 0);
    rc.account = r.Text(i, 1);
    rc.emailKey = r.Text(i, 2);
    rc.state = static_cast<int>(r.Int(i, 3));
    rc.changed = r.Int(i, 4);
    out.push_back(std::move(rc));
  }
  return kStoreOk;
}

// Lists what the receiver can fetch now: its own row still waiting (state 0), the job uploaded
// (state 1) and not past its expiry. The oldest comes first, and job_id settles equal times so
// that the order is stable.
int PgStorage::ListJobsForReceiver(const std::string& emailKey, int64_t now, std::vector<JobRecord>& out) {
  static const std::string sql = JobSelect() +
                                 "JOIN receivers r ON r.job_id = j.job_id WHERE r.email_key = $1 AND r.state = 0 "
                                 "AND j.state = 1 AND j.expire_time > $2 ORDER BY j.begin_time, j.job_id";
  PgParams p;
  p.Text(emailKey).Int(now);
  return QueryJobs(sql.c_str(), p, out);
}

int PgStorage::SenderLiveJobs(int64_t senderUid, int64_t now, int64_t& bytes, int64_t& count) {
  bytes = 0;
  count = 0;
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  PgParams p;
  p.Int(senderUid).Int(now);
  // SUM over bigint yields numeric, whose binary form PgResult::Int can't read, hence the cast;
  // COALESCE turns the NULL of an empty sum into 0. The condition is the one CreateJobWithin
  // counts by, so both agree on which jobs are live.
  PgResult r = l.Run(
      "SELECT COALESCE(SUM(file_size), 0)::bigint, COUNT(*) FROM jobs WHERE sender_uid = $1 "
      "AND state IN (0, 1) AND expire_time > $2",
      p);
  if (!r.ok() || r.rows() != 1) return kStoreFailed;
  bytes = r.Int(0, 0);
  count = r.Int(0, 1);
  return kStoreOk;
}

// Counts the jobs this machine has announced but not finished uploading (state 0). Expired ones
// drop out by time, even before a sweep has changed their state.
int PgStorage::SenderUploadsUnderWay(int64_t senderUid, const std::string& machine, int64_t now,
                                     int64_t& count) {
  count = 0;
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  PgParams p;
  p.Int(senderUid).Text(machine).Int(now);
  PgResult r = l.Run(
      "SELECT COUNT(*) FROM jobs WHERE sender_uid = $1 AND sender_machine = $2 AND state = 0 "
      "AND expire_time > $3",
      p);
  if (!r.ok() || r.rows() != 1) return kStoreFailed;
  count = r.Int(0, 0);
  return kStoreOk;
}

// The NOTIFY of a job's waiting receivers (EncodeArrivalPayload), as a statement's last part
// after the change "u" (which returns the job_id it changed): one statement, so the note is sent
// exactly when the change commits. The statement's row: the jobs changed, the notes sent.
const std::string kArrivalNote =
    ", n AS (SELECT pg_notify('cargolane_arrival', string_agg(encode(r.email_key, 'hex'), ' ')) FROM "
    "receivers r JOIN u ON r.job_id = u.job_id WHERE r.state = 0 HAVING COUNT(*) > 0) "
    "SELECT (SELECT COUNT(*) FROM u), (SELECT COUNT(*) FROM n)";
// This text and the next are built at program start from kArrivalNote, which must stay above them:
// globals of one file are initialized from top to bottom. The final SELECT has to read n, or
// PostgreSQL would skip that part and send no note; HAVING leaves n empty when no receiver is
// waiting.
const std::string kMarkUploadedNoted =
    "WITH u AS (UPDATE jobs SET state = 1, subject = $1, message = $2 WHERE job_id = $3 AND state = 0 "
    "RETURNING job_id)" + kArrivalNote;
const std::string kSetJobStateNoted =
    "WITH u AS (UPDATE jobs SET state = $1 WHERE job_id = $2 RETURNING job_id)" + kArrivalNote;

// Moves a job from state 0 to 1 only, so a second call, or one for a job that has ended meanwhile,
// changes nothing and returns kStoreNotFound. The statement yields one row either way, so the
// count inside that row tells the outcome, not the number of rows.
int PgStorage::MarkUploaded(const std::string& jobId, const std::string& subject, const std::string& message) {
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  PgParams p;
  p.Text(subject).Text(message).Text(jobId);
  PgResult r = l.Run(kMarkUploadedNoted.c_str(), p);
  if (!r.ok() || r.rows() != 1) return kStoreFailed;
  return r.Int(0, 0) == 0 ? kStoreNotFound : kStoreOk;
}

// A cancellation takes the noted form, which also wakes the receivers still waiting; other states
// go through the plain update. The job's old state is not tested in either case.
int PgStorage::SetJobState(const std::string& jobId, int state) {
  if (state != kJobCancelled) {
    PgParams p;
    p.Int(state).Text(jobId);
    return Change("UPDATE jobs SET state = $1 WHERE job_id = $2", p);
  }
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  PgParams p;
  p.Int(state).Text(jobId);
  PgResult r = l.Run(kSetJobStateNoted.c_str(), p);
  if (!r.ok() || r.rows() != 1) return kStoreFailed;
  return r.Int(0, 0) == 0 ? kStoreNotFound : kStoreOk;
}

int PgStorage::WatchArrivals(ArrivalWatch watch) {
  // One watch per store: a second call fails until Close has removed the first.
  if (!pool_ || arrivals_) return kStoreFailed;
  arrivals_ = std::make_unique<PgArrivalListener>();
  if (arrivals_->Start(conninfo_, std::move(watch)) != 0) {
    // Dropped so that a later call can try again.
    arrivals_.reset();
    return kStoreFailed;
  }
  return kStoreOk;
}

// Records one receiver's state and, once none of the job's receivers is left in state 0, moves the
// job to state 2. With two receivers, the first to finish leaves the job as it is and the second
// completes it. A job already past states 0 and 1 keeps its state.
int PgStorage::SetReceiverState(const std::string& jobId, const std::string& emailKey, int state, int64_t now) {
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  if (l.Exec("BEGIN") != 0) return kStoreFailed;
  // The job's row lock: two last receivers on two nodes take turns, so the second sees the first.
  PgParams id;
  id.Text(jobId);
  if (!l.Run("SELECT 1 FROM jobs WHERE job_id = $1 FOR UPDATE", id).ok()) return kStoreFailed;
  PgParams p;
  p.Int(state).Int(now).Text(jobId).Text(emailKey);
  PgResult r = l.Run("UPDATE receivers SET state = $1, changed = $2 WHERE job_id = $3 AND email_key = $4", p);
  if (!r.ok()) return kStoreFailed;
  // Also the answer for an unknown job id, since the locking SELECT above accepts finding no row.
  // The lease's rollback frees the row lock.
  if (r.affected() == 0) return kStoreNotFound;
  if (!l.Run("UPDATE jobs SET state = 2 WHERE job_id = $1 AND state IN (0, 1) AND NOT EXISTS "
             "(SELECT 1 FROM receivers WHERE job_id = $1 AND state = 0)",
             id)
           .ok()) {
    return kStoreFailed;
  }
  return l.Exec("COMMIT") == 0 ? kStoreOk : kStoreFailed;
}

// Runs one sweep statement while holding the sweep lock. counted says where the number of jobs is
// found: in the statement's single result row, or in the command's own row count. A node that
// doesn't get the lock returns kStoreOk with count 0 at once, so a 0 does not prove that nothing
// is due.
int PgStorage::SweepChange(const char* sql, const PgParams& p, bool counted, int64_t& count) {
  count = 0;
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  if (l.Exec("BEGIN") != 0) return kStoreFailed;
  // Gives 1 when the lock was taken and 0 when another node has it, without waiting. The lock ends
  // with the transaction, so each return below frees it.
  PgResult turn = l.Run(kSweepLock);
  if (!turn.ok() || turn.rows() != 1) return kStoreFailed;
  if (turn.Int(0, 0) != 1) return l.Exec("COMMIT") == 0 ? kStoreOk : kStoreFailed;  // another node sweeps
  PgResult r = l.Run(sql, p);
  if (!r.ok()) return kStoreFailed;
  // count is set only after the commit, so a failed sweep reports 0.
  if (l.Exec("COMMIT") != 0) return kStoreFailed;
  count = counted ? (r.rows() == 1 ? r.Int(0, 0) : 0) : r.affected();
  return kStoreOk;
}

// expire_time <= now is the exact opposite of the expire_time > now by which live jobs are chosen:
// with expire_time 500, a job is live at 499 and expired at 500.
int PgStorage::ExpireJobs(int64_t now, int64_t& count) {
  PgParams p;
  p.Int(now);
  return SweepChange("UPDATE jobs SET state = 4 WHERE state IN (0, 1) AND expire_time <= $1", p, false, count);
}

// Ends jobs announced at or before the given time whose upload never began. MarkUploadStarted sets
// upload_started and so takes a job out of this sweep's reach; ExpireJobs still applies to it.
int PgStorage::ExpireUnstartedJobs(int64_t announcedBefore, int64_t& count) {
  PgParams p;
  p.Int(announcedBefore);
  return SweepChange("UPDATE jobs SET state = 4 WHERE state = 0 AND upload_started = 0 AND begin_time <= $1", p,
                     false, count);
}

// Removes at most batch jobs, oldest first, with their receivers. package_deleted = 1 is required
// because ListPackagesToDelete finds packages through the job rows: a job removed earlier would
// leave its package behind. count is the number of jobs, not of receivers. PostgreSQL runs the rcv
// part although nothing reads it, because it changes data.
int PgStorage::PurgeFinishedJobs(int64_t sentBefore, int64_t batch, int64_t& count) {
  PgParams p;
  p.Int(sentBefore).Int(batch);
  return SweepChange(
      "WITH gone AS (DELETE FROM jobs WHERE job_id IN (SELECT job_id FROM jobs WHERE package_deleted = 1 AND "
      "state IN (2, 3, 4) AND begin_time <= $1 ORDER BY begin_time, job_id LIMIT $2) RETURNING job_id), "
      "rcv AS (DELETE FROM receivers WHERE job_id IN (SELECT job_id FROM gone)) "
      "SELECT COUNT(*) FROM gone",
      p, true, count);
}

int PgStorage::FindJobByRequest(int64_t senderUid, const std::string& requestId, int64_t now, JobRecord& out) {
  // Jobs sent without a request id all store an empty one, so an empty id must not match. For
  // other ids the index jobs_request allows one row per sender at most.
  if (requestId.empty()) return kStoreNotFound;
  static const std::string sql = JobSelect() +
                                 "WHERE j.sender_uid = $1 AND j.request_id = $2 AND j.request_id <> ''::bytea "
                                 "AND j.state IN (0, 1) AND j.expire_time > $3";
  PgParams p;
  p.Int(senderUid).Text(requestId).Int(now);
  std::vector<JobRecord> jobs;
  if (QueryJobs(sql.c_str(), p, jobs) != kStoreOk) return kStoreFailed;
  if (jobs.empty()) return kStoreNotFound;
  out = std::move(jobs[0]);
  return kStoreOk;
}

// Renews the claim and reads the sender's totals and the receiver's jobs in one round trip. The
// part l is an aggregate and so gives one row even without jobs, and the LEFT JOIN keeps that row;
// a result with no row at all is therefore a failure.
int PgStorage::KeepAliveRound(int64_t uid, const std::string& machine, const std::string& emailKey, int64_t now,
                              int64_t windowSeconds, KeepAliveView& out) {
  out = KeepAliveView();
  // One statement: the claim (as ClaimMachine), the sender's live total and the receiver's jobs
  // (one row with no job when there is none). The job rows are read only when the claim held.
  static const std::string sql =
      std::string(
          "WITH c AS (UPDATE accounts SET active_machine = $2, last_seen = $3 WHERE uid = $1 AND "
          "(active_machine = ''::bytea OR active_machine = $2 OR $3 - last_seen >= $4) RETURNING uid), "
          "l AS (SELECT COALESCE(SUM(file_size), 0)::bigint AS b, COUNT(*) AS n FROM jobs WHERE sender_uid = $1 "
          "AND state IN (0, 1) AND expire_time > $3) SELECT ") +
      kJobColumns +
      ", (SELECT COUNT(*) FROM c), l.b, l.n FROM l LEFT JOIN (jobs j JOIN receivers r ON r.job_id = j.job_id) "
      "ON EXISTS (SELECT 1 FROM c) AND r.email_key = $5 AND r.state = 0 AND j.state = 1 AND j.expire_time > $3 "
      "ORDER BY j.begin_time, j.job_id";
  PgResult r;
  {
    // This scope gives the connection back before the fallback below needs one of its own; with a
    // pool of one, keeping it would leave the fallback waiting for its own caller. The rows stay
    // valid, since r owns them.
    PgPool::Lease l;
    if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
    PgParams p;
    p.Int(uid).Text(machine).Int(now).Int(windowSeconds).Text(emailKey);
    r = l.Run(sql.c_str(), p);
  }
  if (!r.ok() || r.rows() < 1) return kStoreFailed;
  constexpr int kClaimed = 20;  // after the job columns
  // Not claimed (another machine holds the account, or there is no account): the rare path asks
  // again one step at a time, which also names the holder.
  if (r.Int(0, kClaimed) == 0) return Storage::KeepAliveRound(uid, machine, emailKey, now, windowSeconds, out);
  out.claimed = true;
  out.liveBytes = r.Int(0, kClaimed + 1);
  out.liveCount = r.Int(0, kClaimed + 2);
  for (int i = 0; i < r.rows(); ++i) {
    // job_id is a primary key, so NULL here marks the LEFT JOIN's row without a job.
    if (r.Null(i, 0)) continue;
    out.jobs.emplace_back();
    ReadJob(r, i, out.jobs.back());
  }
  return kStoreOk;
}

// hashDigest is compared with sha256() of the stored password hash, so it has to be the 32 raw
// bytes, not hex text. Once the stored hash changes, an old digest no longer matches and the
// statement's update leaves the account alone.
int PgStorage::KeepAliveVerified(int64_t uid, const std::string& hashDigest, const std::string& machine, int64_t now,
                                 int64_t windowSeconds, KeepAliveView& out) {
  out = KeepAliveView();
  // KeepAliveRound's statement behind a check of the stored hash: the account row (a) only while
  // its hash is the one the caller verified, the claim (c) under the same condition, the receiver's
  // jobs by the account's own e-mail key.
  static const std::string sql =
      std::string(
          "WITH a AS (SELECT email_key, quota_kb FROM accounts WHERE uid = $1 AND sha256(password_hash) = $5), "
          "c AS (UPDATE accounts SET active_machine = $2, last_seen = $3 WHERE uid = $1 AND "
          "sha256(password_hash) = $5 AND (active_machine = ''::bytea OR active_machine = $2 OR "
          "$3 - last_seen >= $4) RETURNING uid), "
          "l AS (SELECT COALESCE(SUM(file_size), 0)::bigint AS b, COUNT(*) AS n FROM jobs WHERE sender_uid = $1 "
          "AND state IN (0, 1) AND expire_time > $3) SELECT ") +
      kJobColumns +
      ", (SELECT COUNT(*) FROM c), l.b, l.n, (SELECT quota_kb FROM a) FROM l LEFT JOIN "
      "(jobs j JOIN receivers r ON r.job_id = j.job_id) ON EXISTS (SELECT 1 FROM c) AND "
      "r.email_key = (SELECT email_key FROM a) AND r.state = 0 AND j.state = 1 AND j.expire_time > $3 "
      "ORDER BY j.begin_time, j.job_id";
  PgResult r;
  {
    // As in KeepAliveRound, the connection goes back to the pool before the fallback asks for one.
    PgPool::Lease l;
    if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
    PgParams p;
    p.Int(uid).Text(machine).Int(now).Int(windowSeconds).Text(hashDigest);
    r = l.Run(sql.c_str(), p);
  }
  if (!r.ok() || r.rows() < 1) return kStoreFailed;
  constexpr int kClaimed = 20;  // after the job columns
  // Not claimed (another machine holds the account, the hash changed, no account, or a change that
  // came between the statement's read and its claim): the rare path asks again step by step.
  if (r.Int(0, kClaimed) == 0) return Storage::KeepAliveVerified(uid, hashDigest, machine, now, windowSeconds, out);
  out.sameHash = true;
  out.claimed = true;
  out.liveBytes = r.Int(0, kClaimed + 1);
  out.liveCount = r.Int(0, kClaimed + 2);
  out.quotaKB = r.Int(0, kClaimed + 3);
  for (int i = 0; i < r.rows(); ++i) {
    if (r.Null(i, 0)) continue;
    out.jobs.emplace_back();
    ReadJob(r, i, out.jobs.back());
  }
  return kStoreOk;
}

// Once a job has left state 0, held_bytes is what the jobs_router_load trigger counts for its
// router, so this update also moves router_load by the difference.
int PgStorage::SetHeldBytes(const std::string& jobId, int64_t heldBytes) {
  PgParams p;
  p.Int(heldBytes).Text(jobId);
  return Change("UPDATE jobs SET held_bytes = $1 WHERE job_id = $2", p);
}

// Keeps the first start time: the condition skips a job already marked. That case and an unknown
// job look alike, as no row matches, and both return kStoreOk.
int PgStorage::MarkUploadStarted(const std::string& jobId, int64_t now) {
  PgParams p;
  p.Int(now).Text(jobId);
  int rc = Change("UPDATE jobs SET upload_started = $1 WHERE job_id = $2 AND upload_started = 0", p);
  return rc == kStoreNotFound ? kStoreOk : rc;
}

// Expired jobs are chosen by time as well as by state, so their packages can go before ExpireJobs
// has set state 4. A job stays on the list until MarkPackageDeleted, so a deletion that failed is
// offered again.
int PgStorage::ListPackagesToDelete(int routerIndex, int64_t now, std::vector<JobRecord>& out) {
  static const std::string sql = JobSelect() +
                                 "WHERE j.router_index = $1 AND j.package_deleted = 0 AND "
                                 "(j.state IN (2, 3, 4) OR j.expire_time <= $2) ORDER BY j.job_id";
  PgParams p;
  p.Int(routerIndex).Int(now);
  return QueryJobs(sql.c_str(), p, out);
}

// To be called once the package is gone: the job then leaves ListPackagesToDelete, the trigger
// takes its bytes out of router_load, and PurgeFinishedJobs may remove the row when the job is
// finished.
int PgStorage::MarkPackageDeleted(const std::string& jobId) {
  PgParams p;
  p.Text(jobId);
  return Change("UPDATE jobs SET package_deleted = 1 WHERE job_id = $1", p);
}

// Adds up the bytes held from the job rows themselves. The load in ListLiveRouters differs: it
// counts a job in state 0 at its full file_size.
int PgStorage::RouterHeldBytes(int routerIndex, int64_t& bytes) {
  bytes = 0;
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  PgParams p;
  p.Int(routerIndex);
  PgResult r = l.Run(
      "SELECT COALESCE(SUM(held_bytes), 0)::bigint FROM jobs WHERE router_index = $1 AND package_deleted = 0", p);
  if (!r.ok() || r.rows() != 1) return kStoreFailed;
  bytes = r.Int(0, 0);
  return kStoreOk;
}

// A new name gets the next id: 0 in an empty table, 2 after 0 and 1. A known name keeps its id and
// has only its address and heartbeat replaced; holder is left as it was.
int PgStorage::RegisterRouter(const std::string& name, const std::string& publicHost, int publicPort,
                              int64_t now, int& id) {
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  // MAX(router_id) + 1 needs the lock, or two nodes registering at once could compute the same id.
  // This mode shuts out other writers and other holders of the same lock, while plain reads go on.
  if (l.Exec("BEGIN") != 0 || l.Exec("LOCK TABLE routers IN SHARE ROW EXCLUSIVE MODE") != 0) return kStoreFailed;
  PgParams p;
  p.Text(name).Text(publicHost).Int(publicPort).Int(now);
  PgResult r = l.Run(
      "INSERT INTO routers (router_id, name, public_host, public_port, heartbeat) "
      "SELECT COALESCE(MAX(router_id) + 1, 0), $1, $2, $3, $4 FROM routers "
      "ON CONFLICT (name) DO UPDATE SET public_host = EXCLUDED.public_host, "
      "public_port = EXCLUDED.public_port, heartbeat = EXCLUDED.heartbeat RETURNING router_id",
      p);
  if (!r.ok() || r.rows() != 1) return kStoreFailed;
  id = static_cast<int>(r.Int(0, 0));
  return l.Exec("COMMIT") == 0 ? kStoreOk : kStoreFailed;
}

// Works like RegisterRouter but refuses a name that another holder keeps alive. With liveSince
// 940, another holder's row with heartbeat 940 refuses the claim, and one with 939 is taken over.
// The same holder may claim its name again at any time.
int PgStorage::ClaimRouter(const std::string& name, const std::string& holder, const std::string& publicHost,
                           int publicPort, int64_t now, int64_t liveSince, int& id, std::string& heldBy) {
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  if (l.Exec("BEGIN") != 0 || l.Exec("LOCK TABLE routers IN SHARE ROW EXCLUSIVE MODE") != 0) return kStoreFailed;
  PgParams q;
  q.Text(name).Int(liveSince).Text(holder);
  // The table lock covers both this test and the write below, so two claimants can't both find the
  // name free. A row that RegisterRouter created has an empty holder and, while its heartbeat is
  // fresh, refuses a named claimant too; heldBy is then empty.
  PgResult held = l.Run("SELECT holder FROM routers WHERE name = $1 AND heartbeat >= $2 AND holder <> $3", q);
  if (!held.ok()) return kStoreFailed;
  if (held.rows() > 0) {
    heldBy = held.Text(0, 0);
    return kStoreExists;  // the lease rolls back
  }
  PgParams p;
  p.Text(name).Text(publicHost).Int(publicPort).Int(now).Text(holder);
  PgResult r = l.Run(
      "INSERT INTO routers (router_id, name, public_host, public_port, heartbeat, holder) "
      "SELECT COALESCE(MAX(router_id) + 1, 0), $1, $2, $3, $4, $5 FROM routers "
      "ON CONFLICT (name) DO UPDATE SET public_host = EXCLUDED.public_host, "
      "public_port = EXCLUDED.public_port, heartbeat = EXCLUDED.heartbeat, holder = EXCLUDED.holder "
      "RETURNING router_id",
      p);
  if (!r.ok() || r.rows() != 1) return kStoreFailed;
  id = static_cast<int>(r.Int(0, 0));
  return l.Exec("COMMIT") == 0 ? kStoreOk : kStoreFailed;
}

int PgStorage::RouterHeartbeat(int id, int64_t now) {
  PgParams p;
  p.Int(now).Int(id);
  return Change("UPDATE routers SET heartbeat = $1 WHERE router_id = $2", p);
}

int PgStorage::ListLiveRouters(int64_t since, std::vector<RouterRecord>& out) {
  out.clear();
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  PgParams p;
  p.Int(since);
  // The trigger spreads a router's load over 8 slots by the job id's last byte (13 goes to slot 13
  // % 8 = 5), so jobs changing at the same time often touch different rows. One slot alone can be
  // negative, because the migration put all earlier load in slot 0; only the sum has a meaning. A
  // router without load rows gives 0.
  PgResult r = l.Run(
      "SELECT r.router_id, r.name, r.public_host, r.public_port, r.heartbeat, "
      "(SELECT COALESCE(SUM(bytes), 0)::bigint FROM router_load WHERE router_id = r.router_id) "
      "FROM routers r WHERE r.heartbeat >= $1 ORDER BY r.router_id",
      p);
  if (!r.ok()) return kStoreFailed;
  for (int i = 0; i < r.rows(); ++i) {
    RouterRecord rr;
    rr.id = static_cast<int>(r.Int(i, 0));
    rr.name = r.Text(i, 1);
    rr.publicHost = r.Text(i, 2);
    rr.publicPort = static_cast<int>(r.Int(i, 3));
    rr.heartbeat = r.Int(i, 4);
    rr.loadBytes = r.Int(i, 5);
    out.push_back(std::move(rr));
  }
  return kStoreOk;
}

// Reads accounts, routers, jobs and receivers in full into memory. Router holders, router_load and
// web sessions are left out of the copy.
int PgStorage::ReadAll(StoreContents& out) {
  out = StoreContents();
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  // Gives all four reads one snapshot. At the default level each would see later commits, and a
  // receiver could turn up without its job.
  if (l.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ") != 0) return kStoreFailed;
  PgResult a = l.Run((AccountSelect() + "ORDER BY uid").c_str());
  PgResult ro = l.Run("SELECT router_id, name, public_host, public_port, heartbeat FROM routers ORDER BY router_id");
  PgResult j = l.Run((JobSelect() + "ORDER BY j.job_id").c_str());
  // Sorted by seq within each job, so that LoadAll's inserts give the receivers the same order
  // again.
  PgResult rc = l.Run("SELECT job_id, account, email_key, state, changed FROM receivers ORDER BY job_id, seq");
  // After one failure the rest of the transaction fails too, so testing the four results together
  // is enough.
  if (!a.ok() || !ro.ok() || !j.ok() || !rc.ok()) return kStoreFailed;
  for (int i = 0; i < a.rows(); ++i) {
    out.accounts.emplace_back();
    ReadAccount(a, i, out.accounts.back());
  }
  for (int i = 0; i < ro.rows(); ++i) {
    RouterRecord r;
    r.id = static_cast<int>(ro.Int(i, 0));
    r.name = ro.Text(i, 1);
    r.publicHost = ro.Text(i, 2);
    r.publicPort = static_cast<int>(ro.Int(i, 3));
    r.heartbeat = ro.Int(i, 4);
    out.routers.push_back(std::move(r));
  }
  for (int i = 0; i < j.rows(); ++i) {
    out.jobs.emplace_back();
    ReadJob(j, i, out.jobs.back());
  }
  for (int i = 0; i < rc.rows(); ++i) {
    ReceiverRecord r;
    r.jobId = rc.Text(i, 0);
    r.account = rc.Text(i, 1);
    r.emailKey = rc.Text(i, 2);
    r.state = static_cast<int>(rc.Int(i, 3));
    r.changed = rc.Int(i, 4);
    out.receivers.push_back(std::move(r));
  }
  return l.Exec("COMMIT") == 0 ? kStoreOk : kStoreFailed;
}

// Fills the database in one transaction and keeps the ids given in the input; after any failure
// nothing stays. Accounts and jobs must be empty, while a router row already there is overwritten
// by id. router_load needs no copying, because inserting the jobs fires the trigger that fills it.
int PgStorage::LoadAll(const StoreContents& in) {
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  // Keeps other writers out of these tables from the emptiness test to the commit; plain reads
  // still pass.
  if (l.Exec("BEGIN") != 0 || l.Exec("LOCK TABLE accounts, jobs, receivers, routers IN EXCLUSIVE MODE") != 0) {
    return kStoreFailed;
  }
  PgResult n = l.Run("SELECT (SELECT COUNT(*) FROM accounts) + (SELECT COUNT(*) FROM jobs)");
  if (!n.ok() || n.rows() != 1) return kStoreFailed;
  if (n.Int(0, 0) > 0) return kStoreExists;
  for (const AccountRecord& a : in.accounts) {
    PgParams p;
    p.Int(a.uid).Text(a.account).Text(a.email).Text(EmailKey(a.email)).Text(a.passwordHash).Int(a.quotaKB);
    p.Text(a.profile).Text(a.activeMachine).Int(a.lastSeen).Int(a.created);
    if (!l.Run("INSERT INTO accounts (uid, account, email, email_key, password_hash, quota_kb, profile, "
               "active_machine, last_seen, created) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
               p)
             .ok()) {
      return kStoreFailed;
    }
  }
  for (const RouterRecord& r : in.routers) {
    PgParams p;
    p.Int(r.id).Text(r.name).Text(r.publicHost).Int(r.publicPort).Int(r.heartbeat);
    if (!l.Run("INSERT INTO routers (router_id, name, public_host, public_port, heartbeat) VALUES "
               "($1, $2, $3, $4, $5) ON CONFLICT (router_id) DO UPDATE SET name = EXCLUDED.name, "
               "public_host = EXCLUDED.public_host, public_port = EXCLUDED.public_port, "
               "heartbeat = EXCLUDED.heartbeat",
               p)
             .ok()) {
      return kStoreFailed;
    }
  }
  for (const JobRecord& job : in.jobs) {
    PgResult r = l.Run(kInsertJob, JobParams(job));
    // kInsertJob passes over an existing id without an error, so a duplicate job_id in the input
    // shows only in the count.
    if (!r.ok() || r.affected() != 1) return kStoreFailed;
  }
  for (const ReceiverRecord& rc : in.receivers) {
    PgParams p;
    p.Text(rc.jobId).Text(rc.account).Text(rc.emailKey).Int(rc.state).Int(rc.changed);
    if (!l.Run(kInsertReceiver, p).ok()) return kStoreFailed;
  }
  // Inserting explicit uids does not advance the sequence. With false as the last argument the
  // value set is the next one handed out: a highest uid of 41 makes the next account 42, and a
  // database without accounts starts at 1.
  if (l.Exec("SELECT setval(pg_get_serial_sequence('accounts', 'uid'), "
             "COALESCE((SELECT MAX(uid) FROM accounts), 0) + 1, false)") != 0) {
    return kStoreFailed;
  }
  return l.Exec("COMMIT") == 0 ? kStoreOk : kStoreFailed;
}

int PgStorage::ListAccounts(std::vector<AccountRecord>& out) {
  static const std::string sql = AccountSelect() + "ORDER BY uid";
  return QueryAccounts(sql.c_str(), PgParams(), out);
}

// Loads the whole table, newest first; ListJobsOfSender is the bounded form for one sender.
int PgStorage::ListJobs(std::vector<JobRecord>& out) {
  static const std::string sql = JobSelect() + "ORDER BY j.begin_time DESC, j.job_id";
  return QueryJobs(sql.c_str(), PgParams(), out);
}

// Removes the accounts row alone. The tables have no foreign keys, so the account's jobs,
// receivers and web sessions stay.
int PgStorage::DeleteAccount(int64_t uid) {
  PgParams p;
  p.Int(uid);
  return Change("DELETE FROM accounts WHERE uid = $1", p);
}

// A token_hash that exists already keeps its old row unchanged, and the call returns kStoreExists.
int PgStorage::CreateWebSession(const WebSessionRecord& rec) {
  PgParams p;
  p.Text(rec.tokenHash);
  p.Int(rec.uid);
  p.Text(rec.hashDigest);
  p.Text(rec.csrf);
  p.Int(rec.created);
  p.Int(rec.expires);
  int64_t count = 0;
  if (ChangeCount("INSERT INTO web_sessions (token_hash, uid, hash_digest, csrf, created, expires) "
                  "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (token_hash) DO NOTHING",
                  p, count) != kStoreOk) {
    return kStoreFailed;
  }
  return count == 0 ? kStoreExists : kStoreOk;
}

// Does not test expires: a row is found until it is deleted, so the caller has to compare the time
// itself. out is written only when kStoreOk is returned.
int PgStorage::FindWebSession(const std::string& tokenHash, WebSessionRecord& out) {
  PgPool::Lease l;
  if (!pool_ || pool_->Acquire(l) != 0) return kStoreFailed;
  PgParams p;
  p.Text(tokenHash);
  PgResult r = l.Run("SELECT token_hash, uid, hash_digest, csrf, created, expires FROM web_sessions "
                     "WHERE token_hash = $1",
                     p);
  if (!r.ok()) return kStoreFailed;
  if (r.rows() == 0) return kStoreNotFound;
  out.tokenHash = r.Text(0, 0);
  out.uid = r.Int(0, 1);
  out.hashDigest = r.Text(0, 2);
  out.csrf = r.Text(0, 3);
  out.created = r.Int(0, 4);
  out.expires = r.Int(0, 5);
  return kStoreOk;
}

int PgStorage::DeleteWebSession(const std::string& tokenHash) {
  PgParams p;
  p.Text(tokenHash);
  return Change("DELETE FROM web_sessions WHERE token_hash = $1", p);
}

// Runs without the sweep lock; with two nodes at once, each row is deleted and counted by one of
// them. A session whose expires equals now goes too, and finding none is still kStoreOk.
int PgStorage::DeleteExpiredWebSessions(int64_t now, int64_t& count) {
  PgParams p;
  p.Int(now);
  return ChangeCount("DELETE FROM web_sessions WHERE expires <= $1", p, count);
}

// Includes finished, cancelled and expired jobs until PurgeFinishedJobs removes them. limit must
// not be negative, which PostgreSQL refuses.
int PgStorage::ListJobsOfSender(int64_t senderUid, int64_t limit, std::vector<JobRecord>& out) {
  static const std::string sql = JobSelect() + "WHERE j.sender_uid = $1 ORDER BY j.begin_time DESC, j.job_id LIMIT $2";
  PgParams p;
  p.Int(senderUid);
  p.Int(limit);
  return QueryJobs(sql.c_str(), p, out);
}
