// Copying files and folder trees.
//
// Progress: when a callback is given, copyOneFile calls progress(ctx, percent) after every
// chunk, with percent = (bytes copied so far + base) / total * 100 computed in floating point and
// truncated (100 when total is not positive). The callback runs on the copying thread.
#pragma once

#include <cstdint>
#include <string>

using CopyProgressFn = void (*)(void* ctx, int percent);

// The largest file CopySmallFile copies: the job info file never exceeds it.
constexpr size_t kSmallFileMax = 8192;
// copyOneFile's chunk size.
constexpr size_t kCopyChunk = 8192;

// Copies the file from to the file to (created or truncated) in one read and one write.
// Returns 0; -1 (logged) when either file cannot be opened, when from is larger than
// kSmallFileMax (nothing is written then) or when the read or the write is short.
int CopySmallFile(const std::string& from, const std::string& to);

// Copies a file of any size in chunks of kCopyChunk bytes. Returns the number of bytes copied;
// -1 (logged) when a file cannot be opened; -250 (logged "copyOneFile: fwrite error %d") when a
// write is short or a read fails.
int64_t copyOneFile(const std::string& from, const std::string& to, int64_t total, int64_t base,
                    CopyProgressFn progress, void* ctx);

// Copies the folder tree from into the folder to (created when missing, like every sub-folder):
// files with copyOneFile, sub-folders by the same steps, base growing by the bytes copied so far.
// Symbolic links are skipped (logged), never followed. Returns the number of bytes copied; -280
// (logged "error MkDir dir [%s]") when a target folder does not exist after its creation; any
// negative result of a file or sub-folder at once. A folder that cannot be listed copies nothing.
int64_t CopyDir(const std::string& from, const std::string& to, int64_t total, int64_t base,
                CopyProgressFn progress, void* ctx);
