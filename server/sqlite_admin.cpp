// SqliteStorage's administration methods (cargolane-server admin): whole-table listings and the
// removal of an account row. Statements are fixed texts; the one value is bound.
#include <sqlite3.h>

#include <memory>

#include "log/log.h"
#include "server/sqlite_storage.h"

namespace {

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

std::string Text(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

// Steps through every row, calling row for each. kStoreOk or kStoreFailed (logged).
template <typename F>
int EachRow(sqlite3* db, sqlite3_stmt* st, F row) {
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return kStoreOk;
    if (rc != SQLITE_ROW) {
      Log(40, "sqlite step failed [%s]\n", sqlite3_errmsg(db));
      return kStoreFailed;
    }
    row(st);
  }
}

}  // namespace

int SqliteStorage::ListAccounts(std::vector<AccountRecord>& out) {
  std::lock_guard<std::mutex> lock(mu_);
  out.clear();
  if (db_ == nullptr) return kStoreFailed;
  StmtPtr st = Prepare(db_,
                       "SELECT uid, account, email, password_hash, quota_kb, profile, active_machine, "
                       "last_seen, created FROM accounts ORDER BY uid");
  if (!st) return kStoreFailed;
  return EachRow(db_, st.get(), [&out](sqlite3_stmt* s) {
    AccountRecord a;
    a.uid = sqlite3_column_int64(s, 0);
    a.account = Text(s, 1);
    a.email = Text(s, 2);
    a.passwordHash = Text(s, 3);
    a.quotaKB = sqlite3_column_int64(s, 4);
    a.profile = Text(s, 5);
    a.activeMachine = Text(s, 6);
    a.lastSeen = sqlite3_column_int64(s, 7);
    a.created = sqlite3_column_int64(s, 8);
    out.push_back(std::move(a));
  });
}

int SqliteStorage::ListJobs(std::vector<JobRecord>& out) {
  std::lock_guard<std::mutex> lock(mu_);
  out.clear();
  if (db_ == nullptr) return kStoreFailed;
  StmtPtr st = Prepare(db_,
                       "SELECT job_id, sender_uid, sender_acct, sender_machine, file_size, checksum, "
                       "enc_alg, enc_key, router_index, router_host, router_port, begin_time, "
                       "expire_time, subject, message, state, held_bytes, package_deleted, "
                       "upload_started FROM jobs ORDER BY begin_time DESC, job_id");
  if (!st) return kStoreFailed;
  return EachRow(db_, st.get(), [&out](sqlite3_stmt* s) {
    JobRecord j;
    j.jobId = Text(s, 0);
    j.senderUid = sqlite3_column_int64(s, 1);
    j.senderAcct = Text(s, 2);
    j.senderMachine = Text(s, 3);
    j.fileSize = sqlite3_column_int64(s, 4);
    j.checksum = Text(s, 5);
    j.encAlg = sqlite3_column_int(s, 6);
    j.encKey = Text(s, 7);
    j.routerIndex = sqlite3_column_int(s, 8);
    j.routerHost = Text(s, 9);
    j.routerPort = sqlite3_column_int(s, 10);
    j.beginTime = sqlite3_column_int64(s, 11);
    j.expireTime = sqlite3_column_int64(s, 12);
    j.subject = Text(s, 13);
    j.message = Text(s, 14);
    j.state = sqlite3_column_int(s, 15);
    j.heldBytes = sqlite3_column_int64(s, 16);
    j.packageDeleted = sqlite3_column_int(s, 17) != 0;
    j.uploadStarted = sqlite3_column_int64(s, 18);
    out.push_back(std::move(j));
  });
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
  return sqlite3_changes(db_) > 0 ? kStoreOk : kStoreNotFound;
}
