/*
 * Reads a package and writes its attachments below a target folder, its letter to a file, or its
 * entry names and sizes into a job. Each of these starts with OpenPackage, which parses and checks
 * the header and leaves the stream at the first body byte. PackSource then tracks the position and
 * keeps reads inside the current entry, while UnpackRun carries the target and the refusals
 * through the whole run. Files go through WriteEntry, folder entries through UnpackStream, which
 * calls WriteEntry for each file record. Refused places are passed over so that the rest still
 * arrives; the final code tells of them.
 */
#include "package/package_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "model/codes.h"
#include "model/engine_lock.h"
#include "model/job.h"
#include "package/package_names.h"
#include "platform/byte_order.h"
#include "platform/file_layer.h"
#include "store/confined_dir.h"

namespace {

// The package stream's buffer: the small fields of folder streams are read in reads of this size.
constexpr size_t kStreamBuffer = size_t{1} << 16;

// The package being read, bounded by the end of the current entry.
struct PackSource {
  FILE* in = nullptr;
  // Position in the package, counted here and not asked of the stream: whoever seeks in the stream
  // must move pos by the same amount, or the entry bounds no longer fit.
  int64_t pos = 0;
  int64_t end = 0;  // reading stops here
  // Set on a read error as opposed to the end of the data; it only selects the text that is
  // logged.
  bool failed = false;

  int64_t Left() const { return end - pos; }

  // Reads exactly n bytes; false when the entry ends first or the read fails.
  bool Read(void* data, size_t n) {
    // Checked before anything is read, so a field that would cross the end of the entry consumes
    // nothing and cannot take bytes from the next entry.
    if (static_cast<int64_t>(n) > Left()) return false;
    size_t got = KTFread(data, 1, n, in);
    pos += static_cast<int64_t>(got);
    if (got != n && ferror(in)) failed = true;
    return got == n;
  }

