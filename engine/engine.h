// The engine's operations on its state: the account slots' operations and the message box
// handler hook. The state itself (globals, job record, codes) is in model/model.h; the threads
// that drive jobs are in runner/runner.h.
#pragma once

#include "engine/engine_ops.h"
#include "engine/message_box.h"
