// Job commands: announcing an outgoing package (SendFile), reporting its upload (FileUploaded),
// withdrawing a job (CancelJob) and confirming a receipt (FileReceived).
//
// Each runs one control exchange (control/hq_message.h) and returns the server's code (1000 =
// accepted) or a local code of the exchange (-530, -580, -150, -10, -160). None retries, and only
// SendFile's warning of receivers without an account talks to the user: verdicts are the callers'
// (the job launch and the per-job worker). Each touches only the
// job it is given, which its caller holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct HQReply;
struct Job;

constexpr size_t kUserMsgMax = 2000;  // bytes of the message text FileUploaded sends, before escaping

// Announces job: sets job->encalg to 1, sends UID, Password, MachineID (gMachineId), FileSize,
// Checksum, EncryptAlg, nReceivers and one ReceiverAcct line per receiver, then (an addition that
// services without it skip) "RequestId: " and SendFileRequestId(*job) when the job has a folder,
// so that a SendFile sent again after a lost reply is answered with the job it made. On 1000 the reply's
// JobId, DataRouterIP, DataRouterPort, BeginTime, ExpireTime and EncryptKey fill the job (each
// within its field's capacity) and newAcct receives the number of receivers unknown to the server
// (the caller sets it to 0 beforehand). Any other code leaves the job as it was (encalg apart).
// An accepted reply naming receivers without an account (UnknownReceiver lines, an addition after
// the described ones) shows the warning UnknownReceiversText in a box (caption "Cargolane").
int SendFile(const std::string& uid, const std::string& password, Job* job, int& newAcct);

// 32 hex digits naming job's SendFile: SHA-256 of gMachineId and job.jobDir, the same for every
// try of one message on one machine; "" when job.jobDir is empty.
std::string SendFileRequestId(const Job& job);

// The reply reader of SendFile for a reply whose code has been taken; reads only on 1000. A reply
// EncryptAlg other than the job's is logged ("Asked for encalg %d, got encalg %d\n"); the job
// keeps its own.
// unknown (optional) receives the addresses of the reply's "UnknownReceiver: EMAIL" lines.
void ReadSendFileReply(HQReply& reply, Job* job, int& newAcct, std::vector<std::string>* unknown = nullptr);

// One "UnknownReceiver: EMAIL" line (key case ignored): true with the address.
bool ReadUnknownReceiverLine(std::string_view line, std::string* email);
// The warning for receivers the service has no account for, naming them and what to do.
std::string UnknownReceiversText(const std::vector<std::string>& emails);

// Reports a finished upload: UID, Password, JobId, UserSubject (subject), UserMsg (the first
// kUserMsgMax bytes of message, escaped with EncodeUserMsg).
int FileUploaded(const std::string& uid, const std::string& password, const std::string& jobId,
                 const std::string& subject, const std::string& message);

// Withdraws a job: UID, then "Upload: 1" when isUpload (an outgoing job) or "Download: 1",
// Password, JobId.
int CancelJob(const std::string& uid, const std::string& password, const std::string& jobId, bool isUpload);

// Confirms a complete download: UID, Password, JobId, MachineID (gMachineId).
int FileReceived(const std::string& uid, const std::string& password, const std::string& jobId);
