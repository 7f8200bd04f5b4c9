#include "frontend/network_check.h"

#include "transfer/probes.h"

std::string NetworkVerdictText(int verdict, NetCheckAsk ask) {
  if (ask == NetCheckAsk::FirstStart) {
    if (verdict == kNetNothing)
      return "Connecting network failed. You may need to set up an HTTP proxy to run Cargolane. However, if you "
             "don't think you need a proxy server, you can just go ahead to register your account.";
    if (verdict == kNetWebOnly)
      return "More than likely you are behind a transparent HTTP proxy. The configuration has been saved. If you "
             "think it's a mistake, you can run the network test tool later for optimal performance.";
    return {};
  }
  if (verdict == kNetNothing) return "Connecting network failed. You may need an HTTP proxy to run Cargolane.";
  if (verdict == kNetWebOnly)
    return "More than likely you are behind a transparent HTTP proxy. The configuration has been saved.";
  if (verdict == kNetDirect)
    return "You don't need an HTTP proxy. If you've set up one, please disable it for optimal performance.";
  return {};
}

bool FirstStartOpensAccounts(int verdict) { return verdict != kNetNothing && verdict != kNetWebOnly; }
