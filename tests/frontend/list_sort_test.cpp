/*
 * Checks the sorting of the message list in three stages: which order a click on a column header
 * leads to, how two cells compare, and how whole rows end up. Column 3 is compared as a time and
 * the other columns tried here as plain text. The row test sorts one vector again and again, so
 * each result starts from the order left by the sort before.
 */
#include "frontend/list_sort.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A click on the current column turns the direction round, and a click on another column starts
// ascending again, whatever the direction was.
TEST(ListSortTest, HeaderClicks) {
  ListSortOrder o;
  o = NextSortOrder(o, 3);
  EXPECT_EQ(o.column, 3);
  EXPECT_TRUE(o.ascending);
  o = NextSortOrder(o, 3);
  EXPECT_FALSE(o.ascending);
  o = NextSortOrder(o, 1);
  EXPECT_EQ(o.column, 1);
  EXPECT_TRUE(o.ascending);
}

// Text columns compare byte by byte, so "9" comes after "10" and "1,234" before "999", because
// only the first differing character decides.
TEST(ListSortTest, CompareTable) {
  struct Case {
    const char* name;
    int column;
    std::string a, b;
    int want;
  } cases[] = {
      {"time: year decides before month", 3, "12/31/2025 23:59", "01/01/2026 00:00", -1},
      {"time: minutes", 3, "03/07/2026 09:06", "03/07/2026 09:05", 1},
      {"time: equal", 3, "03/07/2026 09:05", "03/07/2026 09:05", 0},
      {"text: sizes sort as text", 1, "9", "10", 1},
      {"text: thousands", 1, "1,234", "999", -1},
      {"text: bytes, capitals first", 2, "Zebra", "apple", -1},
      {"time column with a broken text sorts first", 3, "bad", "01/01/1990 00:00", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompareListCells(c.column, c.a, c.b), c.want);
  }
  EXPECT_EQ(ListTimeValue("13/1/2026 0:00"), -1);
}

TEST(ListSortTest, SortsBothWaysAndKeepsTiesInFillOrder) {
  auto row = [](const char* dir, const char* c1, const char* c3) {
    MessageRow r;
    r.dirName = dir;
    r.column1 = c1;
    r.column3 = c3;
    return r;
  };
  // The months run against the years on purpose: as plain text the dates would order b, a, c, as
  // times they order c, a, b.
  std::vector<MessageRow> rows = {row("a", "x@b", "03/07/2026 09:05"), row("b", "a@b", "01/02/2027 10:00"),
                                  row("c", "x@b", "12/24/2025 18:30")};
  auto order = [&] {
    std::string s;
    for (const MessageRow& r : rows) s += r.dirName;
    return s;
  };
  SortMessageRows(&rows, {3, true});
  EXPECT_EQ(order(), "cab");  // newest last
  SortMessageRows(&rows, {3, false});
  EXPECT_EQ(order(), "bac");  // newest first
  SortMessageRows(&rows, {1, true});
  EXPECT_EQ(order(), "bac");  // "x@b" twice: a stays before c
  // Descending is not the ascending result read backwards, which would be "cab": the two equal
  // rows keep a before c in both directions.
  SortMessageRows(&rows, {1, false});
  EXPECT_EQ(order(), "acb");
}

}  // namespace
