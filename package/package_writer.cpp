#include "package/package_writer.h"

#include <cerrno>
#include <climits>
#include <vector>

#include "log/log.h"
#include "model/codes.h"
#include "model/engine_lock.h"
#include "package/package_names.h"
#include "platform/byte_order.h"
#include "platform/file_layer.h"
#include "store/paths.h"

namespace {

// The package stream's buffer: the small fields of folder streams are gathered into writes of
// this size.
constexpr size_t kStreamBuffer = size_t{1} << 16;
// The files packed are read in reads of this size, straight into the sink's buffer.
constexpr size_t kPackReadChunk = size_t{1} << 20;

// The package being written: where it stands and what the progress figures are taken of.
struct PackSink {
  FILE* out = nullptr;
  int64_t pos = 0;        // current position in the package
  int64_t bodyStart = 0;  // the body (whose size is limited) starts here
  int64_t total = 0;      // the progress percentage is taken of this
  PackageProgressFn progress = nullptr;
  void* ctx = nullptr;
  const std::atomic<int32_t>* cancel = nullptr;
  PackageWriteFn onWrite = nullptr;
  void* writeCtx = nullptr;
  std::vector<char> buffer;
  std::string* badName = nullptr;  // receives the path of an entry whose name cannot be carried
};

// Every write to the package goes through here: at is the position the bytes land at.
size_t WritePackage(const PackSink& s, int64_t at, const void* data, size_t n) {
  const size_t written = KTFwrite(data, 1, n, s.out);
  if (s.onWrite != nullptr && written > 0) s.onWrite(s.writeCtx, at, data, written);
  return written;
}

int Percent(int64_t done, int64_t total) {
  if (total <= 0) return 100;
  double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  if (percent >= static_cast<double>(INT_MAX)) return INT_MAX;
  return percent < 0 ? 0 : static_cast<int>(percent);
}

void Report(const PackSink& s) {
  if (s.progress) s.progress(s.ctx, Percent(s.pos, s.total));
}

bool Cancelled(const PackSink& s) {
  if (s.cancel == nullptr || s.cancel->load() != -1) return false;
  Log(30, "packing cancelled\n");
  return true;
}

// True when the body would reach the size limit with more bytes.
bool BodyTooBig(const PackSink& s, int64_t more) {
  if (s.pos - s.bodyStart + more < kPackageSizeLimit) return false;
  Log(40, "package len is too big\n");
  return true;
}

bool Put(PackSink& s, const void* data, size_t n) {
  if (n == 0) return true;
  const size_t written = WritePackage(s, s.pos, data, n);
  s.pos += static_cast<int64_t>(written);
  return written == n;
}

bool PutBE32(PackSink& s, uint32_t v) {
  unsigned char b[4];
  ::PutBE32(b, v);
  return Put(s, b, 4);
}

void AppendLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A path without the separators at its end (a lone "/" stays).
std::string TrimTrailingSeparators(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == kPathSep) --end;
  return path.substr(0, end);
}

// Copies exactly size bytes of the file at path into the folder stream.
int PackDirFile(PackSink& s, const std::string& path, int64_t size) {
  KTFile in(KTFopen(path, "rb"));
  if (!in) {
    Log(40, "can't open %s for reading\n", path.c_str());
    return -1;
  }
  // Exactly size bytes are read, in chunks no smaller than a stream buffer: none is needed.
  setvbuf(in.get(), nullptr, _IONBF, 0);
  KTAdviseSequential(KTFileno(in.get()));
  int64_t left = size;
  while (left > 0) {
    size_t want = left < static_cast<int64_t>(kPackReadChunk) ? static_cast<size_t>(left) : kPackReadChunk;
    size_t got = KTFread(s.buffer.data(), 1, want, in.get());
    if (got != want) {
      Log(40, "can't read %s, errno =%d\n", path.c_str(), errno);
      return -4;
    }
    if (!Put(s, s.buffer.data(), got)) {
      Log(40, "can't write the package, errno =%d\n", errno);
      return -5;
    }
    left -= static_cast<int64_t>(got);
    Report(s);
    if (Cancelled(s)) return KT_ERROR_CANCELLED;
  }
  return 0;
}

