// The version check: fetches "/versions.txt" from the product's web host and offers or forces an
// upgrade by opening a download address in the user's browser.
//
// The version file is a text of lines, each a key directly followed by its value:
//   NewestVersionNum=<decimal fraction>   NewestVersionUrl=<address>
//   MinimumVersionNum=<decimal fraction>  MinimumVersionUrl=<address>
// A key counts only where it starts the text or follows a line feed, and only when its line ends
// with a line feed; its value is the rest of that line (a carriage return stays part of it).
// Versions are compared as single-precision numbers with the client's own "1.80", so 1.9 is newer
// and 1.10 older. Only http: and https: addresses are opened.
#pragma once

#include <string>
#include <string_view>

#include "model/job.h"  // kClientVersion

constexpr size_t kVersionValueMax = 255;  // longer values are cut

// Results of CheckNewVersion besides -530 (no connection), -150 (request not sent) and -160 (no
// usable reply).
constexpr int kVersionOpened = 11;   // an upgrade address was opened
constexpr int kVersionDeclined = 1;  // the user declined an offered upgrade
constexpr int kVersionNothing = 0;   // nothing to do

struct VersionInfo {
  float newestNum = 0;
  std::string newestUrl;
  float minimumNum = 0;
  std::string minimumUrl;
};

// Reads the four values from the file's text (missing versions read 0, missing addresses empty;
// each address is read only when its version was found).
VersionInfo ParseVersionFile(std::string_view text);

// A decimal fraction as the C library's text-to-number conversion reads it (leading blanks and
// a sign allowed, stops at the first character that does not fit, 0 without digits), but the
// same in every locale.
float VersionNumber(std::string_view text);

// Runs the check. silent (1 at engine start) shows no message except the forced upgrade; 0 (the
// user asked) also reports failures, offers a newer version and confirms an up-to-date one.
// Blocks the calling thread while a message is shown.
int CheckNewVersion(int silent);
