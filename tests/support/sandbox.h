// A fresh directory for one test, removed with everything in it when the test ends.
#pragma once

#include <string>

namespace testing_support {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string Path(const std::string& relative) const;
  // Makes the sandbox the current directory until the sandbox is destroyed.
  void Enter();

 private:
  std::string path_;
  std::string previousDir_;
};

// Whole-file helpers for tests; they abort the test on failure through gtest assertions in the
// caller's hands (ReadFile returns "" for a missing file).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);

}  // namespace testing_support
