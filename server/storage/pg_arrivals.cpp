/*
 * Keeps one background thread that holds its own libpq connection, listens for arrival
 * notifications and passes their decoded keys to the watch. Each successful LISTEN is followed by
 * onGap before notifications are read, which makes up for arrivals that no connection heard. A
 * connection error leads back to the outer loop, which connects afresh. While the thread runs, the
 * owner's side only sets the atomic stop flag, which the loop tests between short sleeps and
 * polls.
 */
#include "server/storage/pg_arrivals.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "log/log.h"

namespace {

using PgConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;

PgConnPtr Connect(const std::string& conninfo) {
  // The configured text first (a URL or key=value pairs, expanded), then the keep-alives.
  const char* keys[] = {"dbname", "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                        "connect_timeout", nullptr};
  // An idle connection is probed after 30 seconds, then every 10; three unanswered probes end it,
  // about 30 + 3 * 10 = 60 seconds in all.
  const char* values[] = {conninfo.c_str(), "1", "30", "10", "3", "10", nullptr};
  return PgConnPtr(PQconnectdbParams(keys, values, 1), &PQfinish);
}

// What the server said, without the connection string.
std::string ErrorOf(PGconn* c) {
  std::string e = c ? PQerrorMessage(c) : "no memory";
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e;
}

}  // namespace

PgArrivalListener::~PgArrivalListener() {
  Stop();
}

int PgArrivalListener::Start(const std::string& conninfo, ArrivalWatch watch) {
  // A thread still held must be stopped first: assigning over a joinable std::thread ends the
  // program.
  if (thread_.joinable()) return -1;
  conninfo_ = conninfo;
  watch_ = std::move(watch);
  stop_ = false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    Log(40, "storage: the arrival listener cannot start\n");
    return -1;
  }
  return 0;
}

void PgArrivalListener::Stop() {
  stop_ = true;
  // Joins, so Stop must not be called from a watch callback, which runs on the thread being
  // joined.
  if (thread_.joinable()) thread_.join();
}

void PgArrivalListener::Run() {
  int failures = 0;
  bool everListened = false;
  while (!stop_) {
    PgConnPtr conn = Connect(conninfo_);
    bool listening = false;
    if (PQstatus(conn.get()) == CONNECTION_OK) {
      std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), "LISTEN cargolane_arrival"), &PQclear);
      listening = PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    }
    if (!listening) {
      // The count sets the wait below: the first failure waits 1 second, the fifth 16, and from
      // the sixth on 32 is cut to 30.
      ++failures;
      Log(failures == 1 || failures % 10 == 0 ? 40 : 20,
          "storage: the arrival listener cannot listen (try %d): %s\n", failures, ErrorOf(conn.get()).c_str());
      conn.reset();
      // 1, 2, 4, ... 30 seconds, in slices so that Stop is quick.
      const int waitSeconds = std::min(30, 1 << std::min(failures - 1, 5));
      for (int i = 0; i < waitSeconds * 10 && !stop_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    if (everListened || failures > 0) {
      Log(40, "storage: the arrival listener listens again; every waiting client is told to check\n");
    }
    failures = 0;
    everListened = true;
    if (watch_.onGap) watch_.onGap();
    const int fd = PQsocket(conn.get());
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // The 200 ms limit lets the loop see stop_ even when the server sends nothing.
      const int n = poll(&p, 1, 200);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) continue;
      if (PQconsumeInput(conn.get()) != 1) break;
      while (PGnotify* note = PQnotifies(conn.get())) {
        std::vector<std::string> keys = DecodeArrivalPayload(note->extra ? note->extra : "");
        PQfreemem(note);
        if (!keys.empty() && watch_.onArrival) watch_.onArrival(keys);
      }
      if (PQstatus(conn.get()) != CONNECTION_OK) break;
    }
    if (stop_) break;
    Log(40, "storage: the arrival listener lost its connection: %s\n", ErrorOf(conn.get()).c_str());
    // A database that drops every connection at once is not asked again in a tight loop.
    for (int i = 0; i < 5 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
