/*
 * Checks how the verdict of a network check and the place it was asked from, first start or menu,
 * choose the text to show, and which verdicts let the first start go on to the accounts. One table
 * drives both functions.
 */
#include "frontend/network_check.h"

#include <gtest/gtest.h>

#include <string>

#include "transfer/probes.h"

namespace {

TEST(NetworkVerdictTest, TextsAndWhatFollows) {
  struct Case {
    const char* name;
    int verdict;
    NetCheckAsk ask;
    const char* starts;  // empty: nothing is said
    bool opensAccounts;  // first start only
  } cases[] = {
      {"first start, nothing passes", kNetNothing, NetCheckAsk::FirstStart,
       "Connecting network failed. You may need to set up an HTTP proxy", false},
      {"first start, web only", kNetWebOnly, NetCheckAsk::FirstStart,
       "More than likely you are behind a transparent HTTP proxy. The configuration has been saved. If", false},
      {"first start, direct", kNetDirect, NetCheckAsk::FirstStart, "", true},
      {"menu, nothing passes", kNetNothing, NetCheckAsk::Menu,
       "Connecting network failed. You may need an HTTP proxy to run Cargolane.", false},
      {"menu, web only", kNetWebOnly, NetCheckAsk::Menu,
       "More than likely you are behind a transparent HTTP proxy. The configuration has been saved.", false},
      {"menu, direct", kNetDirect, NetCheckAsk::Menu, "You don't need an HTTP proxy.", true},
      {"menu, unknown verdict", 0, NetCheckAsk::Menu, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = NetworkVerdictText(c.verdict, c.ask);
    // An empty prefix would match every text, so the silent cases are compared for equality.
    if (*c.starts == '\0') {
      EXPECT_EQ(text, "");
    } else {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
    }
    // The function takes the verdict alone, so the menu rows expect the same answer as the
    // first-start rows with that verdict.
    EXPECT_EQ(FirstStartOpensAccounts(c.verdict), c.opensAccounts);
  }
  // The first start's web-only text ends by pointing at the network test tool.
  EXPECT_NE(NetworkVerdictText(kNetWebOnly, NetCheckAsk::FirstStart).find("network test tool later"), std::string::npos);
  EXPECT_NE(NetworkVerdictText(kNetWebOnly, NetCheckAsk::FirstStart), NetworkVerdictText(kNetWebOnly, NetCheckAsk::Menu));
}

}  // namespace
