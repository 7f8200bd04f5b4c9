// Streamed zip archives for the page's downloads of folders and of several attachments, and the
// reader of a package's folder stream that feeds them.
//
// ZipWriter writes each file stored (no compression) with a data descriptor after its bytes, so
// nothing is known or held before a file's bytes go out; the central directory at the end holds
// one record per entry (name, CRC-32, size, offset). Zip64 records are written once an offset
// or the number of entries passes what the classic fields hold. Names are UTF-8 (flag bit 11).
//
// FolderStreamReader takes the bytes of one folder entry of a package (package/package_format.h)
// as they arrive and reports its folders and files, their paths with "/" between components.
// Pure: bytes in, calls out; no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class ZipWriter {
 public:
  // out receives the archive's bytes in order; false from it makes every later call fail.
  explicit ZipWriter(std::function<bool(std::string_view)> out);
  bool AddFolder(const std::string& path);  // path without a trailing "/"
  bool BeginFile(const std::string& path);
  bool FileData(std::string_view bytes);
  bool EndFile();
  // The central directory and its end records; the archive is then whole.
  bool Finish();
  uint64_t Written() const { return offset_; }

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    bool folder = false;
  };
  bool Put(std::string_view bytes);
  bool LocalHeader(const Entry& e);
  std::function<bool(std::string_view)> out_;
  std::vector<Entry> entries_;
  uint64_t offset_ = 0;
  bool ok_ = true;
  bool inFile_ = false;
};

class FolderStreamReader {
 public:
  FolderStreamReader(std::function<bool(const std::string& path)> onFolder,
                     std::function<bool(const std::string& path, uint32_t size)> onFileBegin,
                     std::function<bool(std::string_view bytes)> onFileData, std::function<bool()> onFileEnd);
  // false: the stream is malformed (a bad magic or record, a path that is empty, absolute, or
  // holds an empty, "." or ".." component or a "/"), or a handler refused.
  bool Feed(std::string_view bytes);
  // Whether the end record has been read.
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kMagic, kRecord, kLength, kPath, kFileSize, kFileData, kDone, kFailed };
  bool Take(std::string_view& bytes, size_t n);  // moves up to n bytes into buf_
  std::function<bool(const std::string&)> onFolder_;
  std::function<bool(const std::string&, uint32_t)> onFileBegin_;
  std::function<bool(std::string_view)> onFileData_;
  std::function<bool()> onFileEnd_;
  State state_ = State::kMagic;
  std::string buf_;
  char kind_ = 0;
  uint32_t length_ = 0;
  std::string path_;
  uint32_t left_ = 0;
};

// The path of a folder stream record ("top\sub\file") in zip form ("top/sub/file"); "" when it
// cannot stand in an archive.
std::string ZipPathOf(std::string_view wirePath);
