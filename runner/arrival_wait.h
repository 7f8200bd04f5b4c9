// The engine's wait thread: keeps one Wait exchange (control/wait_exchange.h) open for the
// signed-in accounts while the service offers waiting, so that a job uploaded for one of them is
// discovered at once instead of at its next check.
//
// Loop: while the service offers waiting (gServiceWaitSeconds not 0) and the engine reaches it
// directly (no proxy: a tunnel's proxy may cut a connection held that long), it sends one Wait for
// every slot in use whose last check was not refused, each with the Since of its last answer (0 at
// start, so the first Wait is answered at once and every account is checked at once). An account
// the answer wakes is marked (TakeArrivalWake) and the engine thread is woken (WakeEngineLoop); it
// runs that account's keep-alive at once and discovers the job as always. An account named
// "Refused" stays out until a keep-alive of it succeeds. A -1010 answer (a service without
// waiting) ends waiting until a keep-alive reply carries the offer again: the checks every 1800
// seconds then go on exactly as before.
//
// Faults: a failed connection, a reply that is not a Wait answer or another code is logged with
// what happens next and followed by a back-off (NextWaitBackoff); answers that come at once (within
// 2 seconds) are allowed three in 30 seconds, then the next Wait waits until the oldest of them is
// 30 seconds old (logged). So the loop never turns into a fast poll. A new account or a refusal lifted
// restarts the open Wait (it is closed and sent again with the new set).
//
// Threads: StartArrivalWaitThread starts one detached thread (EngineThread calls it once). The
// marks and NoteCheckResult are atomics, called from the engine thread.
#pragma once

#include <cstdint>

// Starts the wait thread. Returns 0, or -1 (logged) when it cannot start.
int StartArrivalWaitThread();

// The engine thread, after a keep-alive of slot: its result code (1000 lifts a refusal).
void NoteCheckResult(int slot, int rc);
// Whether the wait thread woke slot since the last call (the mark is cleared).
bool TakeArrivalWake(int slot);

// Sleeps up to one second; returns early when WakeEngineLoop is called (or was called since the
// last sleep).
void EngineLoopSleep();
void WakeEngineLoop();

// The back-off after the failures-th failure in a row (1, 2, ...): 2, 4, 8, ... seconds up to 300,
// of which the last quarter is drawn from jitter (0 .. 2^31 - 1), so that clients dropped together
// do not return together.
int NextWaitBackoff(int failures, uint32_t jitter);
