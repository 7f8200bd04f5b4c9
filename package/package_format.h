// The package file: the one file that carries a message's letter and its attachments.
//
// Layout (the header's numbers little-endian, the folder streams' numbers big-endian):
//
//   header
//     count        2 bytes     number of entries, 1 to 51; entry 0 is the letter ("letter")
//     per entry:
//       nameLen    2 bytes     length of name, its terminating zero byte included
//       name       nameLen     a file's base name, or a folder's base name preceded by one
//                              backslash (the backslash is what marks a folder entry)
//       size       4 bytes     number of bytes the entry occupies in the body
//   body           for each entry in order exactly size bytes: a file's bytes unchanged, or a
//                  folder stream; no padding, no checksum, no trailer
//
//   folder stream
//     "QZ" "d" nameLen(4) name         the packed folder's base name, no terminating zero
//     records, depth first: a folder's record comes before everything in it
//       "d" pathLen(4) path            a folder
//       "f" pathLen(4) path size(4) content(size)
//     "e"
//
// Paths in folder streams are relative to the folder that holds the packed folder (so they
// start with its base name), at most 2048 bytes, their components separated by backslashes on
// every platform. The header length is 2 plus, per entry, 2 + nameLen + 4; the entry sizes add
// up to less than 0x7FFFFFFF. Example: the letter "Hello" and a file a.txt holding "abc" make
// the 35-byte package 02 00 | 07 00 "letter\0" 05 00 00 00 | 06 00 "a.txt\0" 03 00 00 00 |
// "Hello" "abc".
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Entries of one package: the letter and up to 50 attachments.
constexpr int kPackageMaxEntries = 51;
// The largest nameLen of a header entry (a 2048-byte name and its zero byte).
constexpr uint32_t kPackageMaxNameLen = 2049;
// The largest pathLen of a folder stream record.
constexpr uint32_t kPackageMaxPathLen = 2048;
// The entry sizes (and so the body) stay below this.
constexpr int64_t kPackageSizeLimit = 0x7FFFFFFF;

// The wire separator of paths and the mark of a folder entry.
constexpr char kWireSep = '\\';

constexpr char kStreamMagic[2] = {'Q', 'Z'};
constexpr char kRecordDir = 'd';
constexpr char kRecordFile = 'f';
constexpr char kRecordEnd = 'e';

// Chunk sizes of the streamed copies: nothing larger is held in memory.
constexpr size_t kPackChunk = 96000;     // top-level files, and every copy when unpacking
constexpr size_t kPackDirChunk = 16384;  // files inside packed folders
constexpr size_t kLetterChunk = 2048;    // the letter, when it is extracted alone

// A parsed header. names hold the names without their terminating zero byte; a folder entry's
// name keeps its leading backslash.
struct PackageHeader {
  int32_t count = 0;
  std::array<std::string, kPackageMaxEntries> names;
  std::array<uint32_t, kPackageMaxEntries> sizes{};
};

// Called on the packing or unpacking thread after every chunk with the work done so far in
// percent (truncated; may pass 100 slightly while packing, as the header is counted).
using PackageProgressFn = void (*)(void* ctx, int percent);
