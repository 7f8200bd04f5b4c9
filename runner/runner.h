// The threads that drive the engine: the engine thread with its main loop, one transfer worker
// per loaded job, job discovery with launch, the clean-up of a finished job, and the wait thread
// that hears of new messages as soon as the service has them.
#pragma once

#include "runner/arrival_wait.h"
#include "runner/engine_thread.h"
#include "runner/inbox_unpack.h"
#include "runner/job_cleanup.h"
#include "runner/job_discovery.h"
#include "runner/job_repair.h"
#include "runner/worker.h"
#include "runner/worker_ops.h"
