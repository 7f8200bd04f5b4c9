// Job discovery: the engine finds its jobs on disk, in the "Incoming" and "Outgoing" folders of
// each account store.
//
// A job directory name is classified with IsServerJobId: a server job id (a leading decimal digit)
// is a job to load and run; in "Outgoing" a name beginning with "Q" is a complete job waiting for
// registration with the control server (SendFile), after which the directory is renamed to the
// server's job id; anything else (a "T" directory the front end is still building) is left alone.
// A "Q" directory whose info already holds a server job id (the rename after an accepted SendFile
// failed) is only renamed again, never registered twice.
//
// Threads and locks: FsckJobs runs on the engine thread before any worker or folder sync thread
// exists and takes no lock. SyncJobFolder holds gJobMutex for its whole listing, SendFile
// exchanges and message boxes included; LoadJob and the registration run inside it. Workers
// started by LoadJob first read their status under gJobMutex, so they wait until the scan ends.
#pragma once

#include <string>

#include "model/globals.h"
#include "model/job.h"

// The calls of job discovery that leave the process: SendFile and the start of a worker thread.
// They default to the real ones; tests point them at fakes. Change them only while no scan runs.
struct JobLaunchOps {
  int (*sendFile)(const std::string& uid, const std::string& password, Job* job, int& newAcct);
  // Starts WorkerThreadFunc (job) on a thread of its own (detached). 0, or -1 when no thread can
  // be started.
  int (*startWorker)(Job* job);
};
extern JobLaunchOps gJobLaunchOps;
JobLaunchOps DefaultJobLaunchOps();

// Repairs or removes the damaged job directories of one folder ("Outgoing" or "Incoming") of the
// user's store: an entry without a readable "info" gets it back from "info.bak" or is removed; a
// package longer than announced (incoming) or of another size (outgoing) is removed. Returns 0.
int FsckJobs(User* user, const std::string& folder);

// SyncJobFolder for "Incoming" and then "Outgoing" of each of the first count slots, then
// gLastSyncTime = now. Returns 0. The caller must not hold gJobMutex.
int SyncDiskJobsWithMem(int count);

// One scan of one folder of one account under gJobMutex (taken here): loads every server job id
// directory not yet in a slot, registers every "Q" directory of "Outgoing".
void SyncJobFolder(User* user, const std::string& folder);

// Reads the job at jobDirPath (its info at infoPath) and, when it may run, puts it into the
// lowest free slot of user and starts its worker. Returns 1 when a worker was started, else 0.
// An unreadable info or a job in the folder of the wrong direction deletes jobDirPath. Caller
// holds gJobMutex.
int LoadJob(User* user, const std::string& folder, const std::string& jobDirPath,
            const std::string& infoPath);

// Logs and shows what a SendFile refusal rc means for the account email (message boxes, the
// out-of-quota page at most once per run).
void ReportSendFileVerdict(int rc, const std::string& email);
