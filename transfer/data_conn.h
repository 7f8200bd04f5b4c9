// The data connection of a job: one plain TCP connection to the job's data router (the job's
// dataRouterIp and dataRouterPort), or to the HTTP proxy when the network needs it, carrying
// request/reply steps made of packets (codec/packet.h).
//
// Framing of one request:
// - direct (gNeedTunneling 0): [login part] packet. The login part (the job's brief info text,
//   compressed) goes before the first request of a connection only.
// - wrapped (gNeedTunneling 10): "POST http://host[:port]/dr.cgi HTTP/1.0" with Content-Length
//   = login part + packet, then [login part] packet; the reply packet comes behind an HTTP reply
//   header. The connection goes to the proxy (GetProxyHost():gProxyPort), or straight to the router when
//   the proxy host starts with "0.0.0.0" (still wrapped).
// Every request leaves in one write (POST header, login part and packet gathered), and the socket
// has TCP_NODELAY, so a write-then-read step never waits for a delayed acknowledgement.
//
// Ownership: the job's dataSocket is made here and closed by CloseDataSock (or by ParseHTTP on a
// broken reply header, noticed here). Closing a data connection always drops the job's cipher
// state, so the next connection keys the cipher afresh at the then current fileOffset.
//
// Threads: a job's connection is used only by that job's worker thread. gNeedTunneling,
// The proxy host is read through GetProxyHost(); gProxyPort is a single word read whole.
#pragma once

#include <cstdint>
#include <string>

#include "model/job.h"

// Returns 0 when the job has a data connection (already, or newly made), -1 otherwise (logged
// "connect to [%s:%d] failed\n").
int ConnectDataSock(Job* job);

// A number that changes with every connection ConnectDataSock makes on this thread: state kept
// for one connection (the requests a window has in flight) is known to belong to it.
uint64_t DataConnSerial();

// Sends one request: len bytes of header and payload at packet, preceded by the login part when
// withLogin is set, wrapped in the POST header when tunnelling. Returns len on success; -1 when the
// POST header or the login part was not built or not completely sent; otherwise what the write of
// the packet returned (-1).
int DRWritePacket(Job* job, const void* packet, int len, int withLogin);

// The read counts of the three reply words (4 each when read; 0 for words not read).
struct DRReadCounts {
  int checksum = 0;
  int offset = 0;
  int size = 0;
};

// Reads one reply header: when tunnelling, first the HTTP reply header (its flags go to the job's
// httpFlags; a broken one has closed the connection: dataSocket becomes -1), then the checksum,
// offset and size words. Returns 0, or -160 when any word did not arrive; counts (when given)
// receives what each word's read returned, for the caller's log line.
int DRReadReplyHeader(Job* job, uint32_t& checksum, int32_t& offset, int32_t& size,
                      DRReadCounts* counts = nullptr);

// Closes the job's data connection, if any (dataSocket becomes -1), and always drops the job's
// cipher state (FreeCipherState).
void CloseDataSock(Job* job);

// The first line of the POST wrapping for the job's router: "POST http://host[:port]/dr.cgi
// HTTP/1.0\r\n..." with Content-Length contentLength (the port part is left out for port 80).
// Returns 0, or -1 when the router host is empty or holds a space or a control character (it
// would change the request line or add header lines); out is then empty.
int FormatDrPostHeader(const Job* job, int contentLength, std::string& out);
