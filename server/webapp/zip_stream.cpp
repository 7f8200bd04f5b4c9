/*
 * Writes a zip archive front to back through a callback, and parses a package's folder stream
 * through a state machine whose handlers can drive that writer. The writer counts each byte it
 * puts out, remembers one entry per header, and turns those entries into the central directory in
 * Finish. Files must go through BeginFile, FileData and EndFile in turn, with no folder or other
 * file in between; a call out of order fails the archive for good. The reader accepts input cut at
 * any point, keeping partial fields between calls.
 */
#include "server/webapp/zip_stream.h"

#include <zlib.h>

#include "package/package_format.h"

namespace {

// Zip numbers are little-endian, and the wider writers build on this one: 0x04034b50 goes out as
// 50 4b 03 04.
void Le16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Le32(std::string& s, uint32_t v) {
  Le16(s, v & 0xFFFF);
  Le16(s, v >> 16);
}
void Le64(std::string& s, uint64_t v) {
  Le32(s, static_cast<uint32_t>(v & 0xFFFFFFFFu));
  Le32(s, static_cast<uint32_t>(v >> 32));
}

constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint32_t kFlags = (1u << 3) | (1u << 11);  // data descriptor, UTF-8 names
// 1980-01-01 00:00 in DOS form: the archive carries no times of its own.
constexpr uint32_t kDosTime = 0;
// Year 0 counts from 1980, while month and day start at 1, so the value is 33 rather than 0.
constexpr uint32_t kDosDate = (0 << 9) | (1 << 5) | 1;

}  // namespace

ZipWriter::ZipWriter(std::function<bool(std::string_view)> out) : out_(std::move(out)) {}

// The only way bytes leave the writer, which keeps offset_ equal to the archive position that
// entries and the directory refer to. Once ok_ is false, out_ is not called again.
bool ZipWriter::Put(std::string_view bytes) {
  if (!ok_) return false;
  ok_ = out_(bytes);
  offset_ += bytes.size();
  return ok_;
}

bool ZipWriter::LocalHeader(const Entry& e) {
  std::string h;
  Le32(h, 0x04034b50);
  Le16(h, 45);  // version needed: zip64 may be used for this entry's offset in the directory
  // Folders leave out bit 3 because no data descriptor follows them; their zero CRC and sizes are
  // already final.
  Le16(h, e.folder ? (1u << 11) : kFlags);
  Le16(h, 0);  // stored
  Le16(h, kDosTime);
  Le16(h, kDosDate);
  Le32(h, 0);  // CRC, sizes: in the data descriptor (files) or zero (folders)
  Le32(h, 0);
  Le32(h, 0);
  Le16(h, static_cast<uint32_t>(e.name.size()));
  Le16(h, 0);
  h += e.name;
  return Put(h);
}

bool ZipWriter::AddFolder(const std::string& path) {
  // The limit is one below the 16-bit maximum, leaving room for the added slash.
  if (inFile_ || path.empty() || path.size() > 0xFFFE) return ok_ = false;
  Entry e;
  e.name = path + "/";
  // Taken before LocalHeader, which moves offset_ past the header; the directory must point at the
  // header's first byte.
  e.offset = offset_;
  e.folder = true;
  if (!LocalHeader(e)) return false;
  entries_.push_back(std::move(e));
  return true;
}

bool ZipWriter::BeginFile(const std::string& path) {
  if (inFile_ || path.empty() || path.size() > 0xFFFF) return ok_ = false;
  Entry e;
  e.name = path;
  e.offset = offset_;
  e.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  if (!LocalHeader(e)) return false;
  entries_.push_back(std::move(e));
  inFile_ = true;
  return true;
}

