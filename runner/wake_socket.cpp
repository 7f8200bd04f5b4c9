#include "runner/wake_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string_view>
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
  // The comparison is >= because the terminating zero needs a byte too. Through a descriptor
  // numbered 7 the path becomes "/proc/self/fd/7/engine.sock", 27 characters however deep root
  // lies.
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
  // Nothing is ever written here: closing the write end [1] wakes the poll on the read end [0].
  int stopPipe[2] = {-1, -1};
  std::thread thread;
  // Kept so that StopWakeServer can rebuild the path of the file to remove.
  std::string root;
  WakeExtraHandler extra;
};

Server& TheServer() {
  static Server s;
  return s;
}

// A stream socket may take only part of the text, so the loop resumes at done: if 4 of 10 bytes
// went out, the next send starts at byte 4. False on an error or time-out.
bool SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // Without MSG_NOSIGNAL, writing to a peer that has already closed would raise SIGPIPE and
    // could end the whole process.
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// One connection being served: its request line as far as it has come, then its reply as far as
// it has gone out; dropped at its deadline in either phase.
struct Peer {
  int fd = -1;
  Clock::time_point deadline;
  std::string line;   // the request so far, without the "\n"
  std::string reply;  // set once the request is whole (or has failed)
  size_t sent = 0;    // how much of reply has gone out
  bool replying = false;
};

// Other-user peers are refused silently after the first line; one line a minute says how many.
struct RefusalLog {
  Clock::time_point last;
  bool logged = false;
  int unlogged = 0;

  void Refused(int uid) {
    const auto now = Clock::now();
    if (logged && now - last < std::chrono::seconds(60)) {
      ++unlogged;
      return;
    }
    Log(40, "wake socket: refused a peer of another user [%d] (%d more since the last such line)\n", uid, unlogged);
    logged = true;
    last = now;
    unlogged = 0;
  }
  void Flush() {
    if (unlogged > 0) Log(40, "wake socket: %d more connections of other users refused\n", unlogged);
    unlogged = 0;
  }
};

// Reads what peer has sent; once the line is whole (or cannot be), the reply is made. Returns
// false when the connection is finished with.
bool ReadPeer(Peer& peer, const WakeExtraHandler& extra) {
  char buf[512];
  for (;;) {
    const ssize_t n = recv(peer.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) {
      peer.reply = "error no request line\n";
      peer.replying = true;
      return true;
    }
    const std::string_view got(buf, static_cast<size_t>(n));
    const size_t nl = got.find('\n');
    peer.line.append(got.substr(0, nl));
    if (peer.line.size() > kWakeMaxLine) {
      peer.reply = "error no request line\n";
      peer.replying = true;
      return true;
    }
    if (nl != std::string_view::npos) {
      peer.reply = HandleWakeRequest(peer.line, extra);
      peer.replying = true;
      return true;
    }
  }
}

// Sends what the socket takes of peer's reply. Returns false when the connection is finished
// with (all sent, or the peer is gone).
bool WritePeer(Peer& peer) {
  while (peer.sent < peer.reply.size()) {
    const ssize_t n = send(peer.fd, peer.reply.data() + peer.sent, peer.reply.size() - peer.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    peer.sent += static_cast<size_t>(n);
  }
  return false;
}

// Accepts what is waiting (a bounded number a round, so that peers already held are read in
// between). A peer of another user is closed at once; when kWakeMaxPeers are held, the oldest
// goes to make room: idle peers cannot keep a newcomer out.
void AcceptPeers(int listenFd, std::deque<Peer>& peers, RefusalLog& refusals, bool* pauseAccept) {
  for (int round = 0; round < 16; ++round) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: free the oldest peer, or wait a little when there is none.
        if (!peers.empty()) {
          close(peers.front().fd);
          peers.pop_front();
        } else {
          *pauseAccept = true;
        }
      }
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      refusals.Refused(static_cast<int>(cred.uid));
      close(fd);
      continue;
    }
    if (peers.size() >= kWakeMaxPeers) {
      close(peers.front().fd);
      peers.pop_front();
    }
    Peer peer;
    peer.fd = fd;
    peer.deadline = Clock::now() + std::chrono::milliseconds(kWakeRequestMs);
    peers.push_back(std::move(peer));
  }
}

