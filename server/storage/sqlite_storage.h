// The SQLite implementation of Storage: one database file in write-ahead-log mode, one connection
// guarded by a mutex, every statement prepared with bound parameters. One process uses the file:
// its transactions (BEGIN IMMEDIATE) and the mutex serialise every change.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>

#include "server/storage/storage.h"

class SqliteStorage : public Storage {
 public:
  SqliteStorage() = default;
  ~SqliteStorage() override;
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  // Opens (creating when missing, mode 0600) the database at path (":memory:" for one held in
  // memory) and brings its schema to kSchemaVersion (schema.h). Returns kStoreOk or kStoreFailed
  // (logged; also for a database newer than this program).
  int Open(const std::string& path);
  void Close() override;

  int CreateAccount(AccountRecord& rec) override;
  int FindAccountByUid(int64_t uid, AccountRecord& out) override;
  int FindAccountByEmail(const std::string& email, AccountRecord& out) override;
  int UpdatePasswordHash(int64_t uid, const std::string& hash) override;
  int UpdateActivity(int64_t uid, const std::string& machine, int64_t now) override;
  int ClaimMachine(int64_t uid, const std::string& machine, int64_t now, int64_t windowSeconds,
                   AccountRecord& holder) override;
  int CreateJobWithin(const JobRecord& job, const std::vector<ReceiverRecord>& receivers,
                      const JobLimits& limits) override;
  int FindJob(const std::string& jobId, JobRecord& out) override;
  int FindJobByRequest(int64_t senderUid, const std::string& requestId, int64_t now, JobRecord& out) override;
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
  int ExpireUnstartedJobs(int64_t announcedBefore, int64_t& count) override;
  int PurgeFinishedJobs(int64_t sentBefore, int64_t batch, int64_t& count) override;
  int MarkUploadStarted(const std::string& jobId, int64_t now) override;
  int ClaimRouter(const std::string& name, const std::string& holder, const std::string& publicHost, int publicPort,
                  int64_t now, int64_t liveSince, int& id, std::string& heldBy) override;
  int RegisterRouter(const std::string& name, const std::string& publicHost, int publicPort, int64_t now,
                     int& id) override;
  int RouterHeartbeat(int id, int64_t now) override;
  int ListLiveRouters(int64_t since, std::vector<RouterRecord>& out) override;
  int SchemaVersion(int& version) override;
  int ReadAll(StoreContents& out) override;
  int LoadAll(const StoreContents& in) override;
  // Administration, in sqlite_admin.cpp.
  int ListAccounts(std::vector<AccountRecord>& out) override;
  int ListJobs(std::vector<JobRecord>& out) override;
  int DeleteAccount(int64_t uid) override;
  int ListJobsOfSender(int64_t senderUid, int64_t limit, std::vector<JobRecord>& out) override;
  int CreateWebSession(const WebSessionRecord& rec) override;
  int FindWebSession(const std::string& tokenHash, WebSessionRecord& out) override;
  int DeleteWebSession(const std::string& tokenHash) override;
  int DeleteExpiredWebSessions(int64_t now, int64_t& count) override;
  // In this process: MarkUploaded and a cancel by SetJobState call watch after their commit.
  int WatchArrivals(ArrivalWatch watch) override;

 private:
  class Stmt;
  int Exec(const char* sql);
  int Migrate();  // under mu_
  // Runs the one change sql under mu_, its parameters bound by bind(Stmt&); changed gets the rows it
  // changed (0 on failure). kStoreOk or kStoreFailed (logged).
  template <typename Bind>
  int Change(const char* sql, Bind bind, int64_t& changed);
  // Change for a statement meant to change a row: kStoreNotFound where it changed none.
  template <typename Bind>
  int ChangeOne(const char* sql, Bind bind);
  int QueryJobs(const char* sql, const std::vector<std::string>& textArgs,
                const std::vector<int64_t>& intArgs, std::vector<JobRecord>& out);
  // Every row of sql (no parameters) whose columns are those of AccountRecord, in its order.
  int QueryAccounts(const char* sql, std::vector<AccountRecord>& out);

  // Tells the watcher of the job's waiting receivers (after the change is committed, mu_ not held).
  void TellArrival(const std::string& jobId);

  std::mutex mu_;
  sqlite3* db_ = nullptr;
  std::mutex watchMu_;  // guards watch_, never held together with mu_
  ArrivalWatch watch_;
};
