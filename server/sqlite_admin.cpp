// SqliteStorage's administration methods (cargolane-server admin): whole-table listings and the
// removal of an account row. Statements are fixed texts; the one value is bound.
#include <sqlite3.h>

#include <memory>

#include "log/log.h"
#include "server/sqlite_storage.h"

namespace {

// Runs when a StmtPtr leaves scope, so each early return in DeleteAccount still finalizes its
// statement. unique_ptr skips the call for an empty pointer.
struct StmtCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Gives an empty pointer when the SQL does not compile, with the reason already logged, so callers
// test the result before they bind anything.
StmtPtr Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    Log(40, "sqlite prepare failed [%s]\n", sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return nullptr;
  }
  return StmtPtr(st);
}

}  // namespace

int SqliteStorage::ListAccounts(std::vector<AccountRecord>& out) {
  return QueryAccounts(
      "SELECT uid, account, email, password_hash, quota_kb, profile, active_machine, last_seen, created "
      "FROM accounts ORDER BY uid",
      out);
}

int SqliteStorage::ListJobs(std::vector<JobRecord>& out) {
  // Jobs with the same begin_time are ordered by job_id, which keeps the listing stable from run
  // to run. Both argument lists are empty because the text has no placeholders.
  return QueryJobs(
      "SELECT job_id, sender_uid, sender_acct, sender_machine, file_size, checksum, enc_alg, enc_key, "
      "router_index, router_host, router_port, begin_time, expire_time, subject, message, state, "
      "held_bytes, package_deleted, upload_started FROM jobs ORDER BY begin_time DESC, job_id",
      {}, {}, out);
}

int SqliteStorage::DeleteAccount(int64_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return kStoreFailed;
  StmtPtr st = Prepare(db_, "DELETE FROM accounts WHERE uid = ?1");
  if (!st) return kStoreFailed;
  sqlite3_bind_int64(st.get(), 1, uid);
  if (sqlite3_step(st.get()) != SQLITE_DONE) {
    Log(40, "sqlite delete account failed [%s]\n", sqlite3_errmsg(db_));
    return kStoreFailed;
  }
  // A DELETE that matches no row also ends in SQLITE_DONE, so the change count tells the two
  // apart. The count belongs to the connection: mu_ must still be held here, or another thread's
  // statement could replace it.
  return sqlite3_changes(db_) > 0 ? kStoreOk : kStoreNotFound;
}
