// Windowed download: on a direct connection to a router that takes requests ahead (the job's
// routerWindow, model/router_window.h), the download keeps up to W requests in flight, each for
// the offset at which the piece before it will end when the router serves whole pieces (76032
// bytes, the rest at the end of the package). Each reply is checked whole (size, payload,
// checksum, offset) before its bytes are written, exactly as in the one-step download; a piece
// shorter or longer than the one asked for, or any other surprise, drops the requests still in
// flight (the connection is closed) and the next step goes on from what the file holds.
//
// Threads: only the job's worker thread runs these for that job.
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
