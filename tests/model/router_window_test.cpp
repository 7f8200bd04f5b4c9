// The "RouterWindow: N" line of the control server's replies.
#include "model/router_window.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The key matches in any letter case but needs exactly one space after its colon. The result tells
// whether the key matched, not whether the value was good: a bad value still returns true and
// gives 0.
TEST(RouterWindowTest, ReadsTheRouterWindowLine) {
  struct Case {
    const char* name;
    const char* line;
    bool taken;
    int32_t window;
  };
  // Only plain digits count, so a sign, a second space or trailing text gives 0. Numbers above
  // 4096 are cut to the maximum, even one of 26 digits that no integer type here could hold.
  const Case cases[] = {
      {"plain", "RouterWindow: 256\n", true, 256},
      {"any letter case", "routerwindow: 16", true, 16},
      {"above the largest", "RouterWindow: 100000\n", true, kRouterWindowMax},
      {"not a number", "RouterWindow: lots\n", true, 0},
      {"zero", "RouterWindow: 0\n", true, 0},
      {"negative", "RouterWindow: -5\n", true, 0},
      {"digits and text", "RouterWindow: 12x\n", true, 0},
      {"huge", "RouterWindow: 99999999999999999999999999\n", true, kRouterWindowMax},
      {"the largest", "RouterWindow: 4096\r\n", true, 4096},
      {"one past the largest", "RouterWindow: 4097\n", true, kRouterWindowMax},
      {"a plus sign", "RouterWindow: +5\n", true, 0},
      {"no value", "RouterWindow: \n", true, 0},
      {"a second space", "RouterWindow:  7\n", true, 0},
      {"hexadecimal", "RouterWindow: 0x10\n", true, 0},
      {"leading zeros", "RouterWindow: 007\n", true, 7},
      {"a huge negative", "RouterWindow: -99999999999999999999\n", true, 0},
      {"another key", "RouterWindows: 5\n", false, -7},
      {"no space", "RouterWindow:5\n", false, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No line can yield -7, so finding it afterwards proves that a line with another key left the
    // window untouched.
    int32_t window = -7;
    EXPECT_EQ(ReadRouterWindowLine(c.line, window), c.taken);
    EXPECT_EQ(window, c.window);
  }
}

}  // namespace