  bool ReadBE32(uint32_t* v) {
    unsigned char b[4];
    if (!Read(b, 4)) return false;
    *v = GetBE32(b);
    return true;
  }
};

int Percent(int64_t done, int64_t total) {
  // A total of 0 counts as finished, which also avoids the division by zero.
  if (total <= 0) return 100;
  double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  // Converting a double outside the range of int is undefined, so the value is capped first.
  if (percent >= static_cast<double>(INT_MAX)) return INT_MAX;
  return percent < 0 ? 0 : static_cast<int>(percent);
}

bool ReadLE(FILE* in, int bytes, uint32_t* v) {
  unsigned char b[4];
  if (KTFread(b, 1, static_cast<size_t>(bytes), in) != static_cast<size_t>(bytes)) return false;
  *v = 0;
  // Starts at the last byte, the most significant: 2C 01 gives 0x01, then 0x01 << 8 | 0x2C = 300.
  // The buffer limits bytes to 4.
  for (int i = bytes - 1; i >= 0; --i) *v = (*v << 8) | b[i];
  return true;
}

// targetDir joined with the components, for log lines and the path length limit.
std::string OutputPath(const std::string& targetDir, const std::vector<std::string_view>& parts) {
  std::string path = targetDir;
  for (std::string_view part : parts) {
    path += kPathSep;
    path += part;
  }
  return path;
}

void LogCreateFailure(const std::string& path, bool inFolder) {
  // Taken before the first Log call, which may change errno. Callers must likewise call this
  // before anything else that could overwrite it.
  int err = errno;
  Log(40, "can't open %s for writing\n", LoggableName(path).c_str());
  if (inFolder) {
    Log(40, "Errno is 0x%x, last error is %d\n", err, err);
  } else {
    Log(40, "Errno is 0x%x, and last error is\n", err);
  }
  if (err == ELOOP || err == ENOTDIR)
    Log(40, "refused to write through a symbolic link [%s]\n", LoggableName(path).c_str());
}

// A write failed with err: the disk being full is named.
int WriteFailure(int err) {
  return (err == ENOSPC || err == EDQUOT) ? KT_ERROR_DISK_FULL : KT_PKG_WRITE;
}

// Bytes of a file after which their write-back to disk is started while it is unpacked durably.
constexpr int64_t kUnpackWriteBackBytes = int64_t{8} << 20;

// Copies size bytes of src into out in chunks of kPackChunk, reporting after each chunk.
// Returns 0, KT_PKG_SHORT (read), KT_PKG_WRITE or KT_ERROR_DISK_FULL (write), logged, or
// KT_ERROR_CANCELLED at the end of a chunk (or before the first) once cancel holds -1.
int CopyOut(PackSource& src, FILE* out, int64_t size, std::vector<char>& buffer, bool inFolder,
            PackageProgressFn progress, void* ctx, int64_t base, int64_t start, int64_t total,
            bool durable = false, const std::atomic<int32_t>* cancel = nullptr) {
  int64_t left = size;
  int64_t writeBackFrom = 0;
  while (left > 0) {
    if (cancel && cancel->load() == -1) return KT_ERROR_CANCELLED;
    // Example: 200000 bytes are copied as 96000, 96000 and 8000. The caller's buffer must hold
    // kPackChunk bytes.
    size_t n = left < static_cast<int64_t>(kPackChunk) ? static_cast<size_t>(left) : kPackChunk;
    if (!src.Read(buffer.data(), n)) {
      if (inFolder) {
        Log(40, src.failed ? "ERROR of fp\n" : "EOF of fp\n");
      } else {
        Log(40, "fread %d error\n", static_cast<int>(n));
      }
      return KT_PKG_SHORT;
    }
    if (KTFwrite(buffer.data(), 1, n, out) != n) {
      const int err = errno;
      Log(40, "fwrite %d error\n", static_cast<int>(n));
      return WriteFailure(err);
    }
    left -= static_cast<int64_t>(n);
    const int64_t end = size - left;
    if (durable && end - writeBackFrom >= kUnpackWriteBackBytes) {
      // Started now, so that forcing the file at its end has little left to wait for.
      sync_file_range(KTFileno(out), writeBackFrom, end - writeBackFrom, SYNC_FILE_RANGE_WRITE);
      writeBackFrom = end;
    }
    // The bytes taken since start plus base, the bytes of the entries before. With a 5-byte letter
    // and a 3-byte file whose body starts at 32, the file's end gives 35 - 32 + 5 = 8 of 8, so
    // 100.
    if (progress) progress(ctx, Percent(src.pos - start + base, total));
    // Also after the last chunk: a file whose copy was cancelled is not kept, however far it got.
    if (cancel && cancel->load() == -1) return KT_ERROR_CANCELLED;
  }
  if (durable && fdatasync(KTFileno(out)) != 0) {
    const int err = errno;
    Log(40, "fwrite %d error\n", 0);
    return WriteFailure(err);
  }
  return 0;
}

// Closes out, reporting a write failure that only shows when the last bytes are flushed.
int CloseOut(KTFile& out) {
  // release() gives up ownership first, so the destructor of out does not close the stream a
  // second time.
  if (KTFclose(out.release()) != 0) {
    const int err = errno;
    Log(40, "fwrite %d error\n", 0);
    return WriteFailure(err);
  }
  return 0;
}

// Passes over size bytes of the entry without writing them.
int SkipOver(PackSource& src, int64_t size) {
  // The bound is tested explicitly because a seek past the end of a file succeeds; the seek alone
  // would not reveal a truncated entry.
  if (size > src.Left() || KTSeek(src.in, size, SEEK_CUR) != 0) {
    Log(40, "EOF of fp\n");
    return KT_PKG_SHORT;
  }
  src.pos += size;
  return 0;
}

std::string RelativeText(const std::vector<std::string_view>& parts) {
  // Joined with '/' whichever separator the package used, so that InsideRefused compares paths in
  // one form.
  std::string rel;
  for (std::string_view part : parts) {
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return rel;
}

// One unpacking into a confined target: what it refused so far.
struct UnpackRun {
  // Borrowed: the ConfinedDir belongs to the function that starts the run and must outlive it.
  ConfinedDir* out = nullptr;
  std::string targetDir;
  // Places refused because of a symbolic link, relative to the target. A folder listed here also
  // covers what lies below it.
  std::vector<std::string> refused;
  std::vector<std::string> badNames;  // as the package names them (LoggableName)
  std::vector<std::string> badFolders;  // the wire paths of refused folder records
  // Counts the bytes of files renamed into place; skipped and failed ones add nothing.
  int64_t written = 0;
  bool durable = false;  // every file forced to the disk before it is renamed into place
  const std::atomic<int32_t>* cancel = nullptr;  // -1: stop at the end of the current chunk

  void Refuse(const std::vector<std::string_view>& parts) {
    const std::string rel = RelativeText(parts);
    Log(40, "refused to write through a symbolic link [%s%c%s]\n", LoggableName(targetDir).c_str(), kPathSep,
        LoggableName(rel).c_str());
    refused.push_back(rel);
  }
  // A record whose path may not be written: named once, passed over. A folder's records follow.
  void RefuseName(const std::string& wirePath, bool folder) {
    // A folder refused for its name is reported once; the records below it add no further names.
    if (InsideBadFolder(wirePath)) return;
    Log(40, "refused path [%s] in folder stream: passed over\n", LoggableName(wirePath).c_str());
    // badNames gets the cleaned text because it is for showing, badFolders the raw path because
    // later raw paths are compared with it.
    badNames.push_back(LoggableName(wirePath));
    if (folder) badFolders.push_back(wirePath);
  }
  // True when wirePath lies inside a folder record refused before.
  bool InsideBadFolder(const std::string& wirePath) const {
    for (const std::string& dir : badFolders) {
      // The separator after the prefix is required: with the folder "a\.." refused, "a\..\x" lies
      // inside it, but "a\..b" is a different name.
      if (wirePath.size() > dir.size() && wirePath.compare(0, dir.size(), dir) == 0 &&
          (wirePath[dir.size()] == '\\' || wirePath[dir.size()] == '/')) {
        return true;
      }
    }
    return false;
  }
  // True when parts lie inside a folder refused before: they are passed over without a word.
  bool InsideRefused(const std::vector<std::string_view>& parts) const {
    const std::string rel = RelativeText(parts);
    for (const std::string& dir : refused) {
      // As above, a refused "link" covers "link/a.txt" but not "link2/a.txt".
      if (rel.size() > dir.size() && rel.compare(0, dir.size(), dir) == 0 && rel[dir.size()] == '/') return true;
    }
    return false;
  }
};

// Writes size bytes of src into a fresh temporary file and renames it to the place parts name
// once whole; a refused place is recorded and its bytes passed over. Returns 0 or a code (the
// temporary file is removed then).
int WriteEntry(PackSource& src, UnpackRun& run, const std::vector<std::string_view>& parts, int64_t size,
               const std::string& outPath, std::vector<char>& buffer, bool inFolder, PackageProgressFn progress,
               void* ctx, int64_t base, int64_t start, int64_t total) {
  // The bytes still have to be passed over, or the next record would be read from the middle of
  // this file's content.
  if (run.InsideRefused(parts)) return SkipOver(src, size);
  std::string temp;
  // The data goes to a temporary name first, so a copy that breaks off leaves no partial file
  // under the final name.
  KTFile file = run.out->CreateTempFile(parts, &temp);
  if (!file) {
    if (IsLinkRefusal(errno)) {
      // A link in the way does not end the run: the place is noted, 0 is returned if the skip
      // succeeds, and UnpackFilesEx reports it after the last entry.
      run.Refuse(parts);
      return SkipOver(src, size);
    }
    const int err = errno;
    LogCreateFailure(outPath, inFolder);
    return (err == ENOSPC || err == EDQUOT) ? KT_ERROR_DISK_FULL : KT_PKG_CANT_CREATE;
  }
  int r = CopyOut(src, file.get(), size, buffer, inFolder, progress, ctx, base, start, total, run.durable,
                  run.cancel);
  // The file must be closed before CommitFile renames it: closing flushes the last buffered bytes,
  // and a full disk may show only then.
  if (r == 0) r = CloseOut(file);
  if (r != 0) {
    run.out->DiscardFile(parts, temp);
    return r;
  }
  if (run.out->CommitFile(parts, temp) != 0) {
    // Kept because DiscardFile may change errno; it is put back below for LogSysError.
    const int err = errno;
    run.out->DiscardFile(parts, temp);
    if (IsLinkRefusal(err)) {
      run.Refuse(parts);
      // No SkipOver here, unlike the refusal above: CopyOut has already consumed the entry's
      // bytes.
      return 0;
    }
    errno = err;
    LogSysError("rename");
    return KT_PKG_CANT_CREATE;
  }
  run.written += size;
  return 0;
}

// Unpacks one folder stream, record by record, until its end mark. Returns the number of bytes
// consumed, or a negative code. Files and folders made before a failure stay where they are. The
// caller sets src.end beforehand, which bounds each read here.
int64_t UnpackStream(PackSource& src, UnpackRun& run, std::vector<char>& buffer, PackageProgressFn progress,
                     void* ctx, int64_t base, int64_t total) {
  const int64_t start = src.pos;
  char magic[2];
  if (!src.Read(magic, 2) || magic[0] != kStreamMagic[0] || magic[1] != kStreamMagic[1]) {
    Log(40, "file magic error\n");
    return KT_PKG_BAD_MAGIC;
  }
  std::string path;
  // These are views into path, so they hold only until path is resized for the next record.
  std::vector<std::string_view> parts;
  for (;;) {
    char type = 0;
    if (!src.Read(&type, 1)) {
      Log(40, "file type error %c\n", '?');
      return KT_PKG_BAD_RECORD;
    }
    if (type == kRecordEnd) break;
    if (type != kRecordDir && type != kRecordFile) {
      Log(40, "file type error %c\n", (type >= 0x20 && type < 0x7F) ? type : '?');
      return KT_PKG_BAD_RECORD;
    }
    uint32_t len = 0;
    if (!src.ReadBE32(&len)) {
      Log(40, src.failed ? "ERROR of fp\n" : "EOF of fp\n");
      return KT_PKG_SHORT;
    }
    // The length comes from the package and could be close to 4 GiB; it is checked before the
    // resize so that at most 2048 bytes are allocated.
    if (len > kPackageMaxPathLen) {
      Log(40, "len error %d\n", static_cast<int>(len));
      return KT_PKG_BAD_PATH;
    }
    path.resize(len);
    if (!src.Read(path.data(), len)) {
      Log(40, src.failed ? "ERROR of fp\n" : "EOF of fp\n");
      return KT_PKG_SHORT;
    }
    // A refused path (or one too long for the target) names one record: that record, and for a
    // folder what it holds, is passed over and the stream goes on.
    bool refusedPath = run.InsideBadFolder(path) || SplitWirePath(path, &parts) != 0;
    std::string outPath;
    // parts is filled only when the path was accepted, so nothing below may use it for a refused
    // one.
    if (!refusedPath) {
      outPath = OutputPath(run.targetDir, parts);
      if (outPath.size() > kMaxPath) {
        Log(40, "path too long [%s]\n", LoggableName(outPath).c_str());
        refusedPath = true;
      }
    }
    if (refusedPath) {
      run.RefuseName(path, type == kRecordDir);
      // A folder record ends with its path, so there is no content to skip. The records of what it
      // holds follow separately and are caught by InsideBadFolder.
      if (type == kRecordDir) continue;
      uint32_t skip = 0;
      if (!src.ReadBE32(&skip)) {
        Log(40, src.failed ? "ERROR of fp\n" : "EOF of fp\n");
        return KT_PKG_SHORT;
      }
      if (static_cast<int64_t>(skip) > src.Left()) {
        Log(40, "entry [%s] runs past the end of the package\n", LoggableName(path).c_str());
        return KT_PKG_SHORT;
      }
      if (int r = SkipOver(src, skip); r != 0) return r;
      continue;
    }
    if (type == kRecordDir) {
      if (run.InsideRefused(parts)) continue;
      if (run.out->MakeDirs(parts) != 0) {
        int err = errno;
        if (IsLinkRefusal(err)) {
          run.Refuse(parts);
          continue;
        }
        Log(40, "KTMkDir %s error\n", LoggableName(outPath).c_str());
        Log(40, "Errno is 0x%x, last error is %d\n", err, err);
        return (err == ENOSPC || err == EDQUOT) ? KT_ERROR_DISK_FULL : KT_PKG_MKDIR;
      }
      continue;
    }
    uint32_t size = 0;
    if (!src.ReadBE32(&size)) {
      Log(40, src.failed ? "ERROR of fp\n" : "EOF of fp\n");
      return KT_PKG_SHORT;
    }
    // Tested before WriteEntry creates a temporary file, so a size that cannot be true leaves
    // nothing to clean up.
    if (static_cast<int64_t>(size) > src.Left()) {
      Log(40, "EOF of fp\n");
      Log(40, "entry [%s] runs past the end of the package\n", LoggableName(outPath).c_str());
      return KT_PKG_SHORT;
    }
    int r = WriteEntry(src, run, parts, size, outPath, buffer, true, progress, ctx, base, start, total);
    if (r != 0) return r;
  }
  return src.pos - start;
}

// The length of the open stream; -1 when it cannot be measured.
int64_t StreamLength(FILE* in, int64_t resumeAt) {
  if (KTSeek(in, 0, SEEK_END) != 0) return -1;
  int64_t length = KTFtell(in);
  // The stream must stand at resumeAt again, since the callers go on reading the body from there.
  if (KTSeek(in, resumeAt, SEEK_SET) != 0) return -1;
  return length;
}

// Opens a package and reads and checks its header. Returns the header length, KT_PKG_CANT_OPEN or
// KT_PKG_BAD_HEADER.
// streamBuffer becomes the stream's buffer: it must outlive the stream.
int OpenPackage(const std::string& packagePath, std::vector<char>* streamBuffer, KTFile* package,
                PackageHeader* header) {
  CheckNoEngineLock("reading a package");
  package->reset(KTFopen(packagePath, "rb"));
  if (!*package) {
    Log(40, "can't open %s for reading\n", packagePath.c_str());
    return KT_PKG_CANT_OPEN;
  }
  streamBuffer->resize(kStreamBuffer);
  // setvbuf has to come before the first read on the stream, hence before the header is parsed.
  setvbuf(package->get(), streamBuffer->data(), _IOFBF, streamBuffer->size());
  int headerLen = ReadPackageHeader(package->get(), header);
  // The finer codes of ReadPackageHeader are merged here: callers of OpenPackage see
  // KT_PKG_BAD_HEADER for each of them.
  if (headerLen < 0 || CheckPackageHeader(*header) != 0) {
    Log(40, "can't read file headers\n");
    return KT_PKG_BAD_HEADER;
  }
  return headerLen;
}

}  // namespace

// Parses the layout and returns the header's length, which is where the body starts: for entries
// "letter" and "a.txt" it is 2 + (2 + 7 + 4) + (2 + 6 + 4) = 27. A count of 0 and unsuitable names
// pass here and are refused by CheckPackageHeader, so the two belong together.
int ReadPackageHeader(FILE* stream, PackageHeader* header) {
  uint32_t count = 0;
  if (!ReadLE(stream, 2, &count)) return KT_PKG_BAD_HEADER;
  // names and sizes are arrays of kPackageMaxEntries, so a larger count must stop before the loop
  // writes to them.
  if (count > static_cast<uint32_t>(kPackageMaxEntries)) {
    Log(40, "package holds %u entries\n", count);
    return KT_PKG_BAD_HEADER;
  }
  header->count = static_cast<int32_t>(count);
  int length = 2;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t nameLen = 0;
    if (!ReadLE(stream, 2, &nameLen)) return KT_PKG_BAD_HEADER;
    if (nameLen > kPackageMaxNameLen) {
      Log(40, "name length %u of entry %u\n", nameLen, i);
      return KT_PKG_HEADER_NAME;
    }
    std::string& name = header->names[i];
    name.resize(nameLen);
    if (KTFread(name.data(), 1, nameLen, stream) != nameLen) return KT_PKG_HEADER_NAME;
    // One terminating zero is removed. A further zero byte stays in the name and makes
    // CheckPackageHeader refuse it, as it does an empty name.
    if (!name.empty() && name.back() == '\0') name.pop_back();
    uint32_t size = 0;
    if (!ReadLE(stream, 4, &size)) return KT_PKG_HEADER_SIZE;
    header->sizes[i] = size;
    length += 2 + static_cast<int>(nameLen) + 4;
  }
  return length;
}