// Writes the records of the folder nativeDir, whose wire path is wireRel, and at depth 0 the
// opening fields and the end byte around them.
int64_t PackDirTree(PackSink& s, const std::string& nativeDir, const std::string& wireRel, int depth) {
  int64_t start = s.pos;
  if (depth == 0) {
    const char head[3] = {kStreamMagic[0], kStreamMagic[1], kRecordDir};
    if (!Put(s, head, 3) || !PutBE32(s, static_cast<uint32_t>(wireRel.size())) ||
        !Put(s, wireRel.data(), wireRel.size())) {
      Log(40, "can't write the package, errno =%d\n", errno);
      return -5;
    }
  }
  KTDir dir;
  if (dir.Open(nativeDir) != 0) {
    Log(40, "can't list %s, errno =%d\n", nativeDir.c_str(), errno);
    return -7;
  }
  std::string name;
  std::string full;
  for (;;) {
    int next = dir.Next(&name);
    if (next == 0) break;
    if (next < 0) {
      Log(40, "last error is %d\n", errno);
      return -7;
    }
    if (JoinPath(nativeDir, name, full) != 0) return -2;
    KTStatInfo st;
    if (KTLstat(full, &st) != 0) {
      Log(40, "can't stat %s\n", full.c_str());
      return -5;
    }
    if (st.isLink) {
      Log(30, "skipping symbolic link %s\n", full.c_str());
      continue;
    }
    if (!st.isDir && !st.isRegular) {
      Log(30, "skipping special file %s\n", full.c_str());
      continue;
    }
    // A name the receivers would refuse (a backslash, the package's separator, in it, or a drive
    // at its start) is never packed: it would be split into other components there, or dropped.
    if (!IsPlainWireName(name)) {
      Log(40, "refused to pack [%s]: its name holds the package's separator or a drive\n",
          LoggableName(full).c_str());
      if (s.badName != nullptr) *s.badName = full;
      return KT_PKG_NAME_UNSENDABLE;
    }
    std::string rel = wireRel;
    rel += kWireSep;
    rel += name;
    if (rel.size() > kPackageMaxPathLen) {
      Log(40, "path too long [%s]\n", full.c_str());
      return -2;
    }
    if (!st.isDir && (st.size >= (int64_t{1} << 32) || BodyTooBig(s, 10 + rel.size() + st.size))) {
      if (st.size >= (int64_t{1} << 32)) Log(40, "package len is too big\n");
      return KT_ERROR_PACKAGE_TOO_BIG;
    }
    const char type = st.isDir ? kRecordDir : kRecordFile;
    if (!Put(s, &type, 1) || !PutBE32(s, static_cast<uint32_t>(rel.size())) ||
        !Put(s, rel.data(), rel.size()) || (!st.isDir && !PutBE32(s, static_cast<uint32_t>(st.size)))) {
      Log(40, "can't write the package, errno =%d\n", errno);
      return -5;
    }
    if (st.isDir) {
      int64_t r = PackDirTree(s, full, rel, depth + 1);
      if (r == KT_ERROR_CANCELLED || r == KT_ERROR_PACKAGE_TOO_BIG || r == KT_PKG_NAME_UNSENDABLE) return r;
      if (r < 0) return -6;
    } else {
      int r = PackDirFile(s, full, st.size);
      if (r < 0) return r;
    }
  }
  if (depth == 0) {
    const char end = kRecordEnd;
    if (!Put(s, &end, 1)) {
      Log(40, "can't write the package, errno =%d\n", errno);
      return -5;
    }
  }
  return s.pos - start;
}

