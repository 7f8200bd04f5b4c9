#include "store/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "model/codes.h"
#include "platform/file_layer.h"
#include "store/confined_dir.h"
#include "store/paths.h"

namespace {

// The bounds keep the result within 0 to 100 even when more bytes are copied than total announced.
// With done 8192 and total 24576 the quotient is 33.3 percent, returned as 33.
int Percent(int64_t done, int64_t total) {
  if (total <= 0) return 100;
  double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  if (percent >= 100.0) return 100;
  if (percent <= 0.0) return 0;
  return static_cast<int>(percent);
}

// The code of a failed write: the disk being full is named, any other failure is -250.
int64_t WriteFailure(int err) {
  return (err == ENOSPC || err == EDQUOT) ? KT_ERROR_DISK_FULL : KT_ERROR_DISK_WRITE;
}

// Copies in to out in chunks of kCopyChunk, reporting after each. Returns the bytes copied, or
// -250 / KT_ERROR_DISK_FULL (logged). out is closed here.
int64_t CopyStream(FILE* in, KTFile out, const std::string& from, int64_t total, int64_t base,
                   CopyProgressFn progress, void* ctx, const std::atomic<int32_t>* cancel = nullptr) {
  std::array<char, kCopyChunk> buffer;
  int64_t copied = 0;
  for (;;) {
    if (cancel && cancel->load() == -1) return KT_ERROR_CANCELLED;
    size_t length = KTFread(buffer.data(), 1, buffer.size(), in);
    if (length > 0) {
      if (KTFwrite(buffer.data(), 1, length, out.get()) != length) {
        const int err = errno;
        Log(40, "copyOneFile: fwrite error %d\n", static_cast<int>(length));
        return WriteFailure(err);
      }
      copied += static_cast<int64_t>(length);
      if (progress) progress(ctx, Percent(copied + base, total));
    }
    if (length < buffer.size()) break;
  }
  if (ferror(in)) {
    Log(40, "copyOneFile: fread error %s\n", from.c_str());
    return KT_ERROR_DISK_WRITE;
  }
  if (KTFclose(out.release()) != 0) {
    const int err = errno;
    Log(40, "copyOneFile: fwrite error %d\n", 0);
    return WriteFailure(err);
  }
  return copied;
}

std::string JoinParts(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& p : parts) {
    if (!path.empty()) path += '/';
    path += p;
  }
  return path;
}

// One copy of a folder tree into a confined target.
struct TreeCopy {
  ConfinedDir out;
  std::string to;
  int64_t total = 0;
  int64_t base = 0;
  CopyProgressFn progress = nullptr;
  void* ctx = nullptr;
  const std::atomic<int32_t>* cancel = nullptr;
  // Grows only after a file is committed, so a discarded file does not count.
  int64_t copied = 0;
  std::vector<std::string> refused;
};

void Refuse(TreeCopy& copy, const std::vector<std::string>& parts) {
  const std::string rel = JoinParts(parts);
  Log(40, "refused to write through a symbolic link [%s%c%s]\n", copy.to.c_str(), kPathSep, rel.c_str());
  copy.refused.push_back(rel);
}

// The views point into the strings of parts, so parts must stay unchanged while the result is in
// use.
std::vector<std::string_view> Views(const std::vector<std::string>& parts) {
  return std::vector<std::string_view>(parts.begin(), parts.end());
}

// Copies the file source to the place parts of the target, under a temporary name first.
int64_t CopyFileInto(TreeCopy& copy, const std::string& source, const std::vector<std::string>& parts) {
  KTFile in(KTFopen(source, "rb"));
  if (!in) {
    Log(40, "can't open2 %s for reading\n", source.c_str());
    return -1;
  }
  const std::vector<std::string_view> views = Views(parts);
  std::string temp;
  KTFile out = copy.out.CreateTempFile(views, &temp);
  if (!out) {
    if (IsLinkRefusal(errno)) {
      Refuse(copy, parts);
      return 0;
    }
    const int err = errno;
    Log(40, "can't open %s%c%s for writing\n", copy.to.c_str(), kPathSep, JoinParts(parts).c_str());
    return WriteFailure(err) == KT_ERROR_DISK_FULL ? KT_ERROR_DISK_FULL : -1;
  }
  int64_t result = CopyStream(in.get(), std::move(out), source, copy.total, copy.base + copy.copied,
                              copy.progress, copy.ctx, copy.cancel);
  if (result < 0) {
    copy.out.DiscardFile(views, temp);
    return result;
  }
  if (copy.out.CommitFile(views, temp) != 0) {
    const bool refused = IsLinkRefusal(errno);
    copy.out.DiscardFile(views, temp);
    if (!refused) {
      LogSysError("rename");
      return KT_ERROR_DISK_WRITE;
    }
    Refuse(copy, parts);
    return 0;
  }
  copy.copied += result;
  return result;
}

