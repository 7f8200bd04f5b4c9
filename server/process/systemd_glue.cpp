/*
 * Passes service state to systemd and, once standard error proves to be the journal's stream,
 * registers a sink that turns log lines into native journal entries.
 */
#include "server/process/systemd_glue.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/log.h"

int SystemdNotify(const std::string& state) {
  // The 0 keeps NOTIFY_SOCKET in the environment, so later notices still find the socket.
  return sd_notify(0, state.c_str());
}

std::string ReloadingNotice() {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole microseconds: 12 s and 345678901 ns give 12345678.
  const unsigned long long usec =
      static_cast<unsigned long long>(now.tv_sec) * 1000000ull + static_cast<unsigned long long>(now.tv_nsec) / 1000;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

bool StderrIsJournalStream() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  // A child inherits JOURNAL_STREAM even when its standard error was redirected, so the variable
  // counts only if descriptor 2 has the same device and inode.
  if (fstat(2, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

int JournalEntry(int priority, const char* line) {
  // The trimmed length becomes the precision of "%.*s", so line is neither copied nor changed.
  size_t n = std::strlen(line);
  while (n > 0 && line[n - 1] == '\n') --n;
  // sd_journal_send sends a value that holds line feeds in the native protocol's counted form:
  // the journal keeps it as one entry.
  return sd_journal_send("MESSAGE=%.*s", static_cast<int>(n), line, "PRIORITY=%d", priority,
                         "SYSLOG_IDENTIFIER=cargolane-server", nullptr);
}

bool UseJournalWhenStderrIsIt() {
  if (!StderrIsJournalStream()) return false;
  LogSetJournalSink(JournalEntry);
  return true;
}
