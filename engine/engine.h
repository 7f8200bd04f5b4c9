// The transfer engine: its codes, the job record with its queues, the engine globals, the job
// info file and the letter file. Other engine headers are listed below as they are added.
#pragma once

#include "engine/codes.h"
#include "engine/globals.h"
#include "engine/job.h"
#include "engine/job_info.h"
#include "engine/letter.h"
#include "engine/message_box.h"
#include "engine/engine_ops.h"
#include "engine/worker.h"
#include "engine/job_discovery.h"
#include "engine/job_cleanup.h"
#include "engine/engine_thread.h"
