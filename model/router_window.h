// The router window: how many requests a data router takes ahead of its replies on one direct
// connection. The control server names it with a "RouterWindow: N" line in the replies that name
// a router (SendFile, and each job block of a KeepAlive); a client that does not know the line
// skips it. Without the line (window 0) a client works one request/reply step at a time.
//
// The client keeps the window in the job (routerWindow, saved in the job's info file as
// "routerWindow: N" when not 0) and uses it only on a direct connection: requests wrapped in HTTP
// POSTs always go one per step.
//
// Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

// The largest windows this client uses; a larger window named by the service is taken as these.
// Clients of the first windowed release stop at 256 and 32, whatever the service names.
constexpr int kRouterWindowMax = 4096;   // upload chunks a window may hold unconfirmed (32 MiB)
constexpr int kDownloadWindowMax = 512;  // download requests a window may hold unanswered (37 MiB)
constexpr std::string_view kRouterWindowKey = "RouterWindow";

// When line is "RouterWindow: N" (key without regard to letter case, the value up to an optional
// line feed), stores N clamped to 0 .. kRouterWindowMax (anything that is not a decimal number
// counts as 0; a decimal number too long to read counts as the largest) and returns true;
// otherwise returns false and leaves window alone.
bool ReadRouterWindowLine(std::string_view line, int32_t& window);
