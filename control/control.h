// The control protocol subsystem: the client's control messages and commands. They travel in the
// frame of codec/frame.h over the control channel of net/ctrl_channel.h.
#pragma once

#include "control/account_commands.h"
#include "control/hq_message.h"
#include "control/job_commands.h"
#include "control/keep_alive.h"
#include "control/wait_exchange.h"