int CheckPackageHeader(const PackageHeader& header) {
  if (header.count < 1 || header.count > kPackageMaxEntries) {
    Log(40, "package holds %d entries\n", header.count);
    return KT_PKG_BAD_HEADER;
  }
  int64_t sum = 0;
  for (int i = 0; i < header.count; ++i) {
    std::string_view name = header.names[i];
    // One backslash marks a folder and is left out of the test: "\docs" passes as "docs", while a
    // second backslash would be a separator and is refused.
    if (!name.empty() && name[0] == kWireSep) name.remove_prefix(1);
    if (!IsPlainWireName(name)) {
      Log(40, "refused name [%s] of entry %d\n", LoggableName(header.names[i]).c_str(), i);
      return KT_PKG_BAD_HEADER;
    }
    sum += header.sizes[i];
  }
  // Besides bounding the body, this guarantees that each single size fits a signed 32-bit number,
  // which the casts further down rely on. The 64-bit sum of at most 51 sizes cannot overflow.
  if (sum >= kPackageSizeLimit) {
    Log(40, "entry sizes add up to %lld\n", static_cast<long long>(sum));
    return KT_PKG_BAD_HEADER;
  }
  return 0;
}

int UnpackFiles(const std::string& targetDir, const std::string& packagePath, PackageProgressFn progress,
                void* ctx) {
  return UnpackFilesEx(targetDir, packagePath, progress, ctx, nullptr);
}

