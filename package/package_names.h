// Checking and splitting the names and paths that a package carries.
//
// A package comes from another person, so its names are outside input: every name that is turned
// into a path below an unpacking target passes through these checks first. Both separators, the
// backslash of the wire and the slash, split components, so that a name means the same on every
// platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// True when name is one safe path component: not empty, not "." or "..", no backslash, no
// slash, no zero byte and no drive letter ("C:" at its start).
bool IsPlainWireName(std::string_view name);

// Splits a relative wire path on both separators into parts (views into path). Returns 0; -1
// (parts emptied) when the path is empty or absolute, has an empty, "." or ".." component, holds
// a zero byte or starts with a drive letter.
int SplitWirePath(std::string_view path, std::vector<std::string_view>* parts);

// A copy of name that is safe to log: bytes below 0x20 and 0x7F become '?'; at most 200 bytes.
std::string LoggableName(std::string_view name);
