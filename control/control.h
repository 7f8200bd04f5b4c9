// The control protocol subsystem: the control frame codec shared by the client and the server,
// and the client's control commands.
#pragma once

#include "control/frame.h"
#include "control/ctrl_channel.h"
#include "control/proxy_tunnel.h"
#include "control/hq_message.h"
#include "control/account_commands.h"
#include "control/job_commands.h"
#include "control/keep_alive.h"
