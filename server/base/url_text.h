// Text of URLs and forms shared by the service's web listeners (the static host and the web page).
//
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

// The value of hex digit c (either case), or -1.
int HexDigitValue(char c);
// Percent-decoding of a query or URL-encoded form value: "%41" is "A", "+" is a space. A "%" not
// followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view s);
