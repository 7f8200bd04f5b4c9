// The engine's side of honest unpacking (package/inbox_unpack.h): the unpacking of a job that just
// reached "Inbox", the one message when it fails, and the retry once the disk has room again.
//
// Threads: UnpackReceivedJob runs on the job's worker thread after its clean-up;
// RetryPendingUnpacks on the engine thread. A job directory being unpacked by one is skipped by
// the other. No engine lock is taken: "Inbox" belongs to the front end, which may delete a
// message meanwhile (the unpacking then fails quietly on the next pass).
#pragma once

#include <cstdint>
#include <string>

// Seconds between two retry passes.
inline constexpr uint32_t kUnpackRetrySeconds = 30;

// Unpacks the attachments of the received job jobId in its Inbox directory inboxDir. A failure is
// logged and, with tell, told to the user once with EngineMessageBox ("The attachments of job %s
// could not be unpacked: " and the cause, caption "Client Message"); a job that expired before its
// package was whole is not told (its expiry was). A failure that room on the disk can cure (the
// disk full, a file or folder that cannot be written) notes a retry; a damaged or incomplete
// package is not tried again in this run (the message keeps its package and its mark). Entries
// passed over for names that may not be written are told the same way, naming them, and the
// message counts as unpacked. Returns 0 or the failure code.
int UnpackReceivedJob(const std::string& inboxDir, const std::string& jobId, bool tell = true);

// Asks for a retry pass (the engine's start-up does, for what a crash left).
void NoteUnpackPending();

// When a retry is noted and kUnpackRetrySeconds have passed since the last pass: for every
// account in use, every message of its "Inbox" that is not unpacked and whose volume has room for
// its package again is unpacked (logged, no message; the views are told through
// gMsgNumChanged); one that failed in this run for a cause room cannot cure is left alone. The
// note stays while a message still waits. Returns how many were unpacked.
int RetryPendingUnpacks(uint32_t now);