// Copies the top-level file at path to its end (however long it has grown meanwhile).
int64_t PackTopFile(PackSink& s, const std::string& path) {
  KTFile in(KTFopen(path, "rb"));
  if (!in) {
    Log(40, "failed to open read file [%s]\n", path.c_str());
    return KT_ERROR_OPEN;
  }
  // Read in chunks far larger than a stream buffer: none is needed.
  setvbuf(in.get(), nullptr, _IONBF, 0);
  KTAdviseSequential(KTFileno(in.get()));
  int64_t copied = 0;
  for (;;) {
    // A short read is no end: the file may grow while what was read is written (read again
    // until nothing comes).
    clearerr(in.get());
    size_t got = KTFread(s.buffer.data(), 1, kPackReadChunk, in.get());
    if (got == 0) {
      if (ferror(in.get())) {
        Log(40, "failed to read file [%s], errno =%d\n", path.c_str(), errno);
        return KT_ERROR_OPEN;
      }
      break;
    }
    if (BodyTooBig(s, static_cast<int64_t>(got))) return KT_ERROR_PACKAGE_TOO_BIG;
    if (!Put(s, s.buffer.data(), got)) {
      Log(40, "failed to write the package, errno =%d\n", errno);
      return KT_ERROR_OPEN;
    }
    copied += static_cast<int64_t>(got);
    Report(s);
    if (Cancelled(s)) return KT_ERROR_CANCELLED;
  }
  return copied;
}

}  // namespace

