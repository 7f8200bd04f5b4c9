// The job info file: a job's record on disk, next to its "letter" and "data".
//
// The info text is one "key: value\n" line per field, in this order:
//   jobId, senderAcct, senderEmail, nReceivers, then receiverAcct/receiverEmail per receiver,
//   checksum, fileSize, dataRouterIp, dataRouterPort, issueTime, expireTime, retryTimes, version,
//   status (full form), encalg (full form), enckey (full form, only when encalg is not 0),
//   uIndex, nAtts (full form, only when the job has an attachment list), then
//   AttFileName/AttFileSize per attachment (full form).
// Numbers are signed decimal. The brief form (no status, encalg, enckey or attachment lines) is
// the job part of the data router login; the payload key never appears in it. A value never
// holds a line feed: the formatter writes a value only up to its first line feed, so no value
// can add lines of its own to the text.
//
// On disk "info" holds the full text (no NUL) compressed with zlib's one-shot compression at the
// default level, then passed through XorScramble from the file's first byte; "info.state" holds
// stateFlags as decimal text. Both are replaced whole (AtomicSave): the new bytes go to a temporary
// "<name>.tmp.XXXXXX" beside them, flushed to the disk and renamed over the old file, so a reader
// in any thread or process sees the old file or the new one, never a half-written one. A
// temporary file left by a crash is never read; FsckJobs removes it. "info.bak" is not written any
// more; one left by an older writer is still used by FsckJobs to repair a damaged "info".
//
// Limits: the text is formatted into kInfoFormatCap characters (NUL included); the compressed
// form is at most kInfoZipMax bytes; the reader takes at most kInfoZipMax bytes and expands them
// into at most kInfoTextMax characters. A text the reader could not expand is never written.
//
// Threads: no lock of its own. Concurrent writers of one job's info do not disturb each other's
// temporary files; the last rename wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/job.h"

constexpr size_t kInfoFormatCap = 8196;
constexpr size_t kInfoZipMax = 8192;
constexpr size_t kInfoTextMax = 8192;

// Kinds of GetKeyValue.
constexpr int kKeyValueText = 101;
constexpr int kKeyValueNumber = 102;

// Writes the info text of job into out: brief 0 the full form, 1 the brief form. Returns 0, or
// -1 (logged, out still holds the whole text) when the text needs more than kInfoFormatCap - 1
// characters.
int FormatJobInfo(const Job* job, std::string* out, int brief);

// Replaces path with the full form (AtomicSave, flushed to the disk), then writes the state file.
// Returns 0; -580 (KT_ERROR_COMPRESSION) when the text is longer than the reader takes or does not
// compress into kInfoZipMax bytes, nothing written; -1 (logged) when the new file cannot be
// created, written, flushed or renamed: the old "info" is then untouched and no temporary file
// is left.
int WriteJobInfo(const Job* job, const std::string& path);

// Replaces path + ".state" with stateFlags as "%d" (AtomicSave). Returns 0, also on failure
// (logged; the old state file is kept).
int WriteJobState(uint32_t stateFlags, const std::string& path);

// Reads the info file at path and path + ".state" into job, which must be initialised. Returns
// 0; -220 (KT_ERROR_OPEN) when the file cannot be opened; -590 (KT_ERROR_DECOMPRESSION) when it
// does not expand into kInfoTextMax characters. On failure job keeps its values.
int getJobFromFile(const std::string& path, Job* job);

// Removes the temporary files that a save interrupted by a crash left in the job directory dir
// ("info.tmp.*", "info.state.tmp.*") when they are older than minAgeSeconds, so that a save under
// way in another process keeps its file. Returns how many were removed.
int RemoveStaleInfoTemps(const std::string& dir, int minAgeSeconds);

// The reader's halves. Both consume text (see GetKeyValue): a text can be parsed only once, and
// ParseJobFields must run before ParseAttachmentList on the same text. A key that is missing
// leaves its field as it was. nReceivers is clamped to 0..kMaxReceivers and nAtts to
// 0..kMaxAttachments (logged).
void ParseJobFields(std::string& text, Job* job);
// Gives job a new attachment list filled from the nAtts and AttFileName/AttFileSize lines (an
// empty list when there is no nAtts line). Returns 0, or -10 when job is missing.
int ParseAttachmentList(std::string& text, Job* job);

// The line matcher. key includes its ": " ("jobId: "). Finds the first occurrence of key in text
// (up to its first NUL); when it stands at the start of the text or right after a line feed and a
// line feed ends its value, stores the value and adds 1 to the key's first character in text, so
// that the next search for key finds the next such line. Returns 1 when stored, else 0 (text
// unchanged). Only the first occurrence is looked at: a key inside an earlier value hides the
// line.
// Kind 101: the value as text, cut to cap characters.
int GetKeyValue(std::string& text, std::string_view key, std::string* out, size_t cap);
// Kind 102: atoi of the value (saturated to the 32-bit range).
int GetKeyValue(std::string& text, std::string_view key, int32_t* out);
