// Windowed download: on a direct connection to a router that takes requests ahead (the job's
// routerWindow, model/router_window.h), the download keeps up to W requests in flight, each for
// the offset at which the piece before it will end when the router serves whole pieces (76032
// bytes, the rest at the end of the package). Each reply is checked whole (size, payload,
// checksum, offset) before its bytes are written, exactly as in the one-step download; a piece
// shorter or longer than the one asked for, or any other surprise, drops the requests still in
// flight (the connection is closed) and the next step goes on from what the file holds.
//
// Also the pieces the one-step download (transfer/download.h) is built from, shared by both.
//
// Threads: only the job's worker thread runs these for that job; the package file's state (write
// position, free-space and write-back marks) is kept per worker thread.
#pragma once

#include <cstdint>

#include "model/job.h"

// Pieces one windowed step asks for at most; the step then takes the last replies and returns 0,
// so the worker looks at cancellation between steps.
constexpr int kDownloadWindowRunPieces = 256;

// The window for a download resuming at at: 0 (one step at a time) unless the connection is
// direct, the router named a window and the package has bytes after at; then 1 ..
// kDownloadWindowMax.
int DownloadWindowFor(const Job* job, int32_t at);

// One windowed step from at (the file's length, already in fileOffset). Returns 0 (call again),
// 50 (the router reports the end; the file is forced to disk) or the one-step download's failure
// codes with its log lines. A cancellation (the job's cancelRequested) seen after a stored piece
// ends the step at once with 0: the requests still in flight are dropped with the connection.
int DownloadWindowStep(Job* job, int withLogin, int window);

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
