// The server's store of accounts, jobs, receivers and the bytes each data router holds.
//
// Storage is an interface so that a client-server database can replace the SQLite store
// (sqlite_storage.h) later. Every method is safe to call from any thread at the same time and
// returns one of the kStore* codes below (lookups fill an out-parameter). Times are seconds since
// the Unix epoch, UTC. Texts are stored byte for byte; the store never interprets them.
//
// E-mail keys: a receiver is matched with an account by its e-mail address, compared after
// lower-casing ASCII letters (EmailKey). An account name made by the client is the e-mail address
// followed by "/PC"; EmailOfAccount cuts such a name at its last "/".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : int {
  kStoreOk = 0,
  kStoreNotFound = 1,  // no such row (not a failure of the store)
  kStoreExists = 2,    // a row with this key exists already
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
  int routerIndex = 0;     // which configured data router holds the package
  std::string routerHost;  // DataRouterIP handed to clients
  int routerPort = 0;      // DataRouterPort handed to clients
  int64_t beginTime = 0;
  int64_t expireTime = 0;
  std::string subject;  // UserSubject of FileUploaded
  std::string message;  // UserMsg of FileUploaded, escaped as the client sent it
  int state = kJobAnnounced;
  int64_t heldBytes = 0;        // bytes of the package the router has on disk (0 .. fileSize)
  bool packageDeleted = false;  // the router removed the package file
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Accounts. CreateAccount fills rec.uid; kStoreExists when the e-mail key is taken.
  virtual int CreateAccount(AccountRecord& rec) = 0;
  virtual int FindAccountByUid(int64_t uid, AccountRecord& out) = 0;
  virtual int FindAccountByEmail(const std::string& email, AccountRecord& out) = 0;
  virtual int UpdatePasswordHash(int64_t uid, const std::string& hash) = 0;
  virtual int UpdateActivity(int64_t uid, const std::string& machine, int64_t now) = 0;

  // Jobs. CreateJob stores the job with its receivers in one transaction; kStoreExists when the
  // job id is taken.
  virtual int CreateJob(const JobRecord& job, const std::vector<ReceiverRecord>& receivers) = 0;
  virtual int FindJob(const std::string& jobId, JobRecord& out) = 0;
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

  // Data router bookkeeping (used by the routers).
  // The router has heldBytes of the job's package on disk (flushed).
  virtual int SetHeldBytes(const std::string& jobId, int64_t heldBytes) = 0;
  // Jobs of this router that are finished, cancelled or expired (or live but past expireTime)
  // and whose package was not deleted yet.
  virtual int ListPackagesToDelete(int routerIndex, int64_t now, std::vector<JobRecord>& out) = 0;
  virtual int MarkPackageDeleted(const std::string& jobId) = 0;
  // Total bytes held by the router over its packages that are not deleted.
  virtual int RouterHeldBytes(int routerIndex, int64_t& bytes) = 0;

  // Administration (cargolane-server admin). Every account, by uid.
  virtual int ListAccounts(std::vector<AccountRecord>& out) = 0;
  // Every job, newest beginTime first.
  virtual int ListJobs(std::vector<JobRecord>& out) = 0;
  // Removes the account's row; kStoreNotFound when there is none. Jobs and receiver rows stay:
  // the caller cancels and withdraws them first.
  virtual int DeleteAccount(int64_t uid) = 0;
};

// Lower-cases ASCII letters.
std::string EmailKey(const std::string& email);
// The account name cut before its last "/" (the whole name when it has none).
std::string EmailOfAccount(const std::string& account);