int UnpackFilesEx(const std::string& targetDir, const std::string& packagePath, PackageProgressFn progress,
                  void* ctx, ExtractReport* report, bool durable, const std::atomic<int32_t>* cancel) {
  // Declared before package on purpose: locals are destroyed in reverse order, so the stream is
  // closed while its buffer still exists. ExtractLetter and LoadAttachmentList keep the same
  // order.
  std::vector<char> streamBuffer;
  KTFile package;
  PackageHeader header;
  int headerLen = OpenPackage(packagePath, &streamBuffer, &package, &header);
  if (headerLen < 0) return headerLen;
  int64_t total = 0;
  for (int i = 0; i < header.count; ++i) total += header.sizes[i];
  int64_t length = StreamLength(package.get(), headerLen);
  // Checked before the target is touched, so a truncated package writes nothing. For a 27-byte
  // header and sizes 5 and 3, at least 35 bytes are needed; extra bytes at the end are accepted.
  if (length < headerLen + total) {
    Log(40, "package %s is shorter than its header says\n", packagePath.c_str());
    return KT_PKG_SHORT;
  }

  PackSource src;
  src.in = package.get();
  src.pos = headerLen;
  std::vector<char> buffer(kPackChunk);
  ConfinedDir out;
  out.SetDurable(durable);
  UnpackRun run;
  run.out = &out;
  run.targetDir = targetDir;
  run.durable = durable;
  run.cancel = cancel;
  int64_t done = 0;
  int result = 0;
  for (int i = 0; i < header.count && result == 0; ++i) {
    const std::string& name = header.names[i];
    const int64_t size = header.sizes[i];
    // Moves the bound to the end of this entry; it is right only if the entry before was consumed
    // exactly.
    src.end = src.pos + size;
    if (i == 0) {
      // Entry 0 is the letter, which is not an attachment: it is passed over here, and
      // ExtractLetter writes it.
      if (KTSeek(package.get(), size, SEEK_CUR) != 0) {
        Log(40, "fread %d error\n", static_cast<int>(size));
        result = KT_PKG_SHORT;
        break;
      }
      src.pos = src.end;
      done += size;
      continue;
    }
    // CheckPackageHeader has refused empty names, so there is a first character.
    bool folder = name[0] == kWireSep;
    // Opened at the first attachment: a package with a letter alone does not touch the target,
    // which is why the sync below asks IsOpen first.
    if (!out.IsOpen()) out.Open(targetDir, folder);
    if (folder) {
      int64_t r = UnpackStream(src, run, buffer, progress, ctx, done, total);
      // The end mark must fall exactly on the end of the entry. Otherwise the next entry would
      // start at the wrong byte.
      if (r >= 0 && src.pos != src.end) {
        Log(40, "folder stream [%s] ends before its entry\n", LoggableName(name).c_str());
        r = KT_PKG_BAD_PATH;
      }
      if (r < 0) {
        Log(40, "unpacking folder [%s] returns %d\n", LoggableName(name).c_str(), static_cast<int>(r));
        // A full disk and a cancellation keep their own codes because they say nothing about the
        // package; other failures inside the folder become KT_PKG_FOLDER.
        result = r == KT_ERROR_DISK_FULL || r == KT_ERROR_CANCELLED ? static_cast<int>(r) : KT_PKG_FOLDER;
        break;
      }
      done += r;
      continue;
    }
    std::string outPath = targetDir + kPathSep + name;
    if (outPath.size() > kMaxPath) {
      Log(40, "path too long [%s]\n", LoggableName(outPath).c_str());
      result = KT_PKG_CANT_CREATE;
      break;
    }
    const int64_t before = src.pos;
    // The name goes in as a single part, without splitting, because the header check has already
    // refused separators in it.
    result = WriteEntry(src, run, {std::string_view(name)}, size, outPath, buffer, false, progress, ctx, done,
                        before, total);
    done += size;
  }
  // Filled in after a failed entry too, so the caller learns what was refused and written up to
  // then. The returns before the loop leave the report unchanged.
  if (report) {
    report->refused = run.refused;
    report->badNames = run.badNames;
    report->bytes = run.written;
  }
  if (result != 0) return result;
  if (durable && out.IsOpen() && out.Sync() != 0) {
    LogSysError("fsync");
    return KT_PKG_WRITE;
  }
  // When links and names were both refused, the link code wins; the names are still in the report.
  if (!run.refused.empty()) return KT_ERROR_LINK_REFUSED;
  return run.badNames.empty() ? 0 : KT_PKG_NAME_REFUSED;
}