void ServeLoop(int listenFd, int stopFd, WakeExtraHandler extra) {
  std::deque<Peer> peers;
  RefusalLog refusals;
  std::vector<pollfd> fds;
  bool pauseAccept = false;
  for (;;) {
    fds.clear();
    fds.push_back({stopFd, POLLIN, 0});
    fds.push_back({pauseAccept ? -1 : listenFd, POLLIN, 0});
    auto wake = Clock::now() + std::chrono::seconds(60);
    for (const Peer& peer : peers) {
      fds.push_back({peer.fd, static_cast<short>(peer.replying ? POLLOUT : POLLIN), 0});
      wake = std::min(wake, peer.deadline);
    }
    int waitMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count() + 1);
    if (pauseAccept) waitMs = std::min(waitMs, 100);
    const int n = poll(fds.data(), fds.size(), std::max(waitMs, 0));
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) break;
    pauseAccept = false;

    // Peers first, then newcomers; fds[2 + i] belongs to peers[i].
    const auto now = Clock::now();
    std::deque<Peer> kept;
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      const short ready = n > 0 ? fds[2 + i].revents : 0;
      bool keep = true;
      if (ready != 0 && !peer.replying) keep = ReadPeer(peer, extra);
      if (keep && peer.replying && (ready != 0 || peer.sent == 0)) keep = WritePeer(peer);
      if (keep && now >= peer.deadline) {
        // Out of time: a peer still writing its request is told so, as far as the socket takes it.
        if (!peer.replying) {
          peer.reply = "error no request line\n";
          WritePeer(peer);
        }
        keep = false;
      }
      if (keep) {
        kept.push_back(std::move(peer));
      } else {
        close(peer.fd);
      }
    }
    peers.swap(kept);
    if (n > 0 && (fds[1].revents & POLLIN) != 0) AcceptPeers(listenFd, peers, refusals, &pauseAccept);
  }
  for (const Peer& peer : peers) close(peer.fd);
  refusals.Flush();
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
    // Accounts are matched by e-mail, so a second entry with the same e-mail finds the slot the
    // first one just got and adds none.
    for (int u = 0; u < count && !known; ++u) known = gUsers[u].email == a->email;
    if (known) {
      SetUserPassword(a->uid, a->password);
      continue;
    }
    if (AddUser(a->email, a->account, a->password, a->uid) >= 0) ++added;
  }
  FreeAccountList(list);
  // New accounts have had no check yet; when only passwords changed, none is forced.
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
  // Non-blocking: the server takes what is waiting and returns to its other peers.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    LogSysError("socket");
    close(dirFd);
    return -1;
  }
  // Only the lock holder serves the store, so a file left by an engine that died is stale.
  unlink(addr.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(addr.sun_path, 0600) != 0 ||
      listen(fd, 128) != 0) {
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

// Does nothing when no server runs. It must not be called from a request handler: that runs on the
// server thread, which join would then wait for.
void StopWakeServer() {
  Server& s = TheServer();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.listenFd < 0) return;
  // The order matters: wake the thread, join it, and only then close the descriptors it polls. A
  // request in progress is finished first.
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
  // The send time-out also bounds the connect, which waits while the server's queue is full.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (dirFd >= 0) close(dirFd);
  if (rc != 0) {
    // No socket, or a file whose engine is gone: nobody serves the store.
    int err = errno;
    close(fd);
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) return 0;
    Log(40, "wake socket: cannot connect for [%s] (errno %d)\n", request.c_str(), err);
    return -1;
  }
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
