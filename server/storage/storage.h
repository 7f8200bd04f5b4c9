// The server's store of accounts, jobs, receivers and the bytes each data router holds.
//
// Two implementations: SQLite, one file beside the service (sqlite_storage.h), and PostgreSQL,
// shared by any number of control and router nodes (pg_storage.h); OpenStorage (open_storage.h)
// picks one. Every method is safe to call from any thread, and from any node on one database, at
// the same time, and returns one of the kStore* codes below (lookups fill an out-parameter). A
// method that reads and then changes rows (ClaimMachine, CreateJobWithin, SetReceiverState,
// RegisterRouter) is one transaction that no other caller can interleave with. Times are seconds
// since the Unix epoch, UTC. Texts are stored byte for byte; the store never interprets them.
//
// E-mail keys: a receiver is matched with an account by its e-mail address, compared after
// lower-casing ASCII letters (EmailKey). An account name made by the client is the e-mail address
// followed by "/PC"; EmailOfAccount cuts such a name at its last "/".
#pragma once

#include <cstdint>
#include <climits>
#include <string>
#include <vector>

#include "server/storage/arrivals.h"

enum : int {
  kStoreOk = 0,
  kStoreNotFound = 1,  // no such row (not a failure of the store)
  kStoreExists = 2,    // a row with this key exists already
  kStoreOverQuota = 3,  // CreateJobWithin: the job would pass the sender's quota
  kStoreOverLimit = 4,  // CreateJobWithin: the sender has sendLimit live jobs already
  kStoreRequestSeen = 5,  // CreateJobWithin: the sender has a live job of this request id already
  kStoreFailed = -1,   // the database failed; the caller answers KT_SVR_RET_DB_FAILED (-1020)
};

struct AccountRecord {
  int64_t uid = 0;            // issued by the store, from 1 up
  std::string account;        // account name as registered ("a@b.example/PC")
  std::string email;          // e-mail address as registered
  std::string passwordHash;   // PasswordHash() form, never the clear password
  int64_t quotaKB = 0;        // how many KiB of live packages the account may have sent at once
  std::string profile;        // the other sign-up fields as "Key: value\n" lines
  std::string activeMachine;  // MachineID of the last machine that used the account
  int64_t lastSeen = 0;       // time of that use (0: never)
  int64_t created = 0;
};

// Job states. A job is "live" while it is kJobAnnounced or kJobUploaded and not expired.
enum : int {
  kJobAnnounced = 0,  // SendFile accepted; the sender may upload
  kJobUploaded = 1,   // FileUploaded accepted; receivers may download
  kJobFinished = 2,   // every receiver has received the package or withdrawn
  kJobCancelled = 3,  // the sender cancelled
  kJobExpired = 4,    // expireTime passed before the job finished
};

// Receiver states.
enum : int {
  kReceiverWaiting = 0,
  kReceiverReceived = 1,
  kReceiverWithdrawn = 2,
};

struct ReceiverRecord {
  std::string jobId;
  std::string account;   // ReceiverAcct as the sender gave it
  std::string emailKey;  // EmailKey(EmailOfAccount(account))
  int state = kReceiverWaiting;
  int64_t changed = 0;  // time of the last state change
};

struct JobRecord {
  std::string jobId;  // 20 decimal digits, first non-zero
  int64_t senderUid = 0;
  std::string senderAcct;     // the sender's account name
  std::string senderMachine;  // MachineID of the SendFile
  int64_t fileSize = 0;       // package size in bytes
  std::string checksum;       // the package checksum as decimal text, as announced
  int encAlg = 1;
  std::string encKey;      // Base64 of the 16-byte payload key; never reaches a router
  int routerIndex = 0;     // router_id (RouterRecord) of the data router holding the package
  std::string routerHost;  // DataRouterIP handed to clients
  int routerPort = 0;      // DataRouterPort handed to clients
  int64_t beginTime = 0;
  int64_t expireTime = 0;
  std::string subject;  // UserSubject of FileUploaded
  std::string message;  // UserMsg of FileUploaded, escaped as the client sent it
  int state = kJobAnnounced;
  int64_t heldBytes = 0;        // bytes of the package the router has on disk (0 .. fileSize)
  bool packageDeleted = false;  // the router removed the package file
  int64_t uploadStarted = 0;    // when the router received the first byte (0: none yet)
  std::string requestId;        // the SendFile's RequestId line ("" when it had none)
  std::string packageDigest;    // the SendFile's PackageDigest line, when a known digest ("" else)
};

