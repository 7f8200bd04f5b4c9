// Windowed upload: on a direct connection to a router that takes requests ahead (the job's
// routerWindow, model/router_window.h), the upload keeps up to W chunks sent but not yet
// confirmed. Every chunk is the same as in the one-step upload (transfer/upload.h): at most 8192
// bytes, ciphered by its package position, checksummed, and confirmed by its own ack, in order.
//
// The job's fileOffset stays the number of bytes the router has confirmed: it moves only when
// the ack of the oldest chunk in flight matches it, so a connection broken anywhere resumes as
// the one-step upload does (resume question, then chunks from the confirmed offset). An ack that
// does not match the oldest chunk is handled as the one-step rules handle it: another offset
// makes the next step ask the router again (fileOffset -1), another size keeps fileOffset so the
// chunk is sent again; the caller closes the connection, which drops what was in flight.
//
// Threads: only the job's worker thread runs these for that job.
#pragma once

#include "model/job.h"

// Chunks one windowed step sends at most; the step then waits for the last acks and returns 0,
// so the worker looks at cancellation between steps.
constexpr int kUploadWindowRunChunks = 2048;

// The window the upload uses for the job: 0 (one step at a time) unless the connection is direct
// and the router named a window; then 1 .. kRouterWindowMax.
int UploadWindowFor(const Job* job);

// One windowed step from the confirmed fileOffset (0 or more): sends chunks keeping at most
// window in flight, takes their acks in order, and returns when every chunk sent is confirmed:
// 0 (call again), 50 (JOB_TRANSFERRED), or the one-step upload's failures (-10, -150, -160,
// -240, -470) with its log lines and fileOffset rules. A cancellation (the job's cancelRequested)
// ends the step with 0 before the next acks are awaited: the chunks still in flight are dropped
// with the connection.
int UploadWindowStep(Job* job, int withLogin, int window);
