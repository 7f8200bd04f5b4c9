// The Wait command (an addition the service offers with a "Wait: N" line after the described
// lines of every KeepAlive reply, N the hold time in seconds; clients that do not know it skip the
// line). A client that saw the line keeps one control connection waiting for all its signed-in
// accounts and runs an account's KeepAlive as soon as the Wait names it.
//
// Request: "1.8 Wait\n" then, for each account (1 to kWaitMaxAccounts), "UID: N\n" followed by
// its "Password: P\n", "Since: T\n" and "Mark: M ...\n" (T: the Now of the last Wait reply the
// client had, 0 or left out when it has none; M: the marks of the last replies of up to four
// nodes, blank-separated; this node takes its own). Unknown lines are skipped.
// Reply: "1000\n" "Now: T\n" (this node's time, the next Since) "Mark: M\n" (which node answered
// and how many wake-ups it had seen, "<node>.<count>": the next Mark), then "Wake: UID\n" for each
// account that may have news: a job for it was uploaded, or a job it waits for was cancelled, at
// or after its Since, or this node cannot tell (WaitHub). No Wake line: the hold time passed with
// nothing. An account whose UID and password do not check is named "Refused: UID\n" and the reply
// comes at once; so does one with a Wake line. Other answers: -1010 when waiting is off (as for any
// command not served), -1030 for a request without an account or with more than
// kWaitMaxAccounts, -1020 when the database fails.
//
// The caller's connection stays open while the command is held: the control server gives a Wait
// exchange the hold time plus its exchange time-out (IsWaitRequest).
//
// Threads: HandleWaitRequest runs on the command pool (it checks passwords and reads the store);
// done is called exactly once, from that thread or from the hub's, unless the hub is stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/control/commands.h"
#include "server/control/wait_hub.h"

inline constexpr int kWaitMaxAccounts = 10;

// Whether text is a Wait request ("<version> Wait\n" at its start).
bool IsWaitRequest(std::string_view text);

void HandleWaitRequest(const std::string& requestText, const CommandContext& ctx, WaitHub* hub, int64_t now,
                       std::function<void(std::string)> done);
