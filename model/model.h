// The data model every subsystem shares: the result codes and job statuses, the job record with
// its helpers, and the engine's process-wide state (settings, the account slots with their job
// queues, the engine mutexes).
#pragma once

#include "model/codes.h"
#include "model/globals.h"
#include "model/job.h"
