/*
 * Builds store paths by joining components in one helper, so that the length limit and the emptied
 * result on failure are the same for each builder; the public functions differ only in how many
 * components they pass.
 */
#include "store/paths.h"

#include <initializer_list>

#include "log/log.h"

namespace {

int Join(std::initializer_list<const std::string*> parts, std::string& out) {
  std::string path;
  bool first = true;
  for (const std::string* p : parts) {
    if (!first) path += kPathSep;
    path += *p;
    first = false;
  }
  // The path is built apart from out, so out may also be one of the parts. 2047 bytes pass, 2048
  // are refused.
  if (path.size() > kMaxPath) {
    Log(40, "path too long [%zu]\n", path.size());
    out.clear();
    return -1;
  }
  out = std::move(path);
  return 0;
}

}  // namespace

int MakeFolderPath(const std::string& root, const std::string& a, const std::string& b, std::string& out) {
  return Join({&root, &a, &b}, out);
}

int MakeJobPath(const std::string& root, const std::string& a, const std::string& b, const std::string& c,
                std::string& out) {
  return Join({&root, &a, &b, &c}, out);
}

int MakeJobFilePath(const std::string& root, const std::string& a, const std::string& b, const std::string& c,
                    const std::string& d, std::string& out) {
  return Join({&root, &a, &b, &c, &d}, out);
}

int JoinPath(const std::string& dir, const std::string& name, std::string& out) {
  return Join({&dir, &name}, out);
}
