// The engine's operations on its state: the account slots' operations, the message box handler
// hook and the live jobs' snapshot for front ends. The state itself (globals, job record, codes)
// is in model/model.h; the threads that drive jobs are in runner/runner.h.
#pragma once

#include "engine/engine_ops.h"
#include "engine/job_snapshot.h"
#include "engine/message_box.h"