// Unpacks a bare folder stream that starts at the stream's current position and may use at most
// limit bytes. Unlike UnpackFilesEx it leaves it to the caller to compare the returned byte count
// with the expected size.
int64_t UnpackDir(FILE* stream, const std::string& targetDir, PackageProgressFn progress, void* ctx,
                  int64_t base, int64_t total, int64_t limit) {
  ConfinedDir out;
  if (out.Open(targetDir, true) != 0) {
    int err = errno;
    Log(40, "KTMkDir %s error\n", targetDir.c_str());
    Log(40, "Errno is 0x%x, last error is %d\n", err, err);
    return KT_PKG_MKDIR;
  }
  PackSource src;
  src.in = stream;
  src.pos = KTFtell(stream);
  src.end = src.pos + limit;
  std::vector<char> buffer(kPackChunk);
  UnpackRun run;
  run.out = &out;
  run.targetDir = targetDir;
  return UnpackStream(src, run, buffer, progress, ctx, base, total);
}

int ExtractLetter(const std::string& packagePath, const std::string& letterPath) {
  std::vector<char> streamBuffer;
  KTFile package;
  PackageHeader header;
  int headerLen = OpenPackage(packagePath, &streamBuffer, &package, &header);
  if (headerLen < 0) return headerLen;
  // Only the letter's own bytes are required, so a package cut off among its attachments still
  // yields its letter. The test comes before letterPath is opened, which would empty an existing
  // file.
  if (StreamLength(package.get(), headerLen) < headerLen + static_cast<int64_t>(header.sizes[0])) {
    Log(40, "package %s is shorter than its header says\n", packagePath.c_str());
    return KT_PKG_SHORT;
  }
  KTFile letter(KTFopen(letterPath, "wb"));
  if (!letter) {
    Log(40, "can't open %s for writing\n", letterPath.c_str());
    return KT_PKG_CANT_CREATE;
  }
  char buffer[kLetterChunk];
  int64_t left = header.sizes[0];
  while (left > 0) {
    size_t n = left < static_cast<int64_t>(kLetterChunk) ? static_cast<size_t>(left) : kLetterChunk;
    if (KTFread(buffer, 1, n, package.get()) != n) {
      Log(40, "fread %d error\n", static_cast<int>(n));
      return KT_PKG_SHORT;
    }
    if (KTFwrite(buffer, 1, n, letter.get()) != n) {
      const int err = errno;
      Log(40, "fwrite %d error\n", static_cast<int>(n));
      return WriteFailure(err);
    }
    left -= static_cast<int64_t>(n);
  }
  return CloseOut(letter);
}

