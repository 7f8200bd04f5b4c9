// Path builders of the mail store: the only place where paths are joined.
//
// Components are joined with the native separator kPathSep, unchecked and unescaped; an empty
// component yields a doubled separator (drafts rely on it: root//Drafts). A result longer than
// kMaxPath (2047) bytes is refused with -1 and out is left empty.
#pragma once

#include <string>

#include "platform/file_layer.h"

int MakeFolderPath(const std::string& root, const std::string& a, const std::string& b, std::string& out);
int MakeJobPath(const std::string& root, const std::string& a, const std::string& b, const std::string& c,
                std::string& out);
int MakeJobFilePath(const std::string& root, const std::string& a, const std::string& b, const std::string& c,
                    const std::string& d, std::string& out);
// dir joined with one more component (for walking trees below a store path).
int JoinPath(const std::string& dir, const std::string& name, std::string& out);
