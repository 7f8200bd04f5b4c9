// The SQLite implementation of Storage: one database file in write-ahead-log mode, one connection
// guarded by a mutex, every statement prepared with bound parameters.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>

#include "server/storage.h"

// A store starts closed, with db_ null, and needs Open before its methods can do any work;
// DeleteAccount, for one, answers kStoreFailed on a closed store. The methods share the single
// connection db_ and take turns on it through mu_.
class SqliteStorage : public Storage {
 public:
  SqliteStorage() = default;
  ~SqliteStorage() override;
  // db_ is a raw handle, and a copied object would hold the same connection twice, so copying is
  // ruled out.
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  // Opens (creating when missing) the database at path (":memory:" for one held in memory) and
  // its tables. Returns kStoreOk or
  // kStoreFailed (logged).
  int Open(const std::string& path);
  void Close();

  int CreateAccount(AccountRecord& rec) override;
  int FindAccountByUid(int64_t uid, AccountRecord& out) override;
  int FindAccountByEmail(const std::string& email, AccountRecord& out) override;
  int UpdatePasswordHash(int64_t uid, const std::string& hash) override;
  int UpdateActivity(int64_t uid, const std::string& machine, int64_t now) override;
  int CreateJob(const JobRecord& job, const std::vector<ReceiverRecord>& receivers) override;
  int FindJob(const std::string& jobId, JobRecord& out) override;
  int ListReceivers(const std::string& jobId, std::vector<ReceiverRecord>& out) override;
  int ListJobsForReceiver(const std::string& emailKey, int64_t now, std::vector<JobRecord>& out) override;
  int SenderLiveJobs(int64_t senderUid, int64_t now, int64_t& bytes, int64_t& count) override;
  int SenderUploadsUnderWay(int64_t senderUid, const std::string& machine, int64_t now,
                            int64_t& count) override;
  int MarkUploaded(const std::string& jobId, const std::string& subject, const std::string& message) override;
  int SetJobState(const std::string& jobId, int state) override;
  int SetReceiverState(const std::string& jobId, const std::string& emailKey, int state,
                       int64_t now) override;
  int ExpireJobs(int64_t now, int64_t& count) override;
  int SetHeldBytes(const std::string& jobId, int64_t heldBytes) override;
  int ListPackagesToDelete(int routerIndex, int64_t now, std::vector<JobRecord>& out) override;
  int MarkPackageDeleted(const std::string& jobId) override;
  int RouterHeldBytes(int routerIndex, int64_t& bytes) override;
  // Administration, in sqlite_admin.cpp.
  int ListAccounts(std::vector<AccountRecord>& out) override;
  int ListJobs(std::vector<JobRecord>& out) override;
  int DeleteAccount(int64_t uid) override;

 private:
  // Declared but not defined here, so code that merely includes this header cannot create one.
  class Stmt;
  // Takes a bare SQL text with no way to pass values, so it suits fixed statements only.
  int Exec(const char* sql);
  // The caller supplies the SELECT and the rows are appended as JobRecords, so the column list has
  // to fit what the row reader expects. Values for placeholders come in two lists, by type.
  int QueryJobs(const char* sql, const std::vector<std::string>& textArgs,
                const std::vector<int64_t>& intArgs, std::vector<JobRecord>& out);

  // Not recursive: a method that holds it must not call another one that locks it, or the thread
  // blocks on itself.
  std::mutex mu_;
  // Null while no database is open. Test it under mu_, as DeleteAccount does.
  sqlite3* db_ = nullptr;
};
