#include "store/letter.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <vector>

#include "log/log.h"
#include "platform/file_layer.h"

int WriteLetter(const std::optional<std::string>& subject, const std::optional<std::string>& body,
                const std::string& path) {
  KTFile file(KTFopen(path, "wb"));
  if (!file) {
    int err = errno;  // Log may change errno
    Log(40, "can't open1 [%s] for writing\n", path.c_str());
    errno = err;
    LogSysError("fopen");
    return -1;
  }
  std::string bytes;
  if (subject) {
    bytes.append(*subject);
    bytes.push_back('\n');
  }
  if (body) bytes.append(*body);
  if (KTFwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() || KTFclose(file.release()) != 0) {
    int err = errno;  // Log may change errno
    Log(40, "short write of [%s]\n", path.c_str());
    errno = err;
    LogSysError("fwrite");
    return -1;
  }
  return 0;
}

int ReadLetter(const std::string& path, Job* job) {
  // A folder opens as a stream here but never gives bytes: it is a letter that cannot be opened.
  KTStatInfo info;
  KTFile file;
  if (KTStat(path, &info) == 0 && info.isDir) {
    errno = EISDIR;
  } else {
    file.reset(KTFopen(path, "rb"));
  }
  if (!file) {
    int err = errno;  // Log may change errno
    Log(20, "L: can't open1 [%s] for reading\n", path.c_str());
    errno = err;
    LogSysError("fopen");
    return KT_ERROR_OPEN;
  }
  int64_t size = KTFileSize(path);
  if (size < 0) size = 0;
  job->subject.reset();
  job->body.reset();
  std::string body;
  try {
    body.reserve(static_cast<size_t>(size) + 1);
  } catch (const std::exception&) {
    Log(40, "malloc %lld bytes failed\n", static_cast<long long>(size) + 1);
    return -1;
  }

  // The subject: up to kSubjectCap characters of the first line, without its line feed. A line
  // of exactly kSubjectCap characters also gives up its line feed, so the body starts behind it.
  std::string subject;
  int c = 0;
  while (subject.size() < kSubjectCap && (c = fgetc(file.get())) != EOF && c != '\n') {
    subject.push_back(static_cast<char>(c));
  }
  if (subject.size() == kSubjectCap) {
    c = fgetc(file.get());
    if (c != '\n' && c != EOF) ungetc(c, file.get());
  }

  std::vector<char> piece(8192);
  size_t n = 0;
  while ((n = KTFread(piece.data(), 1, piece.size(), file.get())) > 0) body.append(piece.data(), n);
  job->subject = std::move(subject);
  job->body = std::move(body);
  return 0;
}