bool ZipWriter::FileData(std::string_view bytes) {
  if (!inFile_) return ok_ = false;
  // The last entry is the open file, since neither AddFolder nor BeginFile adds one while inFile_
  // is set.
  Entry& e = entries_.back();
  e.crc = static_cast<uint32_t>(
      crc32(e.crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  e.size += bytes.size();
  return Put(bytes);
}

bool ZipWriter::EndFile() {
  if (!inFile_) return ok_ = false;
  inFile_ = false;
  const Entry& e = entries_.back();
  std::string d;
  Le32(d, 0x08074b50);
  Le32(d, e.crc);
  if (e.size >= kMax32) {  // zip64 descriptor: 8-byte sizes
    Le64(d, e.size);
    Le64(d, e.size);
  } else {
    Le32(d, static_cast<uint32_t>(e.size));
    Le32(d, static_cast<uint32_t>(e.size));
  }
  return Put(d);
}

bool ZipWriter::Finish() {
  if (inFile_) return ok_ = false;
  const uint64_t dirStart = offset_;
  for (const Entry& e : entries_) {
    // Uses >= because 0xFFFFFFFF itself is the marker that sends a reader to the zip64 field. A
    // 10-byte file at offset 5,000,000,000 is big too, and then both sizes and the offset all move
    // to the extra field.
    const bool big = e.size >= kMax32 || e.offset >= kMax32;
    std::string extra;
    if (big) {
      Le16(extra, 0x0001);
      // Length of the data that follows: three 8-byte values.
      Le16(extra, 24);
      Le64(extra, e.size);
      Le64(extra, e.size);
      Le64(extra, e.offset);
    }
    std::string c;
    Le32(c, 0x02014b50);
    Le16(c, (3u << 8) | 45);  // made by: Unix, 4.5
    Le16(c, 45);
    Le16(c, e.folder ? (1u << 11) : kFlags);
    Le16(c, 0);
    Le16(c, kDosTime);
    Le16(c, kDosDate);
    Le32(c, e.crc);
    Le32(c, big ? kMax32 : static_cast<uint32_t>(e.size));
    Le32(c, big ? kMax32 : static_cast<uint32_t>(e.size));
    Le16(c, static_cast<uint32_t>(e.name.size()));
    Le16(c, static_cast<uint32_t>(extra.size()));
    Le16(c, 0);  // comment
    Le16(c, 0);  // disk
    Le16(c, 0);  // internal attributes
    // The upper half carries the Unix mode, which readers honour because "made by" says Unix; 0x10
    // is the DOS directory attribute.
    Le32(c, e.folder ? ((040755u << 16) | 0x10) : (0100644u << 16));
    Le32(c, big ? kMax32 : static_cast<uint32_t>(e.offset));
    c += e.name;
    c += extra;
    if (!Put(c)) return false;
  }
  // Must be computed before the end records are put out, as they are not part of the directory.
  const uint64_t dirSize = offset_ - dirStart;
  const uint64_t count = entries_.size();
  // 65,535 entries already need zip64, since 0xFFFF is the marker value in the classic count
  // field.
  const bool zip64 = count >= 0xFFFF || dirStart >= kMax32 || dirSize >= kMax32;
  std::string end;
  if (zip64) {
    // Where the zip64 end record will start, as nothing in end has been put out yet. The locator
    // after it carries this position.
    const uint64_t at = offset_;
    Le32(end, 0x06064b50);
    // Size of the rest of this record, without the signature and this field: 56 - 12.
    Le64(end, 44);
    Le16(end, 45);
    Le16(end, 45);
    Le32(end, 0);
    Le32(end, 0);
    Le64(end, count);
    Le64(end, count);
    Le64(end, dirSize);
    Le64(end, dirStart);
    Le32(end, 0x07064b50);
    Le32(end, 0);
    Le64(end, at);
    Le32(end, 1);
  }
  Le32(end, 0x06054b50);
  Le16(end, 0);
  Le16(end, 0);
  Le16(end, zip64 ? 0xFFFF : static_cast<uint32_t>(count));
  Le16(end, zip64 ? 0xFFFF : static_cast<uint32_t>(count));
  Le32(end, zip64 ? kMax32 : static_cast<uint32_t>(dirSize));
  Le32(end, zip64 ? kMax32 : static_cast<uint32_t>(dirStart));
  Le16(end, 0);
  return Put(end);
}

std::string ZipPathOf(std::string_view wirePath) {
  if (wirePath.empty() || wirePath.size() > kPackageMaxPathLen) return "";
  std::string out;
  size_t start = 0;
  // The <= lets a trailing separator produce one last empty part, which is then refused: "top\"
  // gives "".
  while (start <= wirePath.size()) {
    size_t sep = wirePath.find(kWireSep, start);
    std::string_view part = wirePath.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // A "/" inside a component would turn into an extra level in the zip path, and a colon in
    // second place marks a drive such as "C:".
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos || (part.size() >= 2 && part[1] == ':')) {
      return "";
    }
    if (!out.empty()) out.push_back('/');
    out += part;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

FolderStreamReader::FolderStreamReader(std::function<bool(const std::string&)> onFolder,
                                       std::function<bool(const std::string&, uint32_t)> onFileBegin,
                                       std::function<bool(std::string_view)> onFileData,
                                       std::function<bool()> onFileEnd)
    : onFolder_(std::move(onFolder)),
      onFileBegin_(std::move(onFileBegin)),
      onFileData_(std::move(onFileData)),
      onFileEnd_(std::move(onFileEnd)) {}

// Fills buf_ up to n across calls. With one byte held and n = 4, a 10-byte input gives up 3 and
// keeps 7. On false the input is used up and the state stays, so the next Feed resumes the same
// field; callers clear buf_ after each full field.
bool FolderStreamReader::Take(std::string_view& bytes, size_t n) {
  size_t want = n > buf_.size() ? n - buf_.size() : 0;
  size_t take = std::min(want, bytes.size());
  buf_.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
  return buf_.size() == n;
}

// Runs the state machine until the input is used up. True means only that nothing was wrong so
// far; Done tells whether the stream is complete. Bytes after the end record are ignored, and
// after a failure each call returns false without reaching a handler.
bool FolderStreamReader::Feed(std::string_view bytes) {
  auto be32 = [](const std::string& b) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
  };
  // kFileData also runs with no input left, so the end of a file, even an empty one, is reported
  // in the same call that completes it.
  while (state_ != State::kFailed && state_ != State::kDone && (!bytes.empty() || state_ == State::kFileData)) {
    switch (state_) {
      case State::kMagic:
        // "QZ" "d": then the packed folder's name, read as a path and not reported.
        if (!Take(bytes, 3)) return true;
        if (buf_ != std::string{kStreamMagic[0], kStreamMagic[1], kRecordDir}) {
          state_ = State::kFailed;
          break;
        }
        buf_.clear();
        // Marks the leading name, so that kPath skips it instead of reporting a folder.
        kind_ = 'n';
        state_ = State::kLength;
        break;
      case State::kRecord:
        if (!Take(bytes, 1)) return true;
        kind_ = buf_[0];
        buf_.clear();
        if (kind_ == kRecordEnd) {
          state_ = State::kDone;
        } else if (kind_ == kRecordDir || kind_ == kRecordFile) {
          state_ = State::kLength;
        } else {
          state_ = State::kFailed;
        }
        break;
      case State::kLength:
        if (!Take(bytes, 4)) return true;
        length_ = be32(buf_);
        buf_.clear();
        // Checked before any path byte is buffered, which bounds how far buf_ can grow.
        if (length_ == 0 || length_ > kPackageMaxPathLen) {
          state_ = State::kFailed;
          break;
        }
        state_ = State::kPath;
        break;
      case State::kPath: {
        if (!Take(bytes, length_)) return true;
        std::string wire = buf_;
        buf_.clear();
        if (kind_ == 'n') {
          state_ = State::kRecord;
          break;
        }
        path_ = ZipPathOf(wire);
        if (path_.empty()) {
          state_ = State::kFailed;
          break;
        }
        if (kind_ == kRecordDir) {
          state_ = onFolder_(path_) ? State::kRecord : State::kFailed;
        } else {
          state_ = State::kFileSize;
        }
        break;
      }
      case State::kFileSize:
        if (!Take(bytes, 4)) return true;
        left_ = be32(buf_);
        buf_.clear();
        state_ = onFileBegin_(path_, left_) ? State::kFileData : State::kFailed;
        break;
      case State::kFileData: {
        if (left_ == 0) {
          state_ = onFileEnd_() ? State::kRecord : State::kFailed;
          break;
        }
        if (bytes.empty()) return true;
        // Passes on at most this file's remainder; the next record's bytes may sit in the same
        // input. With left_ = 5 and 8 bytes given, 5 go to the handler and 3 stay for kRecord.
        size_t n = std::min<size_t>(left_, bytes.size());
        if (!onFileData_(bytes.substr(0, n))) {
          state_ = State::kFailed;
          break;
        }
        left_ -= static_cast<uint32_t>(n);
        bytes.remove_prefix(n);
        break;
      }
      case State::kDone:
      case State::kFailed:
        break;
    }
  }
  return state_ != State::kFailed;
}
