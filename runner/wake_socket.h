// The engine's wake socket: a local (unix) stream socket "engine.sock" beside the mail store's
// lock file, served by the process that holds the lock (cargolane-cli run, the desktop client),
// so that commands run in other processes reach the running engine at once.
//
// Protocol: the client connects, writes one request line and reads the reply until the server
// closes. Requests (words separated by one blank; e-mail addresses and job ids never hold one):
//   "sync"                  the store changed (a message queued, a directory removed):
//                           resynchronise at the next tick (gNeedSync)
//   "check"                 ask the service for new messages now (CheckNow)
//   "cancel EMAIL JOBID"    cancel the live job JOBID of account EMAIL (RequestJobCancel); then
//                           "sync"
//   "accounts"              re-read the account file: accounts not yet in a slot are added
//                           (AddUser, checked at once), changed passwords copied
//   "maps"                  re-read the folder maps (ReloadFolderMaps)
//   "proxy"                 re-read the proxy settings (SetProxy)
//   "jobs"                  the live jobs, one line each:
//                           "job EMAIL JOBID up|down STATUS OFFSET SIZE RATE" (STATUS the number,
//                           OFFSET -1 before the first confirmed byte, RATE bytes per second or -1)
//   "hello"                 nothing; tells that an engine serves the store
// Reply: the request's lines (for "jobs"), then "ok" (or "ok cancelled" / "ok not-live" for
// cancel), or "error TEXT" for a request it does not know; each line ends in "\n".
//
// Safety: the socket file is made mode 0600 and the server answers only peers of its own user
// (SO_PEERCRED); a request longer than kWakeMaxLine is refused. The file is removed and made anew
// by the lock holder only (a left-over file of a killed engine is never served by anyone else).
// Mail roots too long for a socket address are reached through /proc/self/fd.
//
// Peers: any number are served at once by one thread that waits on all of them; each has
// kWakeRequestMs from its connect to send its line and take its reply, then it is closed (a peer
// that trickles its line gets "error no request line"). At most kWakeMaxPeers are held: a
// newcomer beyond that closes the oldest, so idle connections never keep a request out. Refused
// peers of other users are logged once a minute at most, with the count since the last line.
//
// Threads: StartWakeServer starts one thread of its own; the requests run on it one after the
// other and call only the engine's any-thread operations, which take their locks briefly.
// SendWake may be called from any thread of any process.
#pragma once

#include <functional>
#include <string>

inline constexpr char kWakeSocketFile[] = "engine.sock";
constexpr size_t kWakeMaxLine = 1024;
constexpr size_t kWakeMaxPeers = 128;
constexpr int kWakeRequestMs = 2000;

// root/engine.sock.
std::string WakeSocketPath(const std::string& root);

// A handler for requests the built-in set does not know (the desktop's "show", for instance):
// fills reply (without "ok") and returns true when it knows the request.
using WakeExtraHandler = std::function<bool(const std::string& request, std::string* reply)>;

// Serves root's wake socket until the process ends (or StopWakeServer). The caller holds root's
// StoreLock. Returns 0, or -1 (logged) when the socket cannot be made; the engine runs without it.
int StartWakeServer(const std::string& root, WakeExtraHandler extra = nullptr);
// Closes the socket and removes its file; waits for the server thread. For tests and for an
// orderly end.
void StopWakeServer();

// Handles one request line as the server does and returns the whole reply. For tests.
std::string HandleWakeRequest(const std::string& request, const WakeExtraHandler& extra);

// Sends request to the engine serving root and reads its reply (at most timeoutMs). Returns 1
// with *reply filled when an engine answered, 0 when none serves root (no socket, or nobody
// listening), -1 on a failed exchange (logged): the engine did not take the request or did not
// answer within timeoutMs (the connect is bounded by it too).
int SendWake(const std::string& root, const std::string& request, std::string* reply, int timeoutMs = 2000);
