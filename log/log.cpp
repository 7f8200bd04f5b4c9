/*
 * Formats a line in the caller's stack buffers, then takes one mutex to write it to the current
 * file and, when switched on, to standard error or a journal sink. Log itself counts the lines and
 * swaps the two files under that mutex, so LogFileName cannot see a half-made switch. LogInit
 * creates the mutex and LogClose keeps it; a missing mutex tells Log, LogFileName and LogClose
 * that the log was never started.
 */
#include "log/log.h"

#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace {

struct LogState {
  bool started = false;
  FILE* file = nullptr;
  // The file the next switch will open; the current file is therefore the other one, which is how
  // LogFileName finds its answer.
  const char* nextName = "log2.dat";
  int lineCount = 0;
  // Recursive because Log can enter itself again on the same thread, through LogSysError, while it
  // holds this.
  std::unique_ptr<std::recursive_mutex> mutex;
  int switchLines = kLogSwitchLines;
  long appendLimit = kLogAppendLimit;
};

LogState& State() {
  static LogState state;
  return state;
}

// Heap marks of PrintResourceInfo: two 1-byte blocks that live as long as the process.
std::unique_ptr<char> gHeapMarkStart;
std::unique_ptr<char> gHeapMarkEnd;

std::atomic<bool> gCopyToStderr{false};
std::atomic<LogJournalSink> gJournalSink{nullptr};