// Walks from depth first. parts holds the names from the target's root to the current entry and is
// the same vector at every level, so each push must be matched by a pop. A folder that cannot be
// listed returns 0, which lets its siblings still be copied.
int64_t CopyTree(TreeCopy& copy, const std::string& from, std::vector<std::string>& parts) {
  KTDir listing;
  if (listing.Open(from) != 0) {
    Log(40, "can't list dir [%s]\n", from.c_str());
    return 0;
  }
  std::string name;
  KTStatInfo info;
  while (listing.Next(&name) == 1) {
    std::string source;
    if (JoinPath(from, name, source) != 0) return KT_ERROR_GENERIC;
    // The entry itself is examined, not what a link points to, so a symbolic link is neither
    // folder nor regular file and falls into the skip below.
    if (KTLstat(source, &info) != 0) {
      Log(40, "can't stat %s\n", source.c_str());
      continue;
    }
    if (!info.isDir && !info.isRegular) {
      Log(30, "skip [%s]: not a file or folder\n", source.c_str());
      continue;
    }
    parts.push_back(name);
    int64_t result = 0;
    if (info.isDir) {
      if (copy.out.MakeDirs(Views(parts)) != 0) {
        if (IsLinkRefusal(errno)) {
          Refuse(copy, parts);
        } else {
          Log(40, "error MkDir dir [%s%c%s]\n", copy.to.c_str(), kPathSep, JoinParts(parts).c_str());
          result = KT_ERROR_MKDIR;
        }
      } else {
        result = CopyTree(copy, source, parts);
      }
    } else {
      result = CopyFileInto(copy, source, parts);
    }
    // Popped before the result is looked at, so the caller gets parts back unchanged on failure
    // too.
    parts.pop_back();
    if (result < 0) return result;
  }
  return 0;
}

}  // namespace

int CopySmallFile(const std::string& from, const std::string& to) {
  KTFile in(KTFopen(from, "rb"));
  if (!in) {
    Log(40, "can't open2 %s for reading\n", from.c_str());
    return -1;
  }
  // One byte more than the limit tells a file that is too large from one that fits exactly.
  std::array<char, kSmallFileMax + 1> buffer;
  size_t length = KTFread(buffer.data(), 1, buffer.size(), in.get());
  if (ferror(in.get())) {
    Log(40, "can't read %s\n", from.c_str());
    return -1;
  }
  if (length > kSmallFileMax) {
    Log(40, "%s is larger than %zu bytes\n", from.c_str(), kSmallFileMax);
    return -1;
  }
  // Opened only after the size check, because "wb+" empties an existing file at once.
  KTFile out(KTFopen(to, "wb+"));
  if (!out) {
    Log(40, "can't open %s for writing\n", to.c_str());
    return -1;
  }
  size_t written = KTFwrite(buffer.data(), 1, length, out.get());
  // Closed before either result is judged, so the stream is closed after a short write too, and an
  // error in the final flush is noticed.
  int closed = KTFclose(out.release());
  if (written != length || closed != 0) {
    Log(40, "can't write %s\n", to.c_str());
    return -1;
  }
  return 0;
}

int64_t copyOneFile(const std::string& from, const std::string& to, int64_t total, int64_t base,
                    CopyProgressFn progress, void* ctx) {
  KTFile in(KTFopen(from, "rb"));
  if (!in) {
    Log(40, "can't open2 %s for reading\n", from.c_str());
    return -1;
  }
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // With O_NOFOLLOW, open fails with ELOOP when the last component of to is a symbolic link.
    if (errno == ELOOP) {
      Log(40, "refused to write through a symbolic link [%s]\n", to.c_str());
      return KT_ERROR_LINK_REFUSED;
    }
    Log(40, "can't open %s for writing\n", to.c_str());
    return -1;
  }
  KTFile out(fdopen(fd, "wb"));
  if (!out) {
    // fdopen takes over the descriptor only when it succeeds, so here it must be closed by hand.
    close(fd);
    Log(40, "can't open %s for writing\n", to.c_str());
    return -1;
  }
  return CopyStream(in.get(), std::move(out), from, total, base, progress, ctx);
}

int64_t CopyDir(const std::string& from, const std::string& to, int64_t total, int64_t base,
                CopyProgressFn progress, void* ctx, ExtractReport* report, const std::atomic<int32_t>* cancel) {
  KTDir listing;
  if (listing.Open(from) != 0) {
    Log(40, "can't list dir [%s]\n", from.c_str());
    return 0;
  }
  listing.Close();
  TreeCopy copy;
  copy.to = to;
  copy.total = total;
  copy.base = base;
  copy.progress = progress;
  copy.ctx = ctx;
  copy.cancel = cancel;
  KTStatInfo info;
  if (KTStat(to, &info) != 0) KTMkDir(to, 0755);
  if (copy.out.Open(to, false) != 0) {
    Log(40, "error MkDir dir [%s]\n", to.c_str());
    return KT_ERROR_MKDIR;
  }
  std::vector<std::string> parts;
  const int64_t result = CopyTree(copy, from, parts);
  if (report) {
    report->refused = copy.refused;
    report->bytes = copy.copied;
  }
  if (result < 0) return result;
  return copy.refused.empty() ? copy.copied : static_cast<int64_t>(KT_ERROR_LINK_REFUSED);
}
