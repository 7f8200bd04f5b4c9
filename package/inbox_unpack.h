// Unpacking a received message's package into its "files", honestly.
//
// A message in "Inbox" carries the state bit kJobStateNotUnpacked (in "info.state") from the
// moment the engine moves it there until its package "data" has been unpacked whole into
// "files"; only then is "data" deleted and the bit cleared. While the bit is set the message is
// shown as not unpacked, its package is kept, and the extraction can be offered again from it.
// A failed unpacking leaves only whole files under their names (package/package_reader.h).
//
// Threads: any thread; no lock. Callers make sure that one job directory is unpacked by one
// thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "store/extract_report.h"

// The stateFlags bit (beside bit 0, "read") of a message whose attachments are not unpacked.
inline constexpr uint32_t kJobStateNotUnpacked = 2u;
// The stateFlags bit of a received message whose package failed its check on every download: its
// package is not kept (its bytes cannot be trusted, nothing may unpack them) and its "files" get
// nothing; the message stays with its info and letter so that the person sees what was lost.
inline constexpr uint32_t kJobStateDamaged = 4u;

// The stateFlags of the job directory jobDir as its "info.state" holds them; 0 when it has none.
uint32_t ReadJobStateFlags(const std::string& jobDir);
// True when the message in jobDir carries kJobStateNotUnpacked and still holds its package.
bool IsNotUnpacked(const std::string& jobDir);
// True when the message in jobDir carries kJobStateDamaged.
bool IsDamaged(const std::string& jobDir);
// Deletes the package "data" of the damaged message in jobDir (forced to the disk). 0, or -1
// (logged) when it stays.
int DropDamagedPackage(const std::string& jobDir);
// Sets or clears kJobStateNotUnpacked in jobDir's "info.state", keeping the other bits. 0, or -1
// (logged) when the state file cannot be written.
int MarkNotUnpacked(const std::string& jobDir, bool notUnpacked);

// Unpacks jobDir/data into jobDir/files (created when missing; a link or file standing at
// "files" is set aside first, SetAsideNonFolder; temporary files a cut-short unpacking left there
// are deleted). On success everything written is
// forced to the disk, "data" is deleted and kJobStateNotUnpacked cleared; returns 0, or
// KT_PKG_NAME_REFUSED when entries were passed over for names that may not be written (named in
// report->badNames; the message counts as unpacked all the same, since nothing could write them). A job without
// "data" has nothing left to unpack: the bit is cleared and 0 returned. On failure the bit is set,
// "data" kept, and the code returned (UnpackFilesEx's, or KT_ERROR_MKDIR when "files" cannot be
// made); UnpackFailureText names its cause. A message marked damaged is never unpacked:
// JOB_CHECKSUM_FAILED, with nothing written. report may be null.
int UnpackInboxJob(const std::string& jobDir, ExtractReport* report);