long FileSizeOrZero(const char* name) {
  struct stat st {};
  if (stat(name, &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

}  // namespace

// tm counts months from 0, and the year is cut to two digits: 5 March 2024 at 07:08:09 gives
// "03/05/24-07:08:09".
void LogTimeStamp(char* out, int outSize) {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char date[40];
  char clock[40];
  snprintf(date, sizeof date, "%02d/%02d/%02d", local.tm_mon + 1, local.tm_mday, local.tm_year % 100);
  snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  snprintf(out, static_cast<size_t>(outSize), "%s-%s", date, clock);
}

int LogInit() {
  LogState& s = State();
  if (s.started) return 0;
  s.started = true;
  if (!gHeapMarkStart) gHeapMarkStart = std::make_unique<char>('\0');
  if (s.file) {
    fclose(s.file);
    s.file = nullptr;
  }
  if (!s.mutex) s.mutex = std::make_unique<std::recursive_mutex>();
  // A missing file counts as size 0 and is created by "a"; with the built-in limit, a file of
  // 49999999 bytes is continued and one of 50000000 is emptied.
  const char* mode = FileSizeOrZero("log1.dat") < s.appendLimit ? "a" : "w";
  s.file = fopen("log1.dat", mode);
  if (s.file) {
    setvbuf(s.file, nullptr, _IONBF, 0);
  }
  s.lineCount = 0;
  s.nextName = "log2.dat";
  if (!s.file) LogSysError("open log file");
  return 0;
}

int Log(int level, const char* format, ...) {
  if (level < kLogThreshold) return 0;
  // Callers log a failure and then report errno (LogSysError): keep it as it was.
  struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
  } keepErrno;
  LogState& s = State();

  char line[kLogLineMax];
  char stamp[96];
  LogTimeStamp(stamp, sizeof stamp);
  int prefix = snprintf(line, sizeof line, "T%lx %s L%d ", static_cast<unsigned long>(syscall(SYS_gettid)),
                        stamp, level);
  if (prefix < 0) return 0;
  va_list args;
  va_start(args, format);
  // 8448 - 8348 leaves 100 bytes for the prefix, and "T1a2b 03/05/24-07:08:09 L40 " takes 28, so a
  // long message is cut by its own limit and not by the end of the buffer.
  vsnprintf(line + prefix, kLogMessageMax + 1, format, args);
  va_end(args);

  if (!s.mutex) return 0;
  std::lock_guard<std::recursive_mutex> lock(*s.mutex);
  if (++s.lineCount > s.switchLines) {
    if (s.file) {
      fclose(s.file);
      s.file = nullptr;
    }
    unlink(s.nextName);
    s.file = fopen(s.nextName, "w");
    if (s.file) {
      setvbuf(s.file, nullptr, _IONBF, 0);
      s.lineCount = 0;
      s.nextName = std::strcmp(s.nextName, "log2.dat") == 0 ? "log1.dat" : "log2.dat";
    } else {
      LogSysError("open log file");
    }
  }
  if (s.file) fputs(line, s.file);
  if (gCopyToStderr) {
    // Loaded once, so that a sink withdrawn by another thread cannot turn null between the test
    // and the call.
    const LogJournalSink sink = gJournalSink.load();
    if (sink == nullptr) {
      fputs(line, stderr);
    } else {
      // The journal's copy: the priority instead of the time stamp.
      char entry[kLogLineMax];
      const int head = snprintf(entry, sizeof entry, "T%lx L%d ", static_cast<unsigned long>(syscall(SYS_gettid)), level);
      if (head > 0) {
        snprintf(entry + head, sizeof entry - static_cast<size_t>(head), "%s", line + prefix);
        if (sink(LogPriority(level), entry) < 0) fprintf(stderr, "<%d>%s", LogPriority(level), entry);
      }
    }
  }
  return 0;
}

int LogPriority(int level) {
  if (level >= 40) return 3;
  if (level >= 30) return 5;
  return 7;
}

void LogSetJournalSink(LogJournalSink sink) {
  gJournalSink = sink;
}

const char* LogFileName() {
  LogState& s = State();
  if (!s.mutex) return "";
  std::lock_guard<std::recursive_mutex> lock(*s.mutex);
  if (!s.file) return "";
  return std::strcmp(s.nextName, "log2.dat") == 0 ? "log1.dat" : "log2.dat";
}

void LogCopyToStderr(bool on) {
  gCopyToStderr = on;
}

void LogSysError(const char* label) {
  int err = errno;
  Log(40, "ST _strerror: [%s][%s\n]\n", label ? label : "", strerror(err));
}

void PrintResourceInfo() {
  // dup returns the lowest free descriptor, so a high number hints at descriptors left open. The
  // level 20 lines here appear only in a build whose threshold is 20 or lower.
  int fd = dup(0);
  if (fd >= 0) {
    Log(20, "the least available fd is %d\n", fd);
    close(fd);
  } else {
    Log(40, "PrintResourceInfo: test fd failed\n");
  }
  if (!gHeapMarkEnd) gHeapMarkEnd = std::make_unique<char>('\0');
  Log(20, "memStart = %lx, memEnd = %lx\n", reinterpret_cast<unsigned long>(gHeapMarkStart.get()),
      reinterpret_cast<unsigned long>(gHeapMarkEnd.get()));
  if (gHeapMarkStart && gHeapMarkEnd) {
    Log(20, "mem used = %ld\n", static_cast<long>(reinterpret_cast<uintptr_t>(gHeapMarkEnd.get()) -
                                                 reinterpret_cast<uintptr_t>(gHeapMarkStart.get())));
  } else {
    Log(40, "PrintResourceInfo: test mem failed\n");
  }
}

void LogClose() {
  LogState& s = State();
  if (!s.mutex) return;
  std::lock_guard<std::recursive_mutex> lock(*s.mutex);
  if (s.file) {
    fclose(s.file);
    s.file = nullptr;
  }
}

// The mutex is kept; clearing started is what lets the next LogInit open log1.dat again.
void LogResetForTest(int switchLines, long appendLimit) {
  LogState& s = State();
  LogClose();
  s.started = false;
  s.lineCount = 0;
  s.nextName = "log2.dat";
  s.switchLines = switchLines > 0 ? switchLines : kLogSwitchLines;
  s.appendLimit = appendLimit > 0 ? appendLimit : kLogAppendLimit;
}
