// Start-up repair of what a crash or an older run left in an account store, before FsckJobs and
// before any worker exists.
//
// Each leftover is completed or removed with one log line, so that no later scan meets it again:
//   - a directory holding nothing but "info.state" (a half-moved job whose other files went
//     elsewhere): removed, in every folder of the store;
//   - a job directory of "Incoming" or "Outgoing" without "info" or "info.bak" whose job already
//     stands, with its "info", under the same name in the folder it was being moved to ("Inbox" or
//     "Temp" for "Incoming", "Sent" for "Outgoing"): the move is completed (the files the target
//     lacks are moved into it; an outgoing package is dropped as the move to "Sent" does) and the
//     source removed;
//   - a job directory of "Incoming" or "Outgoing" named by a server job id whose info names
//     another job: renamed to the job its info names when that job is nowhere in the store, else
//     removed (the other job's directory, with its info, holds that job already);
//   - a "Q" directory of "Outgoing" whose info already holds a server job id (the job was
//     announced under that id): renamed to it when the job is nowhere in the store, else removed.
//   A directory without any info standing at the name to be taken is no job and is removed
//   first; anything else in the way leaves both where they are (logged).
//
// Threads: the engine thread, at start-up (no lock: no worker or folder sync thread runs yet).
// RepairMisnamedJob is also used by the running scan, which holds gJobMutex.
#pragma once

#include <string>

struct User;

// Repairs the leftovers of every folder of user's store. Returns how many entries it completed or
// removed.
int RepairJobLeftovers(User* user);

// The job directory dir (named name, in the folder folderPath of the account store storePath,
// folder "Incoming" or "Outgoing") whose info names jobId: renamed to jobId or removed, as above.
// Returns 1 when renamed, 0 when removed, -1 when neither was possible or wise (logged).
int RepairMisnamedJob(const std::string& storePath, const std::string& folder, const std::string& dir,
                      const std::string& jobId);
