// Job discovery: the engine finds its jobs on disk, in the "Incoming" and "Outgoing" folders of
// each account store.
//
// A job directory name is classified with IsServerJobId: a server job id (a leading decimal digit)
// is a job to load and run; in "Outgoing" a name beginning with "Q" is a complete job waiting for
// registration with the control server (SendFile), after which the directory is renamed to the
// server's job id; anything else (a "T" directory the front end is still building) is left alone.
// A "Q" directory whose info already holds a server job id (the rename after an accepted SendFile
// failed) is never registered twice: it is renamed to that id, or removed when the job's directory
// exists already (RepairMisnamedJob, runner/job_repair.h). A queued message whose account has no
// credentials in the engine is not sent: the user is told once ("%s account not activated or
// password error"), and the message goes out at the first scan after the account has them again.
//
// Threads and locks: FsckJobs runs on the engine thread before any worker or folder sync thread
// exists and takes no lock. SyncJobFolder holds gJobMutex for its listing: LoadJob and the repair
// of a "Q" directory already accepted run inside it, so that no job is loaded while the clean-up
// moves it. The registration of the "Q" directories comes after the lock is released (SendFile
// waits on the network, its verdict box on the user); its result is written back under gJobMutex.
// Workers started by LoadJob first read their status under gJobMutex, so they wait until the
// listing ends. LoadJob fills a slot under gJobSlotMutex (the snapshot's lock) and skips a
// directory that a front end is deleting (WithdrawJob, engine/job_snapshot.h); the registration
// skips such a "Q" directory, and withdraws its announcement (CancelJob) when the delete came
// during SendFile (the directory is being removed or is gone).
#pragma once

#include <cstdint>
#include <string>

#include "model/codes.h"
#include "model/globals.h"
#include "model/job.h"

// The calls of job discovery that leave the process: SendFile and the start of a worker thread.
// They default to the real ones; tests point them at fakes. Change them only while no scan runs.
struct JobLaunchOps {
  int (*sendFile)(const std::string& uid, const std::string& password, Job* job, int& newAcct);
  // Starts WorkerThreadFunc (job) on a thread of its own (detached). 0, or -1 when no thread can
  // be started.
  int (*startWorker)(Job* job);
  // CancelJob of control/job_commands.h: withdraws an announcement whose message the user deleted
  // while SendFile ran.
  int (*cancelJob)(const std::string& uid, const std::string& password, const std::string& jobId,
                   bool isUpload);
};
extern JobLaunchOps gJobLaunchOps;
JobLaunchOps DefaultJobLaunchOps();

// Repairs or removes the damaged job directories of one folder ("Outgoing" or "Incoming") of the
// user's store: an entry without a readable "info" gets it back from "info.bak" or is removed; a
// package longer than announced (incoming) or of another size (outgoing) is removed. A "*.bad"
// directory set aside by LoadJob is left alone; the temporary files of saves that a crash
// interrupted are removed from the others (RemoveStaleInfoTemps). Returns 0.
int FsckJobs(User* user, const std::string& folder);

// SyncJobFolder for "Incoming" and then "Outgoing" of each of the first count slots, then
// gLastSyncTime = now. Returns 0. The caller must not hold gJobMutex.
int SyncDiskJobsWithMem(int count);

// One scan of one folder of one account: loads every server job id directory not yet in a slot
// (under gJobMutex, taken here), then registers every "Q" directory of "Outgoing" with no lock
// held. The caller must not hold gJobMutex.
void SyncJobFolder(User* user, const std::string& folder);

// Reads the job at jobDirPath (its info at infoPath) and, when it may run, puts it into the
// lowest free slot of user and starts its worker. Returns 1 when a worker was started, else 0.
// A directory named by the job id of a job in a slot is skipped before its info is read (its
// worker owns it). An info that cannot be expanded renames jobDirPath to "<jobDirPath>.bad"
// (kept, never loaded; FsckJobs leaves it alone); one that cannot be opened is left for the next
// scan. A job in the folder of the wrong direction deletes jobDirPath; an info naming another job
// than the directory's name is repaired (RepairMisnamedJob). Caller holds gJobMutex.
int LoadJob(User* user, const std::string& folder, const std::string& jobDirPath,
            const std::string& infoPath);

