// The pieces every download step is made of, shared by the one-step download
// (transfer/download.h) and the windowed one (transfer/download_window.h): the free-space rule,
// the download's progress, taking a reply and storing its piece, and the end of the package.
//
// Threads: only the job's worker thread runs these for that job; the package file's state (write
// position, free-space and write-back marks) is kept per worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "model/job.h"

// A step refuses to run (-560) unless more than this many KiB are free on the mail root's volume.
constexpr int64_t kDownloadMinFreeKB = 4096;

// The free space query the step uses (store/mail_store.h GetFreeDiskKB by default): free KiB of
// the volume of path, or -1. Tests may point it elsewhere; set it only while no download runs.
using FreeDiskQuery = int64_t (*)(const std::string& path, uint32_t* out);
extern FreeDiskQuery gDownloadFreeDiskQuery;

// True when this worker thread has the job's package file open for writing (its write position,
// free-space and write-back marks are then kept in memory).
bool DownloadWritesPackage(const Job* job);
// The free-space rule of a download step: -560 (logged) unless more than kDownloadMinFreeKB are
// free. The volume is asked when the package file is not open, and then after every 4 MiB
// written, not per piece. held is the package's current length.
int DownloadCheckSpace(Job* job, int64_t held);
// The download's progress: the length of the package file (kept in memory while this thread
// writes it, asked of the file system otherwise) into at and the job's fileOffset. Returns 0 or
// -470 (logged) when it cannot be told or does not fit a request.
int DownloadHeld(Job* job, int32_t& at);
// Deciphers and appends a checked piece of size bytes that starts at at (the file's length),
// opening the package file when needed, and starts the write-back of every 32 MiB written.
// Returns 0 (fileOffset advanced), -240, -250 (the file is closed and keeps what was written),
// -470 or -10 (a cipher that cannot be keyed).
int DownloadStorePiece(Job* job, int32_t at, unsigned char* payload, int32_t size);
// Takes the reply to the request at at and checks it whole: its size (0 .. kDownloadPieceMax), its
// payload (read into this worker thread's reply area, which payload then points into until the
// next call), its checksum and its offset (must be at). Returns 0 (a piece of size bytes), 50
// (JOB_TRANSFERRED: an empty piece, the end; DownloadFinishPackage has run), -10 (inconsistent) or
// -160 (the header or payload did not arrive), each logged.
int DownloadTakeReply(Job* job, int32_t at, unsigned char*& payload, int32_t& size);
// The end of the package: forces what the file holds to disk (logged as the one-step download).
void DownloadFinishPackage(Job* job);
