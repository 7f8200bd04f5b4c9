#include "runner/wake_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/engine_ops.h"
#include "engine/job_snapshot.h"
#include "log/log.h"
#include "model/globals.h"
#include "store/accounts.h"
#include "store/folder_maps.h"
#include "store/proxy_settings.h"

namespace {

// A socket address for path; a path too long for sun_path goes through the directory's
// descriptor (*dirFd, which the caller closes after bind or connect).
bool MakeAddress(const std::string& root, sockaddr_un* addr, int* dirFd) {
  *dirFd = -1;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string path = WakeSocketPath(root);
  if (path.size() >= sizeof addr->sun_path) {
    *dirFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dirFd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(*dirFd) + "/" + kWakeSocketFile;
    if (path.size() >= sizeof addr->sun_path) return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

struct Server {
  std::mutex mu;  // guards the fields while starting and stopping
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};
  std::thread thread;
  std::string root;
  WakeExtraHandler extra;
};

Server& TheServer() {
  static Server s;
  return s;
}

bool SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one line (without its "\n") within the socket's time-out; false when none comes whole.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c;
  while (line->size() <= kWakeMaxLine) {
    ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
  return false;
}

void ServeOne(int fd, const WakeExtraHandler& extra) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) {
    Log(40, "wake socket: refused a peer of another user [%d]\n", static_cast<int>(peer.uid));
    return;
  }
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string line;
  if (!ReadLine(fd, &line)) {
    SendAll(fd, "error no request line\n");
    return;
  }
  SendAll(fd, HandleWakeRequest(line, extra));
}

void ServeLoop(int listenFd, int stopFd, WakeExtraHandler extra) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeOne(fd, extra);
    close(fd);
  }
}

// Adds the accounts of the account file that no slot holds and copies changed passwords.
// Returns how many were added.
int ReloadAccounts(const std::string& root) {
  AccountListPtr list = LoadAccounts(root.c_str(), kAccountFileName);
  if (!list) return -1;
  int added = 0;
  for (int i = 0; i < list->count; ++i) {
    const AccountInfo* a = list->accounts[i].get();
    bool known = false;
    const int count = gUserCount.load();
    for (int u = 0; u < count && !known; ++u) known = gUsers[u].email == a->email;
    if (known) {
      SetUserPassword(a->uid, a->password);
      continue;
    }
    if (AddUser(a->email, a->account, a->password, a->uid) >= 0) ++added;
  }
  FreeAccountList(list);
  if (added > 0) CheckNow();
  return added;
}

}  // namespace

std::string WakeSocketPath(const std::string& root) {
  return root + "/" + kWakeSocketFile;
}

std::string HandleWakeRequest(const std::string& request, const WakeExtraHandler& extra) {
  std::istringstream in(request);
  std::string word, a, b;
  in >> word >> a >> b;
  if (word == "hello") return "ok\n";
  if (word == "sync") {
    SetNeedSync();
    return "ok\n";
  }
  if (word == "check") {
    CheckNow();
    return "ok\n";
  }
  if (word == "cancel" && !a.empty() && !b.empty()) {
    int marked = RequestJobCancel(a, b);
    Log(30, "wake socket: cancel [%s] [%s]: %s\n", a.c_str(), b.c_str(), marked ? "live" : "not live");
    SetNeedSync();
    return marked ? "ok cancelled\n" : "ok not-live\n";
  }
  if (word == "accounts") {
    int added = ReloadAccounts(KTRootDir);
    if (added < 0) return "error cannot read the account file\n";
    SetNeedSync();
    return "ok\n";
  }
  if (word == "maps") {
    ReloadFolderMaps();
    return "ok\n";
  }
  if (word == "proxy") {
    std::string host;
    int32_t port = 0, flag = 0;
    const int proxyRead = ReadProxySettings(KTRootDir, &host, &port, &flag);
    if (proxyRead == 0) SetProxy(host, port, flag);
    ApplyProxyFallbacks(KTRootDir, proxyRead, host, flag);
    return "ok\n";
  }
  if (word == "jobs") {
    std::vector<JobSnapshot> jobs;
    SnapshotJobs(&jobs);
    std::string out;
    for (const JobSnapshot& j : jobs) {
      out += "job " + j.email + " " + j.jobId + (j.outgoing ? " up " : " down ") + std::to_string(j.status) + " " +
             std::to_string(j.fileOffset) + " " + std::to_string(j.fileSize) + " " +
             std::to_string(j.bytesPerSecond) + "\n";
    }
    return out + "ok\n";
  }
  std::string reply;
  if (extra && extra(request, &reply)) return reply + "ok\n";
  return "error unknown request\n";
}

int StartWakeServer(const std::string& root, WakeExtraHandler extra) {
  Server& s = TheServer();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.listenFd >= 0) return 0;
  sockaddr_un addr;
  int dirFd = -1;
  if (!MakeAddress(root, &addr, &dirFd)) {
    Log(40, "wake socket: no address for [%s]\n", root.c_str());
    if (dirFd >= 0) close(dirFd);
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LogSysError("socket");
    close(dirFd);
    return -1;
  }
  // Only the lock holder serves the store, so a file left by an engine that died is stale.
  unlink(addr.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(addr.sun_path, 0600) != 0 ||
      listen(fd, 16) != 0) {
    LogSysError("wake socket");
    close(fd);
    if (dirFd >= 0) close(dirFd);
    return -1;
  }
  if (dirFd >= 0) close(dirFd);
  if (pipe2(s.stopPipe, O_CLOEXEC) != 0) {
    LogSysError("pipe");
    close(fd);
    return -1;
  }
  s.listenFd = fd;
  s.root = root;
  s.extra = extra;
  s.thread = std::thread(ServeLoop, fd, s.stopPipe[0], std::move(extra));
  Log(30, "wake socket: serving [%s]\n", WakeSocketPath(root).c_str());
  return 0;
}

void StopWakeServer() {
  Server& s = TheServer();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.listenFd < 0) return;
  close(s.stopPipe[1]);
  if (s.thread.joinable()) s.thread.join();
  close(s.stopPipe[0]);
  s.stopPipe[0] = s.stopPipe[1] = -1;
  close(s.listenFd);
  s.listenFd = -1;
  unlink(WakeSocketPath(s.root).c_str());
}

int SendWake(const std::string& root, const std::string& request, std::string* reply, int timeoutMs) {
  reply->clear();
  sockaddr_un addr;
  int dirFd = -1;
  if (!MakeAddress(root, &addr, &dirFd)) {
    if (dirFd >= 0) close(dirFd);
    return 0;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (dirFd >= 0) close(dirFd);
    return -1;
  }
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (dirFd >= 0) close(dirFd);
  if (rc != 0) {
    // No socket, or a file whose engine is gone: nobody serves the store.
    int err = errno;
    close(fd);
    return err == ENOENT || err == ECONNREFUSED || err == ENOTDIR ? 0 : -1;
  }
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!SendAll(fd, request + "\n")) {
    close(fd);
    Log(40, "wake socket: cannot send [%s]\n", request.c_str());
    return -1;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      Log(40, "wake socket: no reply to [%s]\n", request.c_str());
      return -1;
    }
    if (n == 0) break;
    reply->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 1;
}
