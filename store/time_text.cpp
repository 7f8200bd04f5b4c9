/*
 * Reads two fixed date layouts into numbers by the place of each part, without checking that they
 * form a real date.
 */
#include "store/time_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int ParseUtcTime(const std::string& text, struct tm* tm) {
  if (tm == nullptr) return -1;
  *tm = {};
  int day = 0, month = 0, year = 0, hours = 0, minutes = 0, seconds = 0;
  // %d reads "08" as decimal 8, and text after the sixth number is ignored.
  if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &day, &month, &year, &hours, &minutes, &seconds) != 6) {
    return -1;
  }
  tm->tm_mday = day;
  tm->tm_mon = month - 1;
  tm->tm_year = year - 1900;
  tm->tm_hour = hours;
  tm->tm_min = minutes;
  tm->tm_sec = seconds;
  return 0;
}

int BuildDateCode(const char* date) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (date == nullptr) return 0;
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (strncmp(date, kMonths[i], 3) == 0) {
      month = i + 1;
      break;
    }
  }
  // For "Nov  6 2006" atoi skips the padding blank and stops at the next one, so the result is
  // 1106.
  int day = strlen(date) >= 5 ? atoi(date + 4) : 0;
  return month * 100 + day;
}