// A data router as named in the database: its id (the routerIndex of its jobs), its name (which
// names its package directory), the address SendFile hands to clients and the time of its last
// heartbeat. loadBytes, filled by ListLiveRouters, is what its packages that are not deleted
// hold or, for a job still announced, will hold (its size), so that jobs announced at once spread.
struct RouterRecord {
  int id = 0;
  std::string name;
  std::string publicHost;
  int publicPort = 0;
  int64_t heartbeat = 0;
  int64_t loadBytes = 0;
};

// What CreateJobWithin checks inside its transaction: the sender's live jobs (at now) plus the
// new one may hold at most quotaBytes and number at most sendLimit.
struct JobLimits {
  int64_t now = 0;
  int64_t quotaBytes = INT64_MAX;
  int64_t sendLimit = INT64_MAX;
};

// What a keep-alive reads once its caller's password is checked (Storage::KeepAliveRound).
struct KeepAliveView {
  bool claimed = false;  // ClaimMachine answered kStoreOk; false: holder holds the account
  AccountRecord holder;  // filled when not claimed
  int64_t liveBytes = 0;  // SenderLiveJobs of the account (when claimed)
  int64_t liveCount = 0;
  std::vector<JobRecord> jobs;  // ListJobsForReceiver of the account's e-mail key (when claimed)
  // KeepAliveVerified: whether the account exists with the stored hash its caller verified (when
  // false nothing was read or changed), and the account's quota.
  bool sameHash = false;
  int64_t quotaKB = 0;
};

// A signed-in browser of the web page. The token itself is never stored: only its SHA-256
// (tokenHash, 64 hex digits), so a copy of the database signs no one in. hashDigest is the
// StoredHashDigest of the account's password hash at sign-in: a new password or a disable ends
// the session on every node. csrf is the token every changing form of the session carries.
struct WebSessionRecord {
  std::string tokenHash;
  int64_t uid = 0;
  std::string hashDigest;
  std::string csrf;
  int64_t created = 0;
  int64_t expires = 0;
};

// Every row of a store, for moving a service from one back end to another.
struct StoreContents {
  std::vector<AccountRecord> accounts;
  std::vector<RouterRecord> routers;
  std::vector<JobRecord> jobs;
  std::vector<ReceiverRecord> receivers;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // Closes the database; every later call answers kStoreFailed.
  virtual void Close() = 0;

  // Accounts. CreateAccount fills rec.uid; kStoreExists when the e-mail key is taken.
  virtual int CreateAccount(AccountRecord& rec) = 0;
  virtual int FindAccountByUid(int64_t uid, AccountRecord& out) = 0;
  virtual int FindAccountByEmail(const std::string& email, AccountRecord& out) = 0;
  virtual int UpdatePasswordHash(int64_t uid, const std::string& hash) = 0;
  virtual int UpdateActivity(int64_t uid, const std::string& machine, int64_t now) = 0;
  // The second-machine window as one step: when the account has no machine, or machine is its
  // machine, or its last use is windowSeconds or more before now, the account becomes machine's
  // at now (kStoreOk). Otherwise nothing changes and kStoreExists answers, with holder filled.
  virtual int ClaimMachine(int64_t uid, const std::string& machine, int64_t now, int64_t windowSeconds,
                           AccountRecord& holder) = 0;
  // A keep-alive's reads and its machine claim: ClaimMachine, then (when claimed) SenderLiveJobs
  // and ListJobsForReceiver(emailKey), in as few round trips as the back end can (PostgreSQL:
  // one statement). kStoreNotFound when there is no such account.
  virtual int KeepAliveRound(int64_t uid, const std::string& machine, const std::string& emailKey, int64_t now,
                             int64_t windowSeconds, KeepAliveView& out);

