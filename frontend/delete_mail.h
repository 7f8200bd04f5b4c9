// Delete Mail: removing a message from a folder of the mail store, with the engine's say for
// messages still being transferred.
//
// In "Inbox", "Sent" and "Drafts" the job directory is removed. In "Incoming" and "Outgoing":
//  - a job the engine of this process holds live is not touched: its cancel is requested
//    (RequestJobCancel), and its worker tells the control server and removes the directory;
//  - with no engine running in this process, a job with a server job id is marked for cancellation
//    in its info (status JOB_CANCEL_REQUESTED): the next engine start loads it, tells the server
//    and removes it;
//  - anything else (a queued message not yet announced, a job waiting for a free slot) is removed,
//    while the engine is kept from loading or announcing it (WithdrawJob).
// A message not yet marked read adds 1 to gMsgNumChanged once it is deleted or marked.
//
// Threads: any thread, the user interface's included: takes no engine lock other than the
// snapshot's leaf lock, never gJobMutex, and never waits for an engine thread.
#pragma once

#include <string>

enum : int {
  kMailRemoved = 0,          // the job directory was removed
  kMailCancelRequested = 1,  // a live job's cancel was requested; its worker removes it
  kMailMarkedForCancel = 2,  // marked JOB_CANCEL_REQUESTED in its info for the next engine start
};

// Deletes the message in the job directory dirName of folder ("Inbox", "Sent", "Drafts" with
// email empty, "Incoming", "Outgoing") of the account email. Returns kMailRemoved,
// kMailCancelRequested or kMailMarkedForCancel, or
//   KT_ERROR_OPEN (-220)  the info cannot be read (nothing changed; "Sorry, there was a problem
//                         reading your disk file")
//   KT_ERROR_RMDIR (-290) the directory could not be removed
//   -1                    a name that is not one path component, a folder that holds no
//                         messages, or the mark could not be written (logged).
int DeleteMessage(const std::string& root, const std::string& email, const std::string& folder,
                  const std::string& dirName);
