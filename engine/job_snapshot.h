// Live job state for front ends: copies of what a message list or a progress bar shows of each
// job the engine holds in a slot, and the requests a front end makes of a live job.
//
// Every function here takes gJobSlotMutex alone (model/globals.h) and holds it only while it
// copies memory, so any thread may call them, the user interface's thread included, also while
// an engine thread holds gJobMutex or waits on a message box. No pointer into a slot leaves this
// file: a caller gets copies, and a job is named by its account's e-mail address and its job id.
//
// The rate is measured from the snapshots themselves: each call notes the time and the confirmed
// offset of every live job (at most one note per job every 250 ms), and a job's rate is the bytes
// confirmed between the oldest and the newest note of the last kRateWindowSeconds. A front end
// that polls once a second therefore sees a rate from its second poll on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kRateWindowSeconds = 5;

struct JobSnapshot {
  std::string email;            // the account's e-mail address (its store's directory name)
  std::string jobId;            // also the job directory's name in "Incoming" or "Outgoing"
  bool outgoing = false;        // true: the local account sends (upload); false: download
  int32_t status = 0;           // job status (model/codes.h; KtCodeName names it)
  int32_t fileOffset = -1;      // bytes confirmed so far; -1 none yet
  int32_t fileSize = 0;         // package size in bytes
  int32_t bytesPerSecond = -1;  // over the last kRateWindowSeconds; -1 not known yet
};

// Copies every live job (a slot that is not free) of the account slots in use into out, in slot
// order (account by account, slot 0 to 4). Returns the number of jobs.
int SnapshotJobs(std::vector<JobSnapshot>* out);

// The live job jobId of the account email: 1 with *out filled, 0 when the engine holds none
// (*out untouched).
int SnapshotJob(const std::string& email, const std::string& jobId, JobSnapshot* out);

// The engine's cancel path: raises cancelRequested of the live job jobId of email; its worker
// then reports the cancellation to the control server and removes the job directory. Returns 1
// when a live job was marked, 0 when the engine holds none.
int RequestJobCancel(const std::string& email, const std::string& jobId);

// Removing a transfer folder's job directory that no worker holds, without racing the engine's
// scans: WithdrawJob marks the directory name dirName of email withdrawn, unless the engine holds
// a live job of that id, whose cancel it requests instead. While a name is withdrawn the loader
// does not put it into a slot and the registration does not announce it, so the caller may remove
// the directory and then call EndJobWithdrawal. Returns 1 when a live job's cancel was requested
// (nothing withdrawn), 0 when the name is withdrawn.
int WithdrawJob(const std::string& email, const std::string& dirName);
void EndJobWithdrawal(const std::string& email, const std::string& dirName);
// For the engine's loader and registration, with gJobSlotMutex held: 1 when dirName of email is
// withdrawn.
int IsJobWithdrawnLocked(const std::string& email, const std::string& dirName);
