// SqliteStorage's administration methods (cargolane-server admin): whole-table listings and the
// removal of an account row. Statements are fixed texts; the one value is bound.
#include <sqlite3.h>

#include <memory>
#include <string>

#include "log/log.h"
#include "server/storage/schema.h"
#include "server/storage/sqlite_storage.h"

namespace {

// Destructors run in reverse order, so in DeleteAccount the statement is finalised while the lock
// on mu_, taken earlier, is still held.
struct StmtCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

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

// Takes no lock itself: QueryAccounts locks mu_, a plain mutex that would deadlock if it were held
// here. The text is static because it does not vary between calls.
int SqliteStorage::ListAccounts(std::vector<AccountRecord>& out) {
  static const std::string sql = std::string("SELECT ") + kAccountColumns + " FROM accounts ORDER BY uid";
  return QueryAccounts(sql.c_str(), out);
}

int SqliteStorage::ListJobs(std::vector<JobRecord>& out) {
  static const std::string sql =
      std::string("SELECT ") + kJobColumns + " FROM jobs j ORDER BY j.begin_time DESC, j.job_id";
  return QueryJobs(sql.c_str(), {}, {}, out);
}

// Removes the accounts row alone; rows in other tables that carry this uid stay. The uid column is
// AUTOINCREMENT, so a later account does not get the number again.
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
  // Deleting nothing is no error to SQLite, so an unknown uid shows up only as zero changed rows.
  return sqlite3_changes(db_) > 0 ? kStoreOk : kStoreNotFound;
}
