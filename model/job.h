// The job record: one transfer of one package between the local account and a data router.
//
// The same record serves the front end (a message being written), the engine's five slots per
// account, the info file (its image on disk) and the control and data commands. Text fields have
// fixed capacities (in characters, without the terminating NUL); a value that is longer is cut to
// the capacity when the field is filled (SetJobText). The record owns its attachment list,
// subject, body and cipher state; dataSocket and dataFile are closed by the transfer code and the
// clean-up, never by FreeJob.
//
// Threads: status is written under gJobMutex by the worker and the clean-up. cancelRequested,
// sleepLeft and fileOffset are single words shared without a lock (atomics); a reader may see the
// old value for one pass of its loop. A slot's fields are filled by the loader and released by the
// clean-up under gJobSlotMutex (model/globals.h), and otherwise belong to its worker from loading
// until clean-up; other threads read them only as a copy taken under that lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/codes.h"

constexpr int kMaxReceivers = 10;
constexpr int kMaxAttachments = 51;  // the letter is entry 0 of a package: 50 attachments
constexpr int MAX_JOBS_PER_QUEUE = 5;
constexpr int MAX_HQ_RETRY_TIMES = 20;

// Field capacities in characters.
constexpr size_t kJobIdCap = 100;
constexpr size_t kJobTextCap = 256;  // accounts, e-mails, checksum, router host, times
constexpr size_t kJobDirCap = 2047;
constexpr size_t kVersionCap = 4;
constexpr size_t kEncKeyCap = 99;
constexpr size_t kSubjectCap = 512;
constexpr size_t kAttNameCap = 2048;

constexpr const char* kJobVersion = "1.8";      // job and control protocol version
constexpr const char* kClientVersion = "1.80";  // client version

struct AttachmentList {
  int32_t count = 0;
  std::array<std::string, kMaxAttachments> names;
  std::array<int32_t, kMaxAttachments> sizes{};
};

// The payload cipher's state (transfer/cipher.h); released with the data connection. The cipher
// that builds a state hands in its release function (which wipes and frees), so the record needs
// nothing from the layers above it.
struct CipherState;
struct CipherStateDeleter {
  void (*release)(CipherState* state) = nullptr;
  void operator()(CipherState* state) const {
    if (release != nullptr) release(state);
  }
};
using CipherStatePtr = std::unique_ptr<CipherState, CipherStateDeleter>;

struct Job {
  uint32_t stateFlags = 0;  // bit 0: read; stored in "info.state"
  std::string jobId;
  std::string senderAcct;
  std::string senderEmail;
  int32_t nReceivers = 0;
  std::array<std::string, kMaxReceivers> receiverAcct;
  std::array<std::string, kMaxReceivers> receiverEmail;
  std::string checksum;
  int32_t fileSize = 0;
  std::string dataRouterIp;
  int32_t dataRouterPort = 80;
  // Requests its router takes ahead of the replies on a direct connection, 0 to
  // kRouterWindowMax (model/router_window.h); 0: one request/reply step at a time.
  int32_t routerWindow = 0;
  // The package digest (codec/package_digest.h) as its text: made by the sender while packing,
  // named by the service to receivers; empty when the job has none (the checksum alone decides).
  std::string packageDigest;
  std::string issueTime;
  std::string expireTime;  // UTC "%02d-%02d-%04d %02d:%02d:%02d", day-month-year
  uint32_t retryTimes = 0;
  std::atomic<uint32_t> sleepLeft{0};
  std::atomic<int32_t> status{JOB_FREE};
  std::optional<AttachmentList> attachments;
  std::optional<std::string> subject;
  std::optional<std::string> body;
  std::atomic<uint8_t> cancelRequested{0};
  int dataSocket = -1;
  std::string jobDir;
  uint32_t httpFlags = 0;  // flags of the last router reply header; 8 = the router will close
  bool dataViaProxy = false;  // the data connection goes to the HTTP proxy (its credentials go along)
  std::atomic<int32_t> fileOffset{-1};
  int32_t uIndex = 0;  // -1 outgoing; 1..nReceivers: the local account is receiverAcct[uIndex-1]
  FILE* dataFile = nullptr;
  std::string version = kJobVersion;
  int32_t encalg = 0;  // 0 scrambler, 1 AES-128 counter mode
  std::string enckey;
  CipherStatePtr cipherState;

  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
};

// Copies value into field, cut to cap characters.
void SetJobText(std::string& field, std::string_view value, size_t cap);

// Sets every field to its initial value. Returns job.
Job* InitJob(Job* job);
// Releases the owned parts and clears the scalars (status 0). Leaves dataSocket and dataFile.
void FreeJob(Job* job);
// FreeJob then InitJob.
void ResetJob(Job* job);
// Copies every persistent field of src (those of the info file, plus subject, body, jobDir and
// the attachment list) into dst; run-time fields of dst stay as they are.
void CopyJobFields(Job* dst, const Job& src);

// Gives job a new empty list (count 0), replacing any list it had.
void NewAttachmentList(Job* job);
// Releases the list; the job has none afterwards.
void FreeAttachmentList(Job* job);
// Inserts path as entry 0, moving the others one place up, with the size of the file at path:
// 0 if it cannot be examined or is a folder, INT32_MAX for a file larger than that. Returns 0;
// -1 (logged, list unchanged) when the list already holds kMaxAttachments entries or path is
// longer than kAttNameCap (a cut path would name another file).
int PushAttachment(const std::string& path, AttachmentList* list);
// Removes entry 0 of a non-empty list, moving the others one place down.
void PopAttachment(AttachmentList* list);

// 1 when text starts with a decimal digit (a job id of the control server); 0 for a temporary
// id ("Q..." logged at level 30, anything else at level 40).
int IsServerJobId(const std::string& text);
// 1 when the current UTC time is later than expireTime, else 0. An expireTime that does not
// match "%02d-%02d-%04d %02d:%02d:%02d" counts as not expired (logged at level 40): the job then
// stays where it is and can still be cancelled, instead of being moved away as expired.
int IsJobExpired(const Job* job);
// The same against the UTC time now (seconds since 1970).
int IsJobExpiredAt(const Job* job, time_t now);
// senderAcct when uIndex is -1, receiverAcct[uIndex-1] for 1..nReceivers; an empty text
// (logged) for any other uIndex.
const std::string& JobLocalAccount(const Job* job);
// The 1-based position of the first receiverAcct equal to account among the first nReceivers,
// 0 when none.
int ReceiverIndex(const std::string& account, const Job* job);

int IsNetworkError(int32_t code);  // -530, -150, -160
int IsRetryError(int32_t code);    // -250, -560, -10, -470, -240
int IsReportStatus(int32_t code);  // 50, -331, 60, 80
int IsFinalStatus(int32_t code);   // 70, -620, -540, 90
