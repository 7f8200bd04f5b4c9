/*
 * Checks the window rules that work without a window: status text, the pause after a send/receive
 * click, pane sizes, the saved placement and the command line. Times, sizes and arguments are
 * passed in as plain values, so no test waits or draws. Only the placement test touches the disk,
 * inside its own sandboxes.
 */
#include "frontend/main_window_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.h"

using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

TEST(MainWindowRulesTest, StatusCountsText) {
  EXPECT_EQ(StatusCountsText(3, 0), "3 Message(s)");
  EXPECT_EQ(StatusCountsText(3, 2), "3 Message(s), 2 unread");
  EXPECT_EQ(StatusCountsText(0, 0), "0 Message(s)");
  // Counts of -1 stand for a node without messages to count and give an empty text, unlike 0,
  // which is shown.
  EXPECT_EQ(StatusCountsText(-1, -1), "");
}

TEST(MainWindowRulesTest, SendReceiveIsBusyForTwoSeconds) {
  const uint32_t t = 1000000;
  const uint32_t until = SendReceiveBusyUntil(t);
  EXPECT_FALSE(SendReceiveEnabled(t, until));      // a second click at once is ignored
  // The button comes back only when the time is strictly later than busy-until, so with t =
  // 1000000 it is off at 1000002 and on at 1000003.
  EXPECT_FALSE(SendReceiveEnabled(t + 2, until));  // not later than busy-until
  EXPECT_TRUE(SendReceiveEnabled(t + 3, until));
  EXPECT_TRUE(SendReceiveEnabled(t + 1, t));  // creation: busy-until is the creation time
}

TEST(MainWindowRulesTest, PaneProportions) {
  // The width is shared 1 to 3 and the height 1 to 2. The panes add up to 1000 of 1003 and 600 of
  // 602; the few pixels left over go to neither pane.
  PaneSizes p = ProportionalPanes(1003, 602);
  EXPECT_EQ(p.treeWidth, 250);
  EXPECT_EQ(p.rightWidth, 750);
  EXPECT_EQ(p.listHeight, 200);
  EXPECT_EQ(p.viewHeight, 400);
  p = ProportionalPanes(20, 20);
  // A quarter of 20 would be 5 and a third about 6, but a pane does not shrink below 10.
  EXPECT_EQ(p.treeWidth, 10);
  EXPECT_EQ(p.listHeight, 10);
}

TEST(MainWindowRulesTest, PlacementFileRoundTripAndShortFiles) {
  Sandbox sandbox;
  Placement p{10, 20, 810, 620, 200, 10, 190, 10};
  ASSERT_EQ(WritePlacementFile(sandbox.path(), p), 0);
  EXPECT_EQ(testing_support::ReadFile(sandbox.Path("Cargolane.ini")), "10 20 810 620 200 10 190 10 ");
  Placement q;
  EXPECT_EQ(ReadPlacementFile(sandbox.path(), &q), 8);
  EXPECT_EQ(FormatPlacement(q), FormatPlacement(p));

  WriteFile(sandbox.Path("Cargolane.ini"), "1 2 3");
  Placement r;
  r.listMin = 77;
  // The result is how many numbers were read. Fields beyond them keep what the caller had put in,
  // which is why listMin is set to 77 first.
  EXPECT_EQ(ReadPlacementFile(sandbox.path(), &r), 3);
  EXPECT_EQ(r.right, 3);
  EXPECT_EQ(r.listMin, 77);
  Sandbox empty;
  // A missing file gives -1, which keeps it apart from a short one.
  EXPECT_EQ(ReadPlacementFile(empty.path(), &r), -1);
}

// The arguments are joined into one line before parsing, so the parser sees no word borders:
// unquoted words stay one path with blanks. The minimised switch matches as a prefix, so extra
// letters behind it still count, while the shorter "--start-min" is taken as a path.
TEST(MainWindowRulesTest, CommandLineForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool minimized, launch;
    std::string path;
  } cases[] = {
      {"empty", {}, false, false, ""},
      {"minimised ignores the rest", {"--start-minimized", "--launch", "/tmp/x"}, true, false, ""},
      {"minimised compared over its length", {"--start-minimizedXYZ"}, true, false, ""},
      {"launch", {"--launch"}, false, true, ""},
      {"launch first, rest ignored", {"--launch", "/tmp/x"}, false, true, ""},
      {"a path", {"/tmp/my file.txt"}, false, false, "/tmp/my file.txt"},
      {"a quoted path with spaces", {"\"/tmp/Holiday photos\""}, false, false, "/tmp/Holiday photos"},
      {"unquoted words join with blanks", {"/tmp/Holiday", "photos"}, false, false, "/tmp/Holiday photos"},
      {"an opening quote alone is dropped", {"\"/tmp/a"}, false, false, "/tmp/a"},
      {"a path after a short minimised word", {"--start-min"}, false, false, "--start-min"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopCommandLine line = ParseDesktopCommandLine(JoinCommandLine(c.args));
    EXPECT_EQ(line.startMinimized, c.minimized);
    EXPECT_EQ(line.launch, c.launch);
    EXPECT_EQ(line.path, c.path);
  }
}

}  // namespace
