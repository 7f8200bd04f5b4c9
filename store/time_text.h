// Time and date texts of the control server and of the build.
#pragma once

#include <ctime>
#include <string>

// Reads the server's UTC time format "%02d-%02d-%04d %02d:%02d:%02d" (day-month-year
// hours:minutes:seconds) into tm: tm_mon counted from 0, tm_year from 1900, the other fields 0.
// Returns 0; -1 when text does not hold all six numbers (tm is then cleared).
int ParseUtcTime(const std::string& text, struct tm* tm);

// A build date "Mmm dd yyyy" ("Nov 16 2006") as month * 100 + day (1116). A month abbreviation
// that is not one of "Jan" .. "Dec" counts as 0; the day is read from the fifth character on
// (0 when the text is shorter).
int BuildDateCode(const char* date);
