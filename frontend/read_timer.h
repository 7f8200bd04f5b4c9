// The read timer of a message sheet: a received message that stays shown for five seconds
// becomes read.
//
// The sheet starts the timer when it loads a message (unless the folder is "Incoming" or
// "Outgoing" or the message is already read) and stops it when another message is loaded or the
// sheet closes. When it fires, bit 0 of the job's stateFlags is set and written to "info.state",
// and the message's sender and receivers join the contact file.
//
// The clock is the caller's: every call takes the current time in milliseconds of a steady clock,
// so a window's timer and a test drive the same rule.
//
// Threads: the thread that owns the sheet (the user-interface thread).
#pragma once

#include <cstdint>
#include <string>

struct MessageSheet;

constexpr int64_t kReadTimerMs = 5000;  // the message editor's timer (id 2004)

struct ReadTimer {
  bool running = false;
  int64_t startMs = 0;
};

// Whether showing a message of folder with these state flags starts the timer.
bool ReadTimerWanted(const std::string& folder, uint32_t stateFlags);

// Stops the timer, then starts it at nowMs when ReadTimerWanted holds for the sheet's message.
// Returns 1 when it runs afterwards.
int StartReadTimer(ReadTimer* timer, const MessageSheet& sheet, int64_t nowMs);
void StopReadTimer(ReadTimer* timer);

// Milliseconds until the timer is due (0 when due, -1 when it does not run).
int64_t ReadTimerRemainingMs(const ReadTimer& timer, int64_t nowMs);

// When the timer runs and is due at nowMs: stops it and marks the message read (MarkMessageRead).
// Returns 1 when the message was marked read (the caller rebuilds the folder tree), else 0.
int ReadTimerTick(ReadTimer* timer, MessageSheet* sheet, const std::string& root, int64_t nowMs);

// Sets bit 0 of the job's stateFlags, writes them with WriteJobState beside the job's "info" and
// adds the sender and receivers to the contact file. Returns 0; -1 when the info path cannot be
// built (nothing written, the contacts untouched).
int MarkMessageRead(MessageSheet* sheet, const std::string& root);
