// Tools > Check Quota: the remaining quota of every account. The engine learns each account's
// figure in its exchanges with the service; when one is missing, the command asks every account
// at once and looks again a little later, when the exchanges have had time to bring the figures.
//
// Threads: the front end's thread.
#pragma once

#include <string>

// The window's wait before it looks again: the wait cursor shows for the first part, the
// command stays disabled for both.
inline constexpr int kQuotaCursorMs = 5000;
inline constexpr int kQuotaLookAgainMs = 1000;

// True with the quota text when every account has its figure. Otherwise asks every account now
// (CheckNow) and returns false with *text untouched: call QuotaTextAfterWait after the wait.
bool QuotaTextNow(std::string* text);

// The text after the wait, whatever it says (the figures, or that they come next time).
std::string QuotaTextAfterWait();
