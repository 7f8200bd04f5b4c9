// The package checksum of a job, summed from the bytes its transfer moves: the upload's reads of
// the package file and the download's writes to it. The worker's check after the transfer (the
// file checksum of the package, transfer/download.h VerifyDownload) then needs no pass of its own
// over the file when the transfer moved every byte of it, in order, on this thread.
//
// The sum counts only for the file as it was when the transfer ended (PackageSumSeal): a file
// changed since (its size, inode or modification time differ) is read again. The sum starts
// afresh with the bytes at position 0; bytes the sum already holds (a chunk sent
// again) are passed over; a gap (a transfer resumed from what an earlier process moved) leaves
// the sum unusable, and the check reads the file as before.
//
// Threads: one sum per thread, for the job whose worker the thread is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/job.h"

// The n package bytes at position at went to or came from the package file.
void PackageSumMoved(const Job* job, int64_t at, const void* data, size_t n);
// What was summed for the job no longer matches the file (a write that failed half way).
void PackageSumForget(const Job* job);
// The transfer of the job's package ended with the file open as fd: what the file is now is
// remembered.
void PackageSumSeal(const Job* job, int fd);
// The checksum as decimal text when the bytes summed for the job are exactly those of the file at
// path, unchanged since the seal; false otherwise.
bool PackageSumText(const Job* job, const std::string& path, std::string& text);
// The package digest (codec/package_digest.h) of the same bytes, on the same terms.
bool PackageSumDigest(const Job* job, const std::string& path, std::string& text);