// What the engine tells the user when the control server refuses a SendFile, one row per code:
// the log line (level 40, the name followed by a line feed), the message box's caption and text
// ("%s" stands for the account's e-mail address). The out-of-quota row has no box: it opens the
// out-of-quota page instead. A code without a row logs "SendFile got return %d" and asks the
// user to reinstall (caption "Message").
struct SendFileVerdict {
  int32_t code;
  const char* logName;
  const char* caption;  // null with text
  const char* text;     // null: no box
};
inline constexpr char kVerdictNetworkText[] =
    "Sorry, Cargolane has encounted a network error. I will retry later, and you don't need to do anything.";
inline constexpr char kVerdictRestartText[] = "Sorry, Cargolane is having a problem. Please exit and restart";
inline constexpr char kVerdictSendReceiveText[] =
    "Sorry, Cargolane is having a problem sending or receiving data. I will retry later, and you don't "
    "need to do anything.";
inline constexpr SendFileVerdict kSendFileVerdicts[] = {
    {KT_SVR_RET_PASSWD_ERR, "KT_SVR_RET_PASSWD_ERR", "Server Message",
     "%s account not activated or password error\n"},
    {KT_SVR_RET_AUTO_LOGOFF, "KT_SVR_RET_AUTO_LOGOFF", "Server Message",
     "The account %s is being used on another machine. You can continue to use Cargolane on this machine only "
     "when there's no Cargolane activities on the other machine.\n"},
    {KT_ERROR_OUT_OF_QUOTA, "KT_ERROR_OUT_OF_QUOTA", nullptr, nullptr},
    {KT_INVALID_SOCKET, "KT_INVALID_SOCKET", "Error Message", kVerdictNetworkText},
    {KT_ERROR_SOCKET, "KT_ERROR_SOCKET", "Error Message", kVerdictNetworkText},
    {KT_ERROR_COMPRESSION, "KT_ERROR_COMPRESSION", "Error Message", kVerdictRestartText},
    {KT_ERROR_UNKNOWN_ERROR, "KT_ERROR_UNKNOWN_ERROR", "Error Message", kVerdictRestartText},
    {KT_ERROR_NETWORK_SENDING, "KT_ERROR_NETWORK_SENDING", "Error Message", kVerdictSendReceiveText},
    {KT_ERROR_NETWORK_RECEIVING, "KT_ERROR_NETWORK_RECEIVING", "Error Message", kVerdictSendReceiveText},
    {KT_SVR_RET_EXCEED_FILESIZE_LIMIT, "KT_SVR_RET_EXCEED_FILESIZE_LIMIT", "Error Message",
     "Sorry, you're over your limit. Please refer to FAQs for remedies"},
    {KT_SVR_RET_EXCEED_SEND_LIMIT, "KT_SVR_RET_EXCEED_SEND_LIMIT", "Error Message",
     "Limit exceeded, you can't Cargolane others anymore though you can still receive."},
    {KT_SVR_RET_DB_FAILED, "KT_SVR_RET_DB_FAILED", "Server Message",
     "Sorry, Cargolane has encountered a network error. I will retry later, and you don't need to do "
     "anything."},
};

// The row of rc, null when it has none.
const SendFileVerdict* FindSendFileVerdict(int rc);
// The row's text with the e-mail address in place of "%s".
std::string SendFileVerdictText(const SendFileVerdict& verdict, const std::string& email);

// Logs and shows what a SendFile refusal rc means for the account email, by the table above
// (message boxes, the out-of-quota page at most once per run).
void ReportSendFileVerdict(int rc, const std::string& email);

// True for a SendFile that failed on the way (no connection, a request or reply cut short, the
// service's database away): the message is offered again once the service answers.
bool IsPassingSendFileFailure(int rc);
// True once after a queued message's SendFile failed that way; the engine loop then scans again
// as soon as a keep-alive succeeds, instead of waiting for the next resynchronisation.
bool TakeRegisterRetry();
