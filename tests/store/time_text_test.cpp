/*
 * Checks two date readers: one fills a struct tm from day-month-year text with a time, the other
 * turns a month name and day into a single number. The first refuses incomplete text with -1,
 * while the second counts a part it cannot read as 0.
 */
#include "store/time_text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

TEST(TimeTextTest, ParseUtcTimeReadsDayMonthYear) {
  struct Case {
    const char* text;
    int mday, mon, year, hour, min, sec;
  };
  // struct tm counts months from 0 and years from 1900, so 05-11-2006 becomes month 10 and year
  // 106.
  const Case cases[] = {
      {"05-11-2006 23:59:07", 5, 10, 106, 23, 59, 7},
      {"01-01-1970 00:00:00", 1, 0, 70, 0, 0, 0},
      {"31-12-2038 12:30:45", 31, 11, 138, 12, 30, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    struct tm tm;
    // The planted 3 must turn into 0: the weekday is cleared, not computed, since 01-01-1970 was a
    // Thursday, which would be 4.
    tm.tm_wday = 3;
    ASSERT_EQ(ParseUtcTime(c.text, &tm), 0);
    EXPECT_EQ(tm.tm_mday, c.mday);
    EXPECT_EQ(tm.tm_mon, c.mon);
    EXPECT_EQ(tm.tm_year, c.year);
    EXPECT_EQ(tm.tm_hour, c.hour);
    EXPECT_EQ(tm.tm_min, c.min);
    EXPECT_EQ(tm.tm_sec, c.sec);
    EXPECT_EQ(tm.tm_wday, 0);
    EXPECT_EQ(tm.tm_isdst, 0);
  }
}

TEST(TimeTextTest, ParseUtcTimeRefusesIncompleteText) {
  for (const char* text : {"", "05-11-2006", "05-11-2006 23:59", "never", "2006/11/05 23:59:07"}) {
    SCOPED_TRACE(text);
    struct tm tm;
    // Refused text still clears the structure, even where the date part alone was readable.
    tm.tm_year = 99;
    EXPECT_EQ(ParseUtcTime(text, &tm), -1);
    EXPECT_EQ(tm.tm_year, 0);
  }
  EXPECT_EQ(ParseUtcTime("05-11-2006 23:59:07", nullptr), -1);
}

TEST(TimeTextTest, BuildDateCode) {
  struct Case {
    const char* date;
    int code;
  };
  // The code is month * 100 + day, so Nov 16 gives 1116. Month names are case-sensitive; "nov"
  // adds 0 and leaves 16.
  const Case cases[] = {
      {"Nov 16 2006", 1116}, {"Jan  1 2020", 101}, {"Dec 31 1999", 1231}, {"May 09 2011", 509},
      {"Xyz 16 2006", 16},   {"nov 16 2006", 16},  {"Nov", 1100},         {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(BuildDateCode(c.date), c.code);
  }
  EXPECT_EQ(BuildDateCode(nullptr), 0);
}

}  // namespace
