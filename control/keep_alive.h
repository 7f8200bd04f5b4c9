// The keep-alive exchange: tells the control server that this machine is active for an account,
// reports the free disk space, and learns the account's quota and the jobs waiting for it.
//
// Every announced job that the account store does not hold yet (no directory of its job id in
// "Inbox" or "Incoming") gets a directory in "Incoming" with its "info" file; the engine's job
// discovery picks it up from there. The server's verdicts about the account become message boxes
// (EngineMessageBox), which block the calling thread until the user closes them.
//
// Runs on the engine thread, one account at a time. Writes the slot's quota and startFlag whole
// (atomics); the front end reads the quota.
#pragma once

#include <string>

struct HQReply;
struct Job;
struct User;

// Runs one keep-alive for user with its credentials. Returns the reply's code or a local code of
// the exchange (-530, -580, -150, -10, -160; returned without any message).
int KeepAlive(User* user, const std::string& uid, const std::string& password);

// The reply reader of a successful keep-alive (code 1000 taken): clears startFlag, reads Quota and
// nMail, then reads and stores the announced jobs. Returns the number of new jobs stored.
int ReadKeepAliveReply(HQReply& reply, User* user, const std::string& uid, const std::string& password);

// Reads one job block (lines up to and including its JobId line) from text into job, which must be
// initialised, and completes it for user (one receiver: the account; uIndex 1). Values stay within
// their fields' capacities. Returns the number of characters consumed, or -10 when the text ends
// before the JobId line (logged "in ReadOneJob, readline retur NULL\n").
int ReadOneJob(std::string_view text, User* user, Job* job, const std::string& uid,
               const std::string& password);
