/*
 * Saves a file by way of a temporary one, reads a whole file, and cuts text into lines. A save
 * goes in strict order: write, flush, close, rename, then directory flush. A failure before the
 * rename skips it, so the path never shows partly written bytes.
 */
#include "store/atomic_save.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/log.h"
#include "platform/file_layer.h"

namespace {

// The directory part of path ("." when it has none).
std::string DirOf(const std::string& path) {
  size_t sep = path.rfind(kPathSep);
  if (sep == std::string::npos) return ".";
  // For "/x" the separator is at 0, and the substr below would give an empty name, which can't be
  // opened.
  if (sep == 0) return std::string(1, kPathSep);
  return path.substr(0, sep);
}

// Writes all of bytes to fd, retrying short writes.
bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Flushes the directory entry of a finished rename to the disk; failures are only logged, the
// new content is in place by then.
void SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (KTFsync(fd) != 0) {
    Log(40, "can't flush directory [%s]\n", dir.c_str());
    LogSysError("fsync");
  }
  close(fd);
}

}  // namespace

int AtomicSave(const std::string& path, std::string_view bytes) {
  std::string temp = path + ".tmp.XXXXXX";
  if (temp.size() > kMaxPath) {
    Log(40, "path too long to save [%s]\n", path.c_str());
    return -1;
  }
  // mkostemp replaces the six X in place, so from here on temp holds the real name for the rename
  // and the unlink.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    Log(40, "can't create temporary file for [%s]\n", path.c_str());
    LogSysError("mkstemp");
    return -1;
  }
  const char* failed = nullptr;
  if (!WriteAll(fd, bytes)) {
    failed = "write";
  } else if (KTFsync(fd) != 0) {
    failed = "fsync";
  }
  // The close below may overwrite errno, so the error of the failed step is kept first.
  int savedErrno = errno;
  if (close(fd) != 0 && !failed) {
    failed = "close";
    savedErrno = errno;
  }
  if (!failed && KTRename(temp, path) != 0) {
    failed = "rename";
    savedErrno = errno;
  }
  if (failed) {
    KTUnlink(temp);
    errno = savedErrno;
    Log(40, "can't save [%s], the old file is kept\n", path.c_str());
    LogSysError(failed);
    return -1;
  }
  SyncDir(DirOf(path));
  return 0;
}

int ReadWholeFile(const std::string& path, std::string* out) {
  KTFile file(KTFopen(path, "rb"));
  if (!file) return -1;
  out->clear();
  char buffer[8192];
  size_t n;
  while ((n = KTFread(buffer, 1, sizeof buffer, file.get())) > 0) out->append(buffer, n);
  // The loop ends alike at the end of the file and on an error; ferror tells them apart. After an
  // error *out holds what was read so far.
  if (ferror(file.get())) return -1;
  return 0;
}

std::vector<std::string> SplitTextLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    size_t cut = end;
    // The test cut > start keeps an empty line from looking at the line before it. A CR with no LF
    // after it stays in the line.
    if (lf != std::string_view::npos && cut > start && text[cut - 1] == '\r') --cut;
    lines.emplace_back(text.substr(start, cut - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}
