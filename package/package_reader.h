// Reading packages (layout in package/package_format.h).
//
// A package comes from another person, so everything it holds is checked before it is used.
// Names in the header and paths in folder streams are split on both separators and refused when
// they are absolute, name a drive, have an empty, "." or ".." component or hold a zero byte; a
// top-level entry's name must be one plain name. Unpacking never writes through a symbolic link
// that already exists below the target (store/confined_dir.h) and never leaves the target. A size
// that reaches past the end of the package or of its entry is a read failure, found before the
// file is created. Every refusal logs a line naming the entry.
//
// All functions run on the calling thread and keep no state between calls; every file they open
// is closed again before they return. Files written before a failure stay in the target.
#pragma once

#include <atomic>

#include <cstdint>
#include <cstdio>
#include <string>

#include "package/package_format.h"
#include "store/extract_report.h"

struct Job;

// Results: 0 (or a count) on success, else one of the KT_PKG_ codes of model/codes.h, or
// KT_ERROR_DISK_FULL when a write failed because the disk is full, or KT_ERROR_LINK_REFUSED.

// Reads the header at the current position of stream into header. Returns the header length, or
// KT_PKG_BAD_HEADER when the stream ends while the count or a nameLen is read or the count
// exceeds 51, KT_PKG_HEADER_NAME when it ends within a name or a nameLen exceeds 2049,
// KT_PKG_HEADER_SIZE when it ends within a size.
int ReadPackageHeader(FILE* stream, PackageHeader* header);

// 0 when header can be used: 1 to 51 entries, every name one plain name (a folder's after its
// leading backslash), sizes adding up to less than 0x7FFFFFFF. Otherwise KT_PKG_BAD_HEADER, logged.
int CheckPackageHeader(const PackageHeader& header);

// Writes every entry except entry 0 (the letter) into targetDir; an existing file of the same
// name is replaced. Every file is written under a temporary name beside its place (kTempPrefix,
// store/confined_dir.h) and renamed to its name only once whole, so a failure never leaves a
// partial file under an attachment's name. An entry whose place in the target, or a folder on the
// way, is a symbolic link (or a file where a folder goes) is refused: nothing is written through
// it, it is listed in report->refused, and the unpacking goes on. progress and report are
// optional. Returns 0, or
//   KT_PKG_CANT_OPEN      the package cannot be opened
//   KT_PKG_BAD_HEADER     bad header (unreadable, or refused by CheckPackageHeader)
//   KT_PKG_CANT_CREATE    an output file cannot be created
//   KT_PKG_SHORT          read failure (the package is shorter than its header says)
//   KT_PKG_WRITE          write failure
//   KT_ERROR_DISK_FULL    a write failed because the disk is full (also inside a folder)
//   KT_PKG_FOLDER         a folder stream failed (its own code is logged)
//   KT_ERROR_LINK_REFUSED everything was written but the refused entries
//   KT_PKG_NAME_REFUSED   everything was written but the records of folder streams whose paths
//                         are refused (SplitWirePath) or too long for the target: each is named
//                         in the log and in report->badNames, its bytes (a folder's records)
//                         passed over, and the unpacking goes on (a link refusal as well gives
//                         KT_ERROR_LINK_REFUSED)
// Files written before a failure stay; the failing one's temporary file is removed.
int UnpackFiles(const std::string& targetDir, const std::string& packagePath, PackageProgressFn progress,
                void* ctx);
// With durable, every file is forced to the disk (fdatasync, its write-back started while it is
// copied) before it is renamed into place, and every folder that got an entry is forced after
// it; a failure of that is KT_PKG_WRITE. Only what the unpacking wrote is forced. A cancel word
// (optional) that holds -1 stops the unpacking at the end of the current chunk with
// KT_ERROR_CANCELLED: the file being written is removed, those written before stay.
int UnpackFilesEx(const std::string& targetDir, const std::string& packagePath, PackageProgressFn progress,
                  void* ctx, ExtractReport* report, bool durable = false,
                  const std::atomic<int32_t>* cancel = nullptr);

// Unpacks the folder stream at the current position of stream into targetDir (created when
// missing), reading at most limit bytes, with UnpackFiles' rules for files and links. Progress
// percentages are (bytes consumed + base) of total. Returns the number of bytes consumed, or
// KT_PKG_BAD_MAGIC, KT_PKG_BAD_RECORD, KT_PKG_CANT_CREATE (an output file cannot be created),
// KT_PKG_BAD_PATH (a path length above the limit; a refused path is logged and passed over), KT_PKG_SHORT (read failure, also a file size past
// the limit), KT_PKG_WRITE or KT_ERROR_DISK_FULL (write failure), KT_PKG_MKDIR (a folder cannot
// be created).
int64_t UnpackDir(FILE* stream, const std::string& targetDir, PackageProgressFn progress, void* ctx,
                  int64_t base, int64_t total, int64_t limit);

// Writes entry 0 to letterPath. Returns 0, KT_PKG_CANT_OPEN, KT_PKG_BAD_HEADER, KT_PKG_CANT_CREATE
// (letterPath cannot be opened for writing), KT_PKG_SHORT (read failure; a package shorter than
// its letter is found before letterPath is created), KT_PKG_WRITE or KT_ERROR_DISK_FULL.
int ExtractLetter(const std::string& packagePath, const std::string& letterPath);

// The cause of an unpacking or copy failure code for the user: "the disk is full", "the package
// is damaged", "a file can't be written", ...
const char* UnpackFailureText(int code);

// Gives job a new attachment list filled from the header: attachment k gets the name and size of
// entry k+1 (a folder's name keeps its leading backslash). Returns 0, KT_PKG_CANT_OPEN or
// KT_PKG_BAD_HEADER (the job's list is left as it was).
int LoadAttachmentList(const std::string& packagePath, Job* job);
