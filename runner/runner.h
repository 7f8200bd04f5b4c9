// The threads that drive the engine: the engine thread with its main loop, one transfer worker
// per loaded job, job discovery with launch, and the clean-up of a finished job.
#pragma once

#include "runner/engine_thread.h"
#include "runner/inbox_unpack.h"
#include "runner/job_cleanup.h"
#include "runner/job_discovery.h"
#include "runner/job_repair.h"
#include "runner/worker.h"
#include "runner/worker_ops.h"
