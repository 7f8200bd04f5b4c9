/*
 * Decides when the service is probed and puts the outcome into words for the status bar and the
 * transfer rows. The calls form a circle: ServiceProbeDue, StartServiceProbe, ProbeService, then
 * NoteServiceProbe, which sets the next time. ProbeService does not touch the ServiceWatch, so its
 * result has to be passed to NoteServiceProbe; until then probing stays set and no further probe
 * is due.
 */
#include "frontend/service_watch.h"

#include <ctime>

#include "engine/engine_ops.h"
#include "net/socket.h"
#include "runner/arrival_wait.h"

ProbeTarget ServiceProbeTarget(const std::string& ctrlHost, int ctrlPort, bool tunnel, const std::string& proxyHost,
                               int proxyPort) {
  if (tunnel && !proxyHost.empty() && proxyHost != "0.0.0.0") return {proxyHost, proxyPort};
  return {ctrlHost, ctrlPort};
}

bool ServiceProbeDue(const ServiceWatch& watch, const ProbeTarget& target, uint32_t now) {
  if (target.host.empty() || target.port <= 0) return false;
  return !watch.probing && now >= watch.nextTry;
}

void StartServiceProbe(ServiceWatch* watch, const ProbeTarget& target) {
  watch->probing = true;
  watch->where = target.host + ":" + std::to_string(target.port);
}

bool NoteServiceProbe(ServiceWatch* watch, bool reached, uint32_t now, uint32_t jitter) {
  watch->probing = false;
  // Worked out before reachable is overwritten. reachable starts as true, so a first success is no
  // comeback.
  const bool cameBack = reached && !watch->reachable;
  watch->reachable = reached;
  if (reached) {
    watch->failures = 0;
    watch->nextTry = now + kServiceProbeSeconds;
  } else {
    // Raised first, so the first failure asks for back-off step 1.
    ++watch->failures;
    watch->nextTry = now + static_cast<uint32_t>(NextWaitBackoff(watch->failures, jitter));
  }
  return cameBack;
}

namespace {

std::string ClockText(uint32_t when) {
  const time_t t = static_cast<time_t>(when);
  struct tm lt {};
  localtime_r(&t, &lt);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &lt);
  return text;
}

}  // namespace

std::string ServiceStatusText(const ServiceWatch& watch) {
  if (watch.reachable) return {};
  return "The service at " + watch.where + " cannot be reached; next try at " + ClockText(watch.nextTry) + ".";
}

std::string TransferWaitReason(const ServiceWatch& watch, bool live, bool queued) {
  if (live) return {};
  if (!watch.reachable) return "waiting for the service";
  return queued ? "queued" : "waiting to start";
}

std::string WaitingCell(const std::string& reason) {
  if (reason.empty()) return "???";
  return "??? (" + reason + ")";
}

int ProbeService(const ProbeTarget& target) {
  if (target.host.empty() || target.port <= 0) return 0;
  const int sock = ConnectByName(target.host, target.port);
  if (sock < 0) return 0;
  SockClose(sock);
  return 1;
}

void RequestJobScanNow() {
  // The request is set before the wake-up, so that the woken loop finds it.
  SetNeedSync();
  WakeEngineLoop();
}