  // KeepAliveRound for a caller whose password a node verified earlier against a stored hash of
  // digest hashDigest (StoredHashDigest): done only while the account still has that hash, in the
  // same statement on PostgreSQL, so a password change, a disable or a removal on any node refuses
  // the next keep-alive everywhere. out.sameHash false (the hash changed or the account is gone):
  // nothing changed, the caller checks the password in full. The receiver's jobs are those of the
  // account's own e-mail key.
  virtual int KeepAliveVerified(int64_t uid, const std::string& hashDigest, const std::string& machine, int64_t now,
                                int64_t windowSeconds, KeepAliveView& out);

  // Jobs. CreateJobWithin stores the job with its receivers in one transaction, after checking
  // the sender's limits in it (kStoreOverLimit, then kStoreOverQuota); kStoreExists when the job
  // id is taken. Two callers for one sender are serialised, so they never pass a limit together.
  // A job with a requestId is refused with kStoreRequestSeen, before the limits, when the sender
  // has a live job of that request id (FindJobByRequest names it); the id of a job that is no
  // longer live may be used again.
  virtual int CreateJobWithin(const JobRecord& job, const std::vector<ReceiverRecord>& receivers,
                              const JobLimits& limits) = 0;
  // CreateJobWithin without limits.
  int CreateJob(const JobRecord& job, const std::vector<ReceiverRecord>& receivers);
  virtual int FindJob(const std::string& jobId, JobRecord& out) = 0;
  // The sender's live job stored with this (non-empty) request id; kStoreNotFound when none.
  virtual int FindJobByRequest(int64_t senderUid, const std::string& requestId, int64_t now, JobRecord& out) = 0;
  virtual int ListReceivers(const std::string& jobId, std::vector<ReceiverRecord>& out) = 0;
  // Uploaded, unexpired jobs that wait for this receiver (state kReceiverWaiting), oldest first.
  virtual int ListJobsForReceiver(const std::string& emailKey, int64_t now, std::vector<JobRecord>& out) = 0;
  // Sum of fileSize and count of the sender's live jobs.
  virtual int SenderLiveJobs(int64_t senderUid, int64_t now, int64_t& bytes, int64_t& count) = 0;
  // Count of the sender's live jobs still waiting for their upload (kJobAnnounced) that were
  // announced from machine.
  virtual int SenderUploadsUnderWay(int64_t senderUid, const std::string& machine, int64_t now,
                                    int64_t& count) = 0;
  // kJobAnnounced -> kJobUploaded with the message; kStoreNotFound when the job is not announced.
  virtual int MarkUploaded(const std::string& jobId, const std::string& subject,
                           const std::string& message) = 0;
  virtual int SetJobState(const std::string& jobId, int state) = 0;
  // Sets one receiver's state; then, when no receiver is kReceiverWaiting and the job is
  // announced or uploaded, the job becomes kJobFinished. kStoreNotFound: no such receiver.
  virtual int SetReceiverState(const std::string& jobId, const std::string& emailKey, int state,
                               int64_t now) = 0;
  // Marks every live job whose expireTime is at or before now as kJobExpired; count = how many.
  virtual int ExpireJobs(int64_t now, int64_t& count) = 0;
  // Marks kJobExpired every announced job whose router has received no byte (uploadStarted 0)
  // and whose beginTime is at or before announcedBefore; count = how many.
  virtual int ExpireUnstartedJobs(int64_t announcedBefore, int64_t& count) = 0;
  // Deletes at most batch jobs, with their receivers, that are finished, cancelled or expired,
  // whose package the router has deleted and whose beginTime is at or before sentBefore (oldest
  // first); count = how many jobs. Live jobs and packages still on a router are never touched.
  virtual int PurgeFinishedJobs(int64_t sentBefore, int64_t batch, int64_t& count) = 0;

