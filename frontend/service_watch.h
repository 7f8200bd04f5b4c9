// Whether the service can be reached, as the desktop client shows it: a probe of the control
// server's address (or of the proxy the client tunnels through) at intervals, the status bar's
// "cannot reach" text with the time of the next try, and why a transfer row waits. When the
// service answers again after an outage the engine is asked for a job scan at once, so that a
// message queued meanwhile is registered now and not at the next periodic scan.
//
// The probe is a TCP connection opened and closed again: no bytes are sent, nothing is logged in
// at the service. While reachable it runs every kServiceProbeSeconds (two minutes: a service with
// many clients sees one more connection per client every two minutes); after a failure the wait
// grows as the engine's own back-off does (NextWaitBackoff, 2 s up to 300 s).
//
// Threads: ServiceWatch is the user-interface thread's own record; ProbeService blocks for a
// connection attempt and runs on a worker thread.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint32_t kServiceProbeSeconds = 120;

struct ServiceWatch {
  bool reachable = true;     // until a probe failed
  bool probing = false;      // a probe is under way
  int failures = 0;          // failed probes in a row
  uint32_t nextTry = 0;      // when the next probe is due (seconds since 1970); 0: at once
  std::string where;         // "host:port" of the last probe
};

// The address to probe: the proxy's when the client tunnels through one (tunnel), else the
// control server's. "" host when none is set.
struct ProbeTarget {
  std::string host;
  int port = 0;
};
ProbeTarget ServiceProbeTarget(const std::string& ctrlHost, int ctrlPort, bool tunnel, const std::string& proxyHost,
                               int proxyPort);

// Whether a probe of target should start at now: never while one runs or when no service is set
// (an empty host or no port).
bool ServiceProbeDue(const ServiceWatch& watch, const ProbeTarget& target, uint32_t now);
// Notes the start of a probe of target.
void StartServiceProbe(ServiceWatch* watch, const ProbeTarget& target);
// Notes a probe's outcome at now (jitter spreads the back-off). Returns true when the service
// came back: it was unreachable and answered now.
bool NoteServiceProbe(ServiceWatch* watch, bool reached, uint32_t now, uint32_t jitter);

// The status bar's text: "" while reachable, else "The service at HOST:PORT cannot be reached;
// next try at HH:MM:SS." (local time).
std::string ServiceStatusText(const ServiceWatch& watch);

// Why a transfer row waits, "" when it does not: live is whether the engine holds the job with
// bytes confirmed; queued whether the row is a message not yet registered with the service (its
// directory name begins with "Q"). "waiting for the service" during an outage, else "queued" or
// "waiting to start".
std::string TransferWaitReason(const ServiceWatch& watch, bool live, bool queued);
// The "Processed" cell of a row that waits: "???" and the reason in brackets.
std::string WaitingCell(const std::string& reason);

// One probe: 1 when a TCP connection to host:port opened, 0 when not.
int ProbeService(const ProbeTarget& target);

// Asks the engine for a job scan now (a queued message is registered at once) and wakes its loop.
void RequestJobScanNow();
