// The clean-up of a job whose worker has ended: where its directory goes, and the freeing of its
// slot.
//
// By final status: 90 (cancelled) deletes jobDir; 70, -620 and -540 move an incoming job to
// "Inbox" with its letter and attachment list taken from the package (or, when an incoming folder
// map names the sender, to "Temp" for the incoming folder sync, package kept) and an outgoing job
// to "Sent" without its package. A job without a final status keeps its directory where it is.
// In every case the slot's record is reset under gJobSlotMutex (status 0: the slot is free).
//
// Threads: runs on the job's worker thread (the caller must not hold gJobMutex). The letter and
// attachment list are read out of the package first, with no lock held; the move of the directory
// and the freeing of the slot then happen under gJobMutex (taken here), so that a scan never sees
// the job half moved or loads it again once it is moved; a cancelled job's directory is renamed
// to "<job>.rm" under it and its files deleted after it. IncomingMapsNameSender takes the
// folder-map mutex briefly, before gJobMutex.
#pragma once

#include "model/job.h"

// Returns 0.
int CleanupJob(Job* job);
// The same; forceInbox 1 sends a finished incoming job to "Inbox" even when its sender is mapped
// (a package that arrived damaged is not handed to a mapped folder).
int CleanupJobEx(Job* job, int forceInbox);