  // Data router bookkeeping (used by the routers).
  // The router has heldBytes of the job's package on disk (flushed).
  virtual int SetHeldBytes(const std::string& jobId, int64_t heldBytes) = 0;
  // The router received the job's first byte at now (kept when already set).
  virtual int MarkUploadStarted(const std::string& jobId, int64_t now) = 0;
  // Jobs of this router that are finished, cancelled or expired (or live but past expireTime)
  // and whose package was not deleted yet.
  virtual int ListPackagesToDelete(int routerIndex, int64_t now, std::vector<JobRecord>& out) = 0;
  virtual int MarkPackageDeleted(const std::string& jobId) = 0;
  // Total bytes held by the router over its packages that are not deleted.
  virtual int RouterHeldBytes(int routerIndex, int64_t& bytes) = 0;

  // Routers. RegisterRouter names a router (created with the next free id when the name is new)
  // with the address handed to clients, and beats its heart at now; id is filled.
  virtual int RegisterRouter(const std::string& name, const std::string& publicHost, int publicPort,
                             int64_t now, int& id) = 0;
  // RegisterRouter for the process holder (a text naming the process: host and data directory),
  // refused with kStoreExists and heldBy filled (the holder's text) when another holder's heartbeat
  // of that name is at or after liveSince. A holder of the same text takes the name over (it is
  // the same router started again: its data directory lock shows the old process is gone).
  virtual int ClaimRouter(const std::string& name, const std::string& holder, const std::string& publicHost,
                          int publicPort, int64_t now, int64_t liveSince, int& id, std::string& heldBy) = 0;
  virtual int RouterHeartbeat(int id, int64_t now) = 0;
  // Routers whose heartbeat is at or after since, with their loadBytes, by id. The load is kept
  // beside the routers as jobs change, so this reads a handful of rows however many jobs exist.
  virtual int ListLiveRouters(int64_t since, std::vector<RouterRecord>& out) = 0;

  // The schema version of the open database (kSchemaVersion once opened).
  virtual int SchemaVersion(int& version) = 0;
  // Every row, for a move to another back end.
  virtual int ReadAll(StoreContents& out) = 0;
  // Writes every row of in, ids kept, in one transaction; kStoreExists when this store holds an
  // account or a job already.
  virtual int LoadAll(const StoreContents& in) = 0;

  // Administration (cargolane-server admin). Every account, by uid.
  virtual int ListAccounts(std::vector<AccountRecord>& out) = 0;
  // Every job, newest beginTime first.
  virtual int ListJobs(std::vector<JobRecord>& out) = 0;
  // Removes the account's row; kStoreNotFound when there is none. Jobs and receiver rows stay:
  // the caller cancels and withdraws them first.
  virtual int DeleteAccount(int64_t uid) = 0;

  // The sender's jobs in any state, newest beginTime first, at most limit (the web page's Sent).
  virtual int ListJobsOfSender(int64_t senderUid, int64_t limit, std::vector<JobRecord>& out) = 0;

  // Web sessions. CreateWebSession answers kStoreExists when the token hash is taken.
  virtual int CreateWebSession(const WebSessionRecord& rec) = 0;
  virtual int FindWebSession(const std::string& tokenHash, WebSessionRecord& out) = 0;
  virtual int DeleteWebSession(const std::string& tokenHash) = 0;
  // Deletes every session whose expires is at or before now; count = how many.
  virtual int DeleteExpiredWebSessions(int64_t now, int64_t& count) = 0;

  // Wake-ups for waiting clients (server/storage/arrivals.h): from the call on, watch hears of
  // every job made uploaded or cancelled, on any node of this database. Returns kStoreOk, or
  // kStoreFailed when this store cannot tell (nothing is called then). Call once, after the store
  // is open; Close ends the watching.
  virtual int WatchArrivals(ArrivalWatch watch) {
    (void)watch;
    return kStoreFailed;
  }
};

// SHA-256 of a stored password hash (32 bytes), what a node's password cache keeps of it.
std::string StoredHashDigest(const std::string& passwordHash);
// Lower-cases ASCII letters.
std::string EmailKey(const std::string& email);
// The account name cut before its last "/" (the whole name when it has none).
std::string EmailOfAccount(const std::string& account);
