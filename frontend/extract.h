// Save Attachments / Extract: writing a received message's attachments into a folder the user
// chose.
//
// The job's package "data" is unpacked when the job still holds it (a package is kept until it
// has been unpacked successfully); otherwise its unpacked "files" tree is copied. Files written
// before a failure stay in the target.
//
// Threads: any thread (the desktop runs it on a worker thread behind a progress window); takes
// no engine lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "store/extract_report.h"

// Percent done, 0 to 100; ctx is the caller's.
using ExtractProgressFn = void (*)(void* ctx, int percent);

// Writes the attachments of the message in job directory dirName of folder of the account email
// into targetDir (created, mode 0755, when missing). progress may be null. Returns 0, or
//   KT_ERROR_OPEN (-220)  the job holds neither "data" nor "files" ("Sorry. Couldn't find the data
//                         file on your hard drive!")
//   KT_ERROR_MKDIR (-280) targetDir is not a usable folder ("Sorry. Couldn't create a directory
//                         on your hard drive.")
//   -1                    a name that is not one path component
//   JOB_CHECKSUM_FAILED   the message arrived damaged (kJobStateDamaged): nothing is written
//   KT_ERROR_LINK_REFUSED every file was written but those whose place in targetDir holds a
//                         symbolic link (never written through; report->refused names them)
//   another negative code some files were not written ("Sorry. Some of the files were not
//                         successfully extracted!"; the unpacker's or the copy's code).
// report (optional) receives what was refused and the bytes written.
// cancel (optional) holding -1 stops the writing at the end of a chunk: KT_ERROR_CANCELLED (the
// file being written is removed; ExtractResultText tells nothing for it).
int ExtractAttachments(const std::string& root, const std::string& email, const std::string& folder,
                       const std::string& dirName, const std::string& targetDir, ExtractProgressFn progress,
                       void* ctx, ExtractReport* report = nullptr, const std::atomic<int32_t>* cancel = nullptr);
