// The listening side of the arrival wake-ups on PostgreSQL (server/storage/arrivals.h): one
// connection of its own per node, outside the pool, that LISTENs on kArrivalChannel and hands each
// notification's e-mail keys to the watch.
//
// The connection asks for TCP keep-alives (a database host that vanished is noticed within about
// a minute). When it is lost, the listener logs it once, opens it again with a back-off from 1 to
// 30 seconds (each failed try logged at level 20, the first and every tenth at level 40) and, once
// it listens again, calls onGap: notifications sent meanwhile were not heard.
//
// Threads: Start runs one thread of its own; the watch's callbacks run on it. Stop (and the
// destructor) ends it within about a second.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "server/storage/arrivals.h"

class PgArrivalListener {
 public:
  PgArrivalListener() = default;
  ~PgArrivalListener();
  PgArrivalListener(const PgArrivalListener&) = delete;
  PgArrivalListener& operator=(const PgArrivalListener&) = delete;

  // conninfo as PgPool takes it (never logged). Returns 0, or -1 when the thread cannot start.
  int Start(const std::string& conninfo, ArrivalWatch watch);
  void Stop();

 private:
  void Run();

  std::string conninfo_;
  ArrivalWatch watch_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
