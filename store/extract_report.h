// What an unpacking or a folder copy into a target did not write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ExtractReport {
  // Entries refused because a symbolic link (or a non-folder where a folder goes) stands at their
  // place in the target or on the way there; relative to the target, components joined with '/'.
  // A refused folder stands for everything in it.
  std::vector<std::string> refused;
  // Entries of the package passed over because their names may not be written anywhere (an
  // absolute path, a drive, an empty, "." or ".." component, a zero byte, a path too long for the
  // target): each as the package names it, made safe to show (LoggableName). A refused folder
  // stands for everything in it.
  std::vector<std::string> badNames;
  // Bytes written into the target.
  int64_t bytes = 0;
};
