// The transfer worker: one thread per loaded job that carries the job from its status to a final
// status, then has it cleaned up.
//
// Outline: with status 40 the worker moves the package in request/reply steps (upload for an
// outgoing job, download for an incoming one), waiting 61 seconds after a network or disk failure
// and trying again up to kMaxRetryWaits times, noticing cancellation and expiry; a complete
// package is verified; the outcome is reported to the control server (CancelJob, FileReceived or
// FileUploaded) with up to MAX_HQ_RETRY_TIMES tries an hour apart; CleanupJob then moves the job
// directory and frees the slot; a received job that no incoming folder map claims reaches "Inbox"
// marked as not unpacked and is unpacked into its "files" (runner/inbox_unpack.h: a failure is told
// to the user once and retried when the disk has room again).
//
// A received package whose checksum fails is not reported at once: "data" is deleted and
// downloaded again after the usual retry wait. Only the kMaxPackageVerifications-th failed
// verification in a row is reported with FileReceived; the job then goes to "Inbox" (also for a
// mapped sender) marked damaged (kJobStateDamaged, package/inbox_unpack.h), its package is deleted
// without being unpacked, and the user is told once, naming subject and sender.
//
// Every status change is written to the job's info file first (SaveJobStatus), so a restart
// resumes where the worker stood.
//
// Threads: the worker touches only its own job. It takes gJobMutex for every status read and save
// and, through CleanupJob, for the clean-up; never during a transfer step, a control command or a
// wait. cancelRequested and sleepLeft are read without a lock in the wait loops.
#pragma once

#include <cstdint>
#include <string>

#include "model/job.h"
#include "runner/worker_ops.h"

constexpr uint32_t kRetryWaitSeconds = 60;     // a retry wait lasts this + 1 seconds
constexpr uint32_t kMaxRetryWaits = 4320;      // retryTimes limit: three days of retry waits
constexpr uint32_t kReportWaitSeconds = 3600;  // between refused reports (this + 1 seconds)
constexpr int kMaxPackageVerifications = 3;    // failed checksums of a received package before it is reported

// Thread function: runs the job to its end (see above); job is a slot of gUsers, free again when
// this returns (its fields must not be used afterwards).
void WorkerThreadFunc(Job* job);

// Under gJobMutex: sets the job's status and writes its info file ("info" in jobDir, with
// WriteJobInfo), logging at level 20 "to save it to [%s]..." and "done\n". Returns 0, or the
// write's failure code (logged at level 40); the job's status is then the one its info file holds
// (a backup that holds the new text replaces an "info" the failed write left unreadable), so that
// the record never runs ahead of the disk. The caller must not hold gJobMutex.
//
// The worker ends its run on a status it could not save (except a cancellation, whose end needs no
// info file): the directory stays with its stored status and is loaded again by the periodic scan
// or the next start, which repeat the step (a transfer resumes, a report is sent again).
int SaveJobStatus(Job* job, int32_t status);
