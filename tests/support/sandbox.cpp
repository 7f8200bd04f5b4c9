/*
 * Gives a test a uniquely named directory and cleans it up in the destructor, which first leaves
 * the directory if Enter was called, then loosens permissions and deletes the tree. Setup failures
 * abort the program, while cleanup errors are ignored. The file helpers work on any path and do
 * not report errors themselves.
 */
#include "support/sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cargolane-test-XXXXXX";
  std::string buffer = pattern;
  // mkdtemp replaces the six X characters in buffer with the name it chose, so buffer then holds
  // the real path.
  if (mkdtemp(buffer.data()) == nullptr) std::abort();
  path_ = buffer;
}

Sandbox::~Sandbox() {
  if (!previousDir_.empty()) {
    if (chdir(previousDir_.c_str()) != 0) {
      // Nothing better to do in a destructor; the directory is still removed below.
    }
  }
  std::error_code ec;
  // Make read-only entries removable first, then remove without following links.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows links, so a link is skipped to keep its target outside the
    // sandbox untouched.
    if (!it->is_symlink()) {
      // A subdirectory gets its owner rights before the next increment descends into it, so even
      // one with mode 0 can be walked and emptied.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string Sandbox::Path(const std::string& relative) const { return path_ + "/" + relative; }

void Sandbox::Enter() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) previousDir_ = cwd;
  if (chdir(path_.c_str()) != 0) std::abort();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as existing.
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

}  // namespace testing_support
