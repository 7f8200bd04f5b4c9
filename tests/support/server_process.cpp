/*
 * Spawns the server, then polls for its ports file until ports appear, the child exits or the time
 * runs out. A positive pid_ means there is a child not yet reaped; each path that reaps it sets
 * pid_ back to -1, so a later Kill or Stop cannot signal an unrelated process that got the same
 * id. The object can be started again after Kill or Stop on the same data directory, and the ports
 * are then read afresh.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing_support {

ServerProcess::~ServerProcess() {
  Kill();
}

bool ServerProcess::Start(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--control", "127.0.0.1:0", "--router", "127.0.0.1:0",
                                   "--web",     "off",         "--echo",   "off"};
  args.insert(args.end(), extra.begin(), extra.end());
  return StartWith(args);
}

bool ServerProcess::StartWith(const std::vector<std::string>& extra) {
  // With a child still held, the new arguments are ignored and the call succeeds.
  if (pid_ > 0) return true;
  ports_.clear();
  // A ports file left by an earlier run must go before the spawn, or the wait below would accept
  // its old ports.
  std::string portsPath = dir_ + "/ports";
  ::unlink(portsPath.c_str());
  std::vector<std::string> args = {binary_, "--data", dir_};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = dir_ + "/server.out";
  // Appending keeps the output of earlier runs across a restart. Descriptor 1 is opened first and
  // then duplicated to 2, so both streams share one file.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    // WNOHANG only checks: a child that has already exited ends the wait early instead of using up
    // the 30 seconds.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // The server writes the file under another name and renames it, so a file that exists is whole.
    std::ifstream in(portsPath);
    if (in) {
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string service;
        std::vector<std::string> words;
        for (std::string w; ls >> w;) words.push_back(w);
        // "control 4000" is stored under "control", and "router 0 4001" under "router 0", the key
        // Port builds from a service and an index.
        if (words.size() == 2) ports_[words[0]] = static_cast<uint16_t>(std::stoi(words[1]));
        if (words.size() == 3) ports_[words[0] + " " + words[1]] = static_cast<uint16_t>(std::stoi(words[2]));
      }
      if (!ports_.empty()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Kill();
  return false;
}

void ServerProcess::Kill() {
  // The guard matters because kill with -1 would signal every process the user may signal, and
  // with 0 the whole process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int ServerProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  // Stays -1 when the child outlives the 10 seconds, because Kill discards the status it reaps.
  int status = -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
  return status;
}

uint16_t ServerProcess::Port(const std::string& service, int index) const {
  auto it = ports_.find(index < 0 ? service : service + " " + std::to_string(index));
  return it == ports_.end() ? 0 : it->second;
}

long ServerProcess::PeakKiB() const {
  if (pid_ <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // From "VmHWM:    5120 kB", stol skips the blanks and stops at the unit, giving 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::string ServerProcess::Output() const {
  std::ifstream in(dir_ + "/server.out");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testing_support
