// The Wait exchange (an addition): one control connection held by the service until news for
// any of the engine's accounts, or until its hold time passes.
//
// The offer: a service that serves Wait says so with a "Wait: N" line (N, the hold time in
// seconds, 60 to 300) after the described lines of its KeepAlive replies; clients that do not
// know it skip it. ReadKeepAliveReply keeps the last reply's offer in gServiceWaitSeconds.
//
// Request: "1.8 Wait\n", then per account "UID: ...\n" "Password: ...\n" "Since: T\n" "Mark: M\n"
// (T and M: the Now and Mark of the last Wait reply, 0 and nothing before the first).
// Reply: the code (1000), then "Now: T\n", "Mark: M\n" (which node answered, and how far it had
// got) and one "Wake: UID\n" per account that may have news
// (none: nothing came within the hold time), or "Refused: UID\n" per account whose UID and
// password do not check. A service that does not serve Wait answers -1010.
//
// Threads: any thread may run an exchange; the engine runs one at a time on its wait thread
// (runner/arrival_wait.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control/hq_message.h"

// What the service's last KeepAlive reply offered: -1 no reply read yet, 0 no Wait line (or the
// service answered a Wait with -1010), N the hold time of its Wait in seconds.
extern std::atomic<int32_t> gServiceWaitSeconds;

// The hold times a client accepts; a larger one is taken as kWaitHoldMax.
constexpr int kWaitHoldMax = 300;
constexpr int kWaitReplyMargin = 30;  // seconds a reply may come after the hold time

// When line is "Wait: N" (key without regard to letter case), stores N (0 when it is not a
// number, kWaitHoldMax at most) and returns true; otherwise false, hold untouched.
bool ReadWaitOfferLine(std::string_view line, int32_t& hold);

struct WaitCredential {
  std::string uid;
  std::string password;
  int64_t since = 0;
  std::string mark;  // the marks kept (MergeWaitMark); "" before the first answer
};

struct WaitAnswer {
  int64_t now = 0;                   // the service's time: the next Since
  std::string mark;                  // the answer's mark (at most 64 bytes kept): the next Mark
  std::vector<std::string> woken;    // UIDs with possible news
  std::vector<std::string> refused;  // UIDs whose password was refused
};

HQRequest MakeWaitRequest(const std::vector<WaitCredential>& accounts);

// The marks to send next: mark (one answer's "<node>.<count>") in front of marks (blank-separated),
// without an older mark of the same node, at most kWaitMarksKept in all. An empty mark, or one
// with a blank, leaves marks as they are.
constexpr int kWaitMarksKept = 4;
std::string MergeWaitMark(const std::string& marks, const std::string& mark);

// Reads a 1000 reply after its code line. Returns 0, or -10 when the reply has no Now line with a
// positive number (a reply that is not the service's Wait answer).
int ReadWaitReply(HQReply& reply, WaitAnswer& out);

// Connects to gCtrlHost at gCtrlPort, sends req and waits at most maxSeconds for the reply,
// checking stop() about every 200 ms (true: give up, closing the connection; returns -1). The
// reply is then read like any other (HQReadReply, HQTakeRetCode). Returns 0 with reply.retCode
// set, -1 when stopped, or the local codes of HQExchange (-530, -580, -150, -10, -160; -10 also
// when no reply came in time).
int WaitExchange(const HQRequest& req, int maxSeconds, const std::function<bool()>& stop, HQReply& reply);
