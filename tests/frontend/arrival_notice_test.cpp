#include "frontend/arrival_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/folder_tree.h"

namespace {

TEST(ArrivalNoticeTest, ChannelTable) {
  struct Case {
    const char* name;
    bool trayShown, trayShowsMessages, service;
    ArrivalChannel want;
  };
  const Case cases[] = {
      {"tray with balloons", true, true, true, ArrivalChannel::kTrayBalloon},
      {"tray with balloons, no service", true, true, false, ArrivalChannel::kTrayBalloon},
      {"tray without balloons", true, false, true, ArrivalChannel::kDesktopNotification},
      {"no notification area", false, true, true, ArrivalChannel::kDesktopNotification},
      {"nothing at all", false, false, false, ArrivalChannel::kNone},
      {"tray without balloons, no service", true, false, false, ArrivalChannel::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseArrivalChannel(c.trayShown, c.trayShowsMessages, c.service), c.want);
  }
}

TEST(ArrivalNoticeTest, TheNoticeHoldsEveryArrivalLine) {
  // From the counts of two rebuilds, as the main window has them.
  const std::vector<std::string> lines =
      ArrivalTexts({{"ann@example.net", 1}, {"bob@example.org", 0}}, {{"ann@example.net", 3}, {"bob@example.org", 1}});
  ArrivalNotice n;
  ASSERT_TRUE(MakeArrivalNotice(lines, &n));
  EXPECT_EQ(n.title, "Cargolane");
  EXPECT_EQ(n.body, "2 new messages for ann@example.net\n1 new message for bob@example.org");
  ArrivalNotice untouched{"x", "y"};
  EXPECT_FALSE(MakeArrivalNotice({}, &untouched));
  EXPECT_FALSE(MakeArrivalNotice({""}, &untouched));
  EXPECT_EQ(untouched.body, "y");
}

}  // namespace
