// The PostgreSQL implementation of Storage, for a service whose control and router nodes share one
// database. Each process holds a bounded pool of connections (PgPool); every statement is bound,
// and every method that reads before it writes runs in one transaction that locks the rows it
// decides on (the sender's account for its limits, the job for its last receiver, the routers
// table for a new router id), so two nodes never hand out one job id, pass a limit together or
// finish a job twice. Read committed isolation otherwise.
#pragma once

#include <memory>
#include <string>

#include "server/storage/pg_arrivals.h"
#include "server/storage/pg_pool.h"
#include "server/storage/storage.h"

class PgStorage : public Storage {
 public:
  PgStorage() = default;
  ~PgStorage() override;
  PgStorage(const PgStorage&) = delete;
  PgStorage& operator=(const PgStorage&) = delete;

  // Connects to conninfo (a "postgresql://" URL; never logged) with at most poolSize connections
  // and brings the schema to kSchemaVersion (schema.h), one node at a time. Returns kStoreOk or
  // kStoreFailed (logged; also for a database newer than this program).
  int Open(const std::string& conninfo, int poolSize);
  void Close() override;

  int CreateAccount(AccountRecord& rec) override;
  int FindAccountByUid(int64_t uid, AccountRecord& out) override;
  int FindAccountByEmail(const std::string& email, AccountRecord& out) override;
  int UpdatePasswordHash(int64_t uid, const std::string& hash) override;
  int UpdateActivity(int64_t uid, const std::string& machine, int64_t now) override;
  int KeepAliveRound(int64_t uid, const std::string& machine, const std::string& emailKey, int64_t now,
                     int64_t windowSeconds, KeepAliveView& out) override;
  int KeepAliveVerified(int64_t uid, const std::string& hashDigest, const std::string& machine, int64_t now,
                        int64_t windowSeconds, KeepAliveView& out) override;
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
  int ExpireUnstartedJobs(int64_t announcedBefore, int64_t& count) override;
  int PurgeFinishedJobs(int64_t sentBefore, int64_t batch, int64_t& count) override;
  int SetHeldBytes(const std::string& jobId, int64_t heldBytes) override;
  int MarkUploadStarted(const std::string& jobId, int64_t now) override;
  int ListPackagesToDelete(int routerIndex, int64_t now, std::vector<JobRecord>& out) override;
  int MarkPackageDeleted(const std::string& jobId) override;
  int RouterHeldBytes(int routerIndex, int64_t& bytes) override;
  int ClaimRouter(const std::string& name, const std::string& holder, const std::string& publicHost, int publicPort,
                  int64_t now, int64_t liveSince, int& id, std::string& heldBy) override;
  int RegisterRouter(const std::string& name, const std::string& publicHost, int publicPort, int64_t now,
                     int& id) override;
  int RouterHeartbeat(int id, int64_t now) override;
  int ListLiveRouters(int64_t since, std::vector<RouterRecord>& out) override;
  int SchemaVersion(int& version) override;
  // Administration (cargolane-server admin): every account by uid, every job newest first, the
  // removal of an account's row (kStoreNotFound when there is none; its jobs stay).
  int ListAccounts(std::vector<AccountRecord>& out) override;
  int ListJobs(std::vector<JobRecord>& out) override;
  int DeleteAccount(int64_t uid) override;
  int ListJobsOfSender(int64_t senderUid, int64_t limit, std::vector<JobRecord>& out) override;
  int CreateWebSession(const WebSessionRecord& rec) override;
  int FindWebSession(const std::string& tokenHash, WebSessionRecord& out) override;
  int DeleteWebSession(const std::string& tokenHash) override;
  int DeleteExpiredWebSessions(int64_t now, int64_t& count) override;
  int ReadAll(StoreContents& out) override;
  int LoadAll(const StoreContents& in) override;
  // Starts this node's listening connection (PgArrivalListener); the changes send their NOTIFY
  // whether or not any node listens.
  int WatchArrivals(ArrivalWatch watch) override;

 private:
  int Migrate();
  // Runs one statement that changes rows; kStoreOk, kStoreNotFound (no row changed) or kStoreFailed.
  int Change(const char* sql, const PgParams& p);
  // Runs one statement that changes rows; count gets how many (0 on failure). kStoreOk or kStoreFailed.
  int ChangeCount(const char* sql, const PgParams& p, int64_t& count);
  int QueryJobs(const char* sql, const PgParams& p, std::vector<JobRecord>& out);
  // Runs one sweep statement in a transaction holding the sweep lock; when another node holds it,
  // nothing runs (count 0, kStoreOk). count: the rows changed, or (counted) the first value of
  // the statement's one row.
  int SweepChange(const char* sql, const PgParams& p, bool counted, int64_t& count);
  // Every row of sql whose columns are those of AccountRecord (AccountSelect), in its order.
  int QueryAccounts(const char* sql, const PgParams& p, std::vector<AccountRecord>& out);

  std::unique_ptr<PgPool> pool_;
  std::string conninfo_;  // for the arrival listener; never logged
  std::unique_ptr<PgArrivalListener> arrivals_;
};
