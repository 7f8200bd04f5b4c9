// The network check's verdicts in the desktop client's words: the first start's check (before the
// Accounts dialog) and Tools > Detect Network Settings say different things about the same
// verdict of CheckFireWallSettings (transfer/probes.h).
#pragma once

#include <string>

enum class NetCheckAsk {
  FirstStart,  // the check the first start runs by itself
  Menu         // Detect Network Settings
};

// The information text for a verdict (kNetDirect, kNetWebOnly, kNetNothing), empty when nothing is
// said: at the first start a direct connection says nothing (the Accounts dialog follows), and an
// unknown verdict never says anything.
std::string NetworkVerdictText(int verdict, NetCheckAsk ask);

// At the first start: whether the Accounts dialog opens after the verdict (every verdict except
// "nothing passes" and "web only").
bool FirstStartOpensAccounts(int verdict);
