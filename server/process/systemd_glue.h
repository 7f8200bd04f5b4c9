// cargolane-server under systemd: the notices of a Type=notify service, and log entries for the
// journal.
//
// The notices go to the socket systemd names in NOTIFY_SOCKET (libsystemd's sd_notify); without
// it (a service started by hand) they are dropped. The journal gets the log's copy as native
// entries, each with its priority and without the log's time stamp, a message of several lines
// whole in one entry, when standard error is the journal's stream (JOURNAL_STREAM names it).
//
// Threads: SystemdNotify may be called from any thread; UseJournalWhenStderrIsIt before the
// service's threads start.
#pragma once

#include <string>

// Sends "READY=1", "STOPPING=1", "RELOADING=1", "STATUS=..." lines (joined by "\n") to the service
// manager. Returns 1 when sent, 0 when no manager listens, negative on failure.
int SystemdNotify(const std::string& state);

// "RELOADING=1" with the monotonic time in microseconds (MONOTONIC_USEC), which newer managers
// ask of a reload notice.
std::string ReloadingNotice();

// Whether standard error is the stream JOURNAL_STREAM ("device:inode") names.
bool StderrIsJournalStream();

// The log's journal sink (log/log.h's LogJournalSink): one native entry "MESSAGE=line" (without
// its last line feeds), "PRIORITY=priority", "SYSLOG_IDENTIFIER=cargolane-server".
int JournalEntry(int priority, const char* line);

// Under a journal, hands the log's copy to JournalEntry; otherwise leaves standard error alone.
// Returns whether the journal takes the copy.
bool UseJournalWhenStderrIsIt();
