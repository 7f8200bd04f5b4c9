// The end-to-end environment: one real cargolane-server on loopback and cargolane-cli clients,
// each with its own settings directory and mail root, run as child processes with bounded waits.
// The binaries are found through CARGOLANE_BINARY_DIR (the build directory).
//
// Threads: one owning thread. Destructors kill what is still running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/job.h"
#include "store/job_info.h"
#include "support/sandbox.h"
#include "support/server_process.h"

extern char** environ;

namespace e2e {

inline std::string BinaryDir() {
  const char* env = std::getenv("CARGOLANE_BINARY_DIR");
  return env && *env ? env : CARGOLANE_BINARY_DIR;
}
inline std::string CliBinary() {
  return BinaryDir() + "/cli/cargolane-cli";
}
inline std::string ServerBinary() {
  return BinaryDir() + "/server/cargolane-server";
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until done() holds, checking every 50 ms, at most seconds. Returns done()'s last value.
inline bool WaitFor(const std::function<bool()>& done, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// One child process with its output in a file.
class Child {
 public:
  Child() = default;
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& outPath, const std::string& input = "") {
    outPath_ = outPath;
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      // A proxy of the tester's environment would stand between the programs on loopback: only
      // the proxy a test gives applies.
      static const std::set<std::string> kProxyVariables = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                                            "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};
      if (kProxyVariables.count(key) != 0) continue;
      if (env.count(key) == 0) envText.push_back(kv);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& kv : envText) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<std::string> argsCopy = args;
    std::vector<char*> argv;
    for (auto& a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string inPath = outPath + ".in";
    {
      std::ofstream in(inPath, std::ios::binary | std::ios::trunc);
      in << input;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (outPath + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  // Waits at most seconds; the exit status (0..255), 128 + signal, or -1 on time-out (killed).
  int Wait(int seconds) {
    if (pid_ <= 0) return status_;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
    return -1;
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    status_ = -1;
  }
  bool Running() const { return pid_ > 0; }
  std::string Out() const { return Slurp(outPath_); }
  std::string Err() const { return Slurp(outPath_ + ".err"); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string outPath_;
};

// One person: a settings directory, a mail root and one account.
class Client {
 public:
  Client(std::string dir, std::string email) : dir_(std::move(dir)), email_(std::move(email)) {
    std::filesystem::create_directories(dir_);
  }
  const std::string& email() const { return email_; }
  std::string MailRoot() const { return dir_ + "/mail"; }
  std::string Folder(const std::string& folder) const { return MailRoot() + "/" + email_ + "/" + folder; }

  std::vector<std::string> Args(const std::vector<std::string>& args) const {
    std::vector<std::string> out = {CliBinary(), "--config-dir", dir_ + "/config"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  // Runs one command to its end (at most 60 s). Returns its exit status; out and err receive its
  // output.
  int Run(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr,
          const std::map<std::string, std::string>& env = {}, const std::string& input = "") {
    Child child;
    std::string outPath = dir_ + "/cmd" + std::to_string(++runs_) + ".out";
    if (!child.Start(Args(args), env, outPath, input)) return -2;
    int rc = child.Wait(60);
    if (out) *out = child.Out();
    if (err) *err = child.Err();
    return rc;
  }
  // The run command in the background.
  bool StartEngine(const std::vector<std::string>& extra = {}, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = {"run", "--launch", "--check-every", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    engine_ = std::make_unique<Child>();
    return engine_->Start(Args(args), env, dir_ + "/engine" + std::to_string(++engines_) + ".out");
  }
  Child* engine() { return engine_.get(); }
  // SIGTERM, then the engine's exit status (bounded).
  int StopEngine() {
    if (!engine_) return -1;
    engine_->Signal(SIGTERM);
    return engine_->Wait(20);
  }
  // The job directories of a folder.
  std::vector<std::string> Jobs(const std::string& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Folder(folder), ec)) {
      if (e.is_directory()) out.push_back(e.path().filename().string());
    }
    return out;
  }

 private:
  std::string dir_;
  std::string email_;
  int runs_ = 0;
  int engines_ = 0;
  std::unique_ptr<Child> engine_;
};

// Every file and folder below root, relative, with the file bytes ("<dir>" for a folder).
inline std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), root).string();
    out[rel] = it->is_directory() ? "<dir>" : Slurp(it->path().string());
  }
  return out;
}

// A job info file's status; -1 when it cannot be read.
inline int32_t InfoStatus(const std::string& jobDir) {
  Job job;
  InitJob(&job);
  if (getJobFromFile(jobDir + "/info", &job) != 0) return -1;
  int32_t status = job.status.load();
  FreeJob(&job);
  return status;
}

// A file of n bytes that does not compress (so the package is about n bytes long).
inline void WriteNoise(const std::string& path, size_t n, uint32_t seed) {
  std::string bytes(n, '\0');
  uint32_t x = seed | 1u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace e2e
