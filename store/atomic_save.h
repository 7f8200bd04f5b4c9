// Whole-file reading and replacing of the small text files in the mail root (accounts, contacts,
// folder maps, proxy settings).
//
// AtomicSave never rewrites a file in place: the new bytes go to a fresh temporary file beside the
// target (same directory, so on the same file system), are flushed to the disk, and the temporary
// file is renamed over the target. A crash, a full disk or any write error during a save leaves
// the old file whole; only the rename, which the file system performs at once, switches to the new
// content. The temporary file is removed on every failure path. The saved file gets mode 0600
// (its directory, the mail root, is private anyway).
//
// Threads: concurrent saves of the same path do not disturb each other's temporary files; the last
// rename wins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Replaces path with bytes. Returns 0, or -1 (logged with the path and the system error) when the
// temporary file cannot be created, written, flushed or renamed; the old file is then unchanged.
int AtomicSave(const std::string& path, std::string_view bytes);

// Reads the whole file at path into *out. Returns 0, or -1 when it cannot be opened or read
// (errno kept, nothing logged: callers log in their own words).
int ReadWholeFile(const std::string& path, std::string* out);

// Splits a text into lines at LF; one CR before each LF is dropped too, so text written with CR LF
// and with LF alone read the same. A last line without a line end counts; an empty text has none.
std::vector<std::string> SplitTextLines(std::string_view text);
