// The clean-up of a job whose worker has ended: where its directory goes, and the freeing of its
// slot.
//
// By final status: 90 (cancelled) deletes jobDir; 70, -620 and -540 move an incoming job to
// "Inbox" with its letter and attachment list taken from the package (or, when an incoming folder
// map names the sender, to "Temp" for the incoming folder sync, package kept) and an outgoing job
// to "Sent" without its package. A job without a final status keeps its directory where it is.
// In every case the slot's record is reset under gJobSlotMutex (status 0: the slot is free).
//
// Threads: runs on the job's worker thread under gJobMutex (taken here; the caller must not hold
// it). IncomingMapsNameSender takes the folder-map mutex inside it, which keeps the lock order.
#pragma once

#include "model/job.h"

// Returns 0.
int CleanupJob(Job* job);
// The same; forceInbox 1 sends a finished incoming job to "Inbox" even when its sender is mapped
// (a package that arrived damaged is not handed to a mapped folder).
int CleanupJobEx(Job* job, int forceInbox);