// Takes names and sizes from the header alone; the body's length is not examined. The job is
// changed only after the header has passed its checks.
int LoadAttachmentList(const std::string& packagePath, Job* job) {
  std::vector<char> streamBuffer;
  KTFile package;
  PackageHeader header;
  int headerLen = OpenPackage(packagePath, &streamBuffer, &package, &header);
  if (headerLen < 0) return headerLen;
  NewAttachmentList(job);
  AttachmentList& list = *job->attachments;
  list.count = header.count - 1;
  for (int k = 0; k < list.count; ++k) {
    // Shifted by one, since entry 0 is the letter: three entries give two attachments, from
    // entries 1 and 2. Folder names keep their leading backslash.
    list.names[k] = header.names[k + 1];
    list.sizes[k] = static_cast<int32_t>(header.sizes[k + 1]);
  }
  return 0;
}

// Returns string literals, so the caller frees nothing. Codes that point to a malformed package
// share one text; the exact code has to be logged separately.
const char* UnpackFailureText(int code) {
  switch (code) {
    case KT_ERROR_DISK_FULL: return "the disk is full";
    case KT_ERROR_LINK_REFUSED: return "a symbolic link stands where an attachment goes";
    case KT_PKG_CANT_OPEN: return "the package can't be opened";
    case KT_PKG_CANT_CREATE: return "a file can't be created";
    case KT_PKG_MKDIR: return "a folder can't be created";
    case KT_PKG_WRITE: return "a file can't be written";
    case KT_ERROR_MKDIR: return "the attachments' folder can't be created";
    case KT_ERROR_DISK_WRITE: return "a file can't be written";
    case KT_ERROR_GENERIC: return "a file can't be opened";
    case KT_PKG_BAD_HEADER:
    case KT_PKG_HEADER_NAME:
    case KT_PKG_HEADER_SIZE:
    case KT_PKG_SHORT:
    case KT_PKG_BAD_PATH:
    case KT_PKG_BAD_MAGIC:
    case KT_PKG_BAD_RECORD:
    case KT_PKG_FOLDER: return "the package is damaged";
    case KT_PKG_NAME_REFUSED: return "entries with names that may not be written were left out";
    case JOB_CHECKSUM_FAILED: return "the package arrived damaged (it failed its check)";
    default: return "an unexpected failure";
  }
}