int PackFiles(const std::string& packagePath, int count, const std::string* paths, int32_t* sizes,
              PackageProgressFn progress, void* ctx, const std::atomic<int32_t>* cancel,
              PackageWriteFn onWrite, void* writeCtx, std::string* badName) {
  CheckNoEngineLock("packing");
  if (count > kPackageMaxEntries || count < 1) {
    Log(40, "can't pack %d entries\n", count);
    return KT_ERROR_GENERIC;
  }
  std::array<std::string, kPackageMaxEntries> names;
  std::array<std::string, kPackageMaxEntries> trimmed;
  std::array<bool, kPackageMaxEntries> isDir{};
  int64_t headerLen = 2;
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    KTStatInfo st;
    if (KTLstat(paths[i], &st) != 0) {
      Log(40, "can't stat %s, errno =%d, last error = %d\n", paths[i].c_str(), errno, errno);
      return -460;
    }
    if (st.isLink || (!st.isDir && !st.isRegular)) {
      Log(40, "%s is not a file or a folder (links are not followed)\n", paths[i].c_str());
      return -460;
    }
    trimmed[i] = TrimTrailingSeparators(paths[i]);
    std::string base = KTBaseName(trimmed[i]);
    if (!base.empty() && base != "." && base != ".." && !IsPlainWireName(base)) {
      Log(40, "refused to pack [%s]: its name holds the package's separator or a drive\n",
          LoggableName(paths[i]).c_str());
      if (badName != nullptr) *badName = paths[i];
      return KT_PKG_NAME_UNSENDABLE;
    }
    if (!IsPlainWireName(base) || base.size() + 2 > kPackageMaxNameLen) {
      Log(40, "no name to pack %s under\n", paths[i].c_str());
      return -460;
    }
    isDir[i] = st.isDir;
    names[i] = st.isDir ? kWireSep + base : base;
    headerLen += 2 + static_cast<int64_t>(names[i].size()) + 1 + 4;
    int64_t size = static_cast<uint32_t>(sizes[i]);
    if (!st.isDir && st.size > size) size = st.size;
    total += size;
  }
  if (total >= kPackageSizeLimit) {
    Log(40, "package len is too big\n");
    return KT_ERROR_PACKAGE_TOO_BIG;
  }

  // The stream's buffer outlives the stream (declared first, released last).
  std::vector<char> streamBuffer(kStreamBuffer);
  KTFile package(KTFopen(packagePath, "wb"));
  if (!package) {
    Log(40, "failed to open write file\n");
    return KT_ERROR_OPEN;
  }
  setvbuf(package.get(), streamBuffer.data(), _IOFBF, streamBuffer.size());
  if (KTSeek(package.get(), headerLen, SEEK_SET) != 0) {
    Log(40, "failed to fseek\n");
    return KT_ERROR_SEEK;
  }
  PackSink s;
  s.out = package.get();
  s.pos = headerLen;
  s.bodyStart = headerLen;
  s.total = total;
  s.progress = progress;
  s.ctx = ctx;
  s.cancel = cancel;
  s.onWrite = onWrite;
  s.writeCtx = writeCtx;
  s.badName = badName;
  s.buffer.resize(kPackReadChunk);

  std::array<int64_t, kPackageMaxEntries> real{};
  for (int i = 0; i < count; ++i) {
    int64_t r;
    if (isDir[i]) {
      r = PackDirTree(s, trimmed[i], names[i].substr(1), 0);
      if (r < 0 && r != KT_ERROR_CANCELLED && r != KT_ERROR_PACKAGE_TOO_BIG && r != KT_PKG_NAME_UNSENDABLE) {
        Log(40, "failed to pack folder [%s], error %d\n", trimmed[i].c_str(), static_cast<int>(r));
        r = KT_ERROR_OPEN;
      }
    } else {
      r = PackTopFile(s, paths[i]);
    }
    if (r < 0) return static_cast<int>(r);
    real[i] = r;
  }
  if (BodyTooBig(s, 0)) return KT_ERROR_PACKAGE_TOO_BIG;

  if (KTSeek(package.get(), 0, SEEK_SET) != 0) {
    Log(40, "failed to fseek\n");
    return KT_ERROR_SEEK;
  }
  int64_t written = 0;
  std::string field;
  AppendLE(field, static_cast<uint32_t>(count), 2);
  written += static_cast<int64_t>(WritePackage(s, written, field.data(), field.size()));
  for (int i = 0; i < count; ++i) {
    field.clear();
    AppendLE(field, static_cast<uint32_t>(names[i].size() + 1), 2);
    field += names[i];
    field.push_back('\0');
    AppendLE(field, static_cast<uint32_t>(real[i]), 4);
    written += static_cast<int64_t>(WritePackage(s, written, field.data(), field.size()));
  }
  if (written != headerLen) {
    Log(40, "something wrong when writing header\n");
    return KT_ERROR_DISK_WRITE;
  }
  if (KTFclose(package.release()) != 0) {
    Log(40, "failed to write the package, errno =%d\n", errno);
    return KT_ERROR_OPEN;
  }
  for (int i = 0; i < count; ++i) sizes[i] = static_cast<int32_t>(real[i]);
  return static_cast<int>(s.pos);
}

int64_t PackDir(FILE* stream, const std::string& parent, const std::string& relPath, int depth,
                PackageProgressFn progress, void* ctx, int64_t total, const std::atomic<int32_t>* cancel) {
  PackSink s;
  s.out = stream;
  s.pos = KTFtell(stream);
  s.bodyStart = 0;
  s.total = total;
  s.progress = progress;
  s.ctx = ctx;
  s.cancel = cancel;
  s.buffer.resize(kPackReadChunk);
  std::string native;
  if (JoinPath(parent, relPath, native) != 0) return -2;
  std::string wire = relPath;
  for (char& c : wire) {
    if (c == kPathSep) c = kWireSep;
  }
  return PackDirTree(s, native, wire, depth);
}

int64_t GetDirSize(const std::string& folder, int recursive) {
  KTDir dir;
  if (dir.Open(folder) != 0) return 0;
  int64_t total = 0;
  std::string name;
  std::string full;
  while (dir.Next(&name) == 1) {
    if (JoinPath(folder, name, full) != 0) continue;
    KTStatInfo st;
    if (KTLstat(full, &st) != 0 || st.isLink) continue;
    if (st.isDir) {
      if (recursive) total += GetDirSize(full, recursive);
    } else if (st.isRegular) {
      total += st.size;
    }
  }
  return total;
}
