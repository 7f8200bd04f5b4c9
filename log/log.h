// The diagnostic log: one channel for every thread of the client.
//
// Lines go to "log1.dat" and "log2.dat" in the current directory (the front end makes the mail
// root the current directory before it starts the log). The two files take turns every 100000
// lines, so the log never grows without bound. Each line reads "T<thread> <stamp> L<level> "
// followed by the caller's message; the log adds no line feed of its own.
//
// Levels: 10 detail, 20 trace, 30 notable event, 40 error. Only levels at or above the build
// constant kLogThreshold (30) are formatted and written. Passwords and keys never reach the log.
//
// Thread safety: Log may be called from any thread, before or after LogInit (before it, lines
// are dropped). The log's mutex is the innermost lock of the program.
#pragma once

#include <cstdint>

#ifndef CARGOLANE_LOG_THRESHOLD
#define CARGOLANE_LOG_THRESHOLD 30
#endif

constexpr int kLogThreshold = CARGOLANE_LOG_THRESHOLD;
constexpr int kLogMessageMax = 8347;   // the caller's message is cut to this many characters
constexpr int kLogLineMax = 8448;      // the whole line, prefix included
constexpr int kLogSwitchLines = 100000;
constexpr long kLogAppendLimit = 50000000;  // a "log1.dat" this large is emptied at start-up

// Starts the log once per process; later calls do nothing. Returns 0.
int LogInit();

// printf-style; writes one line when level >= kLogThreshold. Returns 0.
int Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes at level 40 "ST _strerror: [label][strerror(errno)\n]\n".
void LogSysError(const char* label);

// Writes the descriptor and heap report of a shutting-down engine.
void PrintResourceInfo();

// Also writes every line to standard error (a service run under a journal) when on. Off by
// default; may be switched from any thread.
void LogCopyToStderr(bool on);

// The syslog priority of a level: 40 error (3), 30 notice (5), below that debug (7).
int LogPriority(int level);

// A journal for the copy of LogCopyToStderr: when set, each line goes to it instead of standard
// error, with its priority and without the time stamp (the journal stamps its entries itself):
// "T<thread> L<level> message", a message of several lines handed over whole, as one entry.
// The sink returns 0, or a negative value when the journal did not take the line; the line then
// goes to standard error as "<priority>T<thread> L<level> message" (the journal's stream form).
// Set before the threads start (null: plain standard error again).
using LogJournalSink = int (*)(int priority, const char* line);
void LogSetJournalSink(LogJournalSink sink);

// The name of the file lines go to now ("log1.dat" or "log2.dat", in the directory the log was
// started in); "" when the log has no file.
const char* LogFileName();

// Closes the current log file (the process is about to end). Log lines after it are dropped
// until the next LogInit.
void LogClose();

// The time stamp of a line: "mm/dd/yy-HH:MM:SS" in local time.
void LogTimeStamp(char* out, int outSize);

// For tests only: forget that the log was started and use other switch and append limits
// (0 restores the built-in ones). Closes the current file.
void LogResetForTest(int switchLines, long appendLimit);
