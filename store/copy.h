// Copying files and folder trees.
//
// Progress: when a callback is given, copyOneFile calls progress(ctx, percent) after every
// chunk, with percent = (bytes copied so far + base) / total * 100 computed in floating point and
// truncated (100 when total is not positive). The callback runs on the copying thread.
#pragma once

#include <atomic>

#include <cstdint>
#include <string>

#include "store/extract_report.h"

using CopyProgressFn = void (*)(void* ctx, int percent);

// The largest file CopySmallFile copies: the job info file never exceeds it.
constexpr size_t kSmallFileMax = 8192;
// copyOneFile's chunk size.
constexpr size_t kCopyChunk = 8192;

// Copies the file from to the file to (created or truncated) in one read and one write.
// Returns 0; -1 (logged) when either file cannot be opened, when from is larger than
// kSmallFileMax (nothing is written then) or when the read or the write is short.
int CopySmallFile(const std::string& from, const std::string& to);

// Copies a file of any size in chunks of kCopyChunk bytes. to is opened without following a
// symbolic link at its final name (its folder is the caller's choice). Returns the number of bytes
// copied; -1 (logged) when a file cannot be opened, KT_ERROR_LINK_REFUSED (logged) when a link
// stands at to (the link and what it points to stay unchanged); -250 (logged "copyOneFile: fwrite
// error %d") when a write is short or a read fails; KT_ERROR_DISK_FULL when the write failed
// because the disk is full.
int64_t copyOneFile(const std::string& from, const std::string& to, int64_t total, int64_t base,
                    CopyProgressFn progress, void* ctx);

// Copies the folder tree from into the folder to (created when missing, like every sub-folder):
// files in chunks of kCopyChunk, sub-folders by the same steps, base growing by the bytes copied
// so far. Symbolic links in from are skipped (logged), never followed. Below to nothing is ever
// written through a link: every file is written under a temporary name beside its place and
// renamed when whole, and an entry whose place (or a folder on the way) is a link is refused,
// listed in report->refused, and the copy goes on. Returns the number of bytes copied;
// KT_ERROR_LINK_REFUSED when entries were refused (everything else copied; report->bytes holds
// the bytes); -280 (logged "error MkDir dir [%s]") when a target folder does not exist after its
// creation; -250 or KT_ERROR_DISK_FULL when a file cannot be written (its temporary file is
// removed, files copied before stay). A folder that cannot be listed copies nothing. report may be
// null.
// A cancel word (optional) that holds -1 stops the copy at the end of the current chunk with
// KT_ERROR_CANCELLED (the file being copied is removed, those copied before stay).
int64_t CopyDir(const std::string& from, const std::string& to, int64_t total, int64_t base,
                CopyProgressFn progress, void* ctx, ExtractReport* report = nullptr,
                const std::atomic<int32_t>* cancel = nullptr);
