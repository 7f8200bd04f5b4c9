// The socket layer: blocking IPv4 stream sockets whose every send and receive first waits for
// readiness, bounded by one process-wide time-out.
//
// Sockets are plain descriptors; -1 (KT_INVALID_SOCKET) means no connection. Each function works
// on the one socket it is given and keeps no state of its own, so any number of threads may use
// the layer at once on different sockets. The caller owns every socket it gets (close it with
// SockClose), except where a function says it has closed it.
//
// 32-bit numbers on both wires are big-endian.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Whole seconds every wait of the socket layer and of the control channel allows; default 30.
// Written only by the network check (15 for its duration) and by tests.
extern std::atomic<int32_t> gSocketTimeout;

// Prepares the process for sockets: writes to a socket whose peer has gone never raise SIGPIPE.
// Returns 0. Called once by the engine thread at start.
int SockStartup();
// Releases what SockStartup took (nothing on this platform).
void SockCleanup();

// Waits at most gSocketTimeout seconds until sock is writable (forWrite) or readable. Returns 0
// when ready, -1 on time-out or error.
int SockWait(int sock, bool forWrite);

// One send, with a wait for writability only when the socket has no room at once: what the
// platform's send returned (possibly fewer than len bytes), or -1 when it or the wait failed or
// the wait timed out.
int SockSend(int sock, const void* buf, int len);
// One receive after a wait for readability: what the platform's receive returned (0 when the
// peer closed), or -1 when the wait timed out or failed.
int SockRecv(int sock, void* buf, int len);
// Repeats SockSend until len bytes are sent. Returns len, or -1 as soon as one send fails.
int SockWriteAll(int sock, const void* buf, int len);
// Repeats SockRecv until len bytes have arrived. Returns len; the count so far (less than len,
// possibly 0) when the peer closes; -1 as soon as one receive fails or times out.
int SockReadAll(int sock, void* buf, int len);
// Reads a big-endian 32-bit number with SockReadAll. Returns 4 and stores it in value; otherwise
// returns the count (or -1) and leaves value unchanged.
int DRSockReadLong(int sock, uint32_t& value);

// Resolves host (IPv4), connects to its first address at port and returns the connected socket
// (TCP_NODELAY set), or -1 after logging the failure.
int ConnectByName(const std::string& host, int port);

// Closes sock when it is not -1.
void SockClose(int sock);
