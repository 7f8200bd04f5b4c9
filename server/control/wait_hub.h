// The clients that wait for news of their accounts (the Wait command, server/control/wait_command.h)
// and the wake-ups that answer them, on one node.
//
// A waiter names its accounts, each with its e-mail key and the time (Since, this service's clock)
// up to which its client has heard everything, and the mark of the answer that time came with.
// Marks count this hub's wake-ups: an answer's mark is the count when it was given. An account
// is answered at once, as one that may have news, when this node cannot rule news out since then:
// for a mark of this hub, a wake-up of its key, a gap, or a wake-up no longer remembered came after
// the mark; without one (the client was last answered by another node, or by an earlier run of
// this one), Since minus kWaitSkewSeconds (the nodes' clocks differ a little) is not after the
// time from which the node heard of every change (the start of watching, the last gap of the
// storage's wake-ups) or lies further back than kWaitRecentSeconds, or its key was woken at or
// after Since minus kWaitSkewSeconds. Otherwise it is held until Wake names one of its keys
// (answered with those accounts), Gap (answered with all of them) or its deadline, between 0.8 and
// 1 times the hold time from its start, so that waiters started together spread out (answered
// with none). Each waiter is answered exactly once, unless Stop drops it first.
//
// Answers are called without any lock of the hub held, from the thread that called Wait, Wake or
// Gap, or from the hub's own timer thread. All methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

inline constexpr int64_t kWaitRecentSeconds = 900;  // how long a wake-up is remembered
inline constexpr int64_t kWaitSkewSeconds = 5;      // clock difference allowed between nodes

struct WaitAccount {
  int64_t uid = 0;
  std::string emailKey;
  int64_t since = 0;  // 0: the client knows nothing yet
  uint64_t mark = 0;  // the mark of this hub's answer that since came with; 0: none, or another node's
};

class WaitHub {
 public:
  // woken: the uids of the accounts with possible news, in the order the waiter named them (none:
  // the hold time passed); now and mark: this node's time and mark of the answer, the client's
  // next Since and mark.
  using Answer = std::function<void(const std::vector<int64_t>& woken, int64_t now, uint64_t mark)>;
  using Clock = std::function<int64_t()>;

  // holdSeconds: the longest a waiter is held. clock: seconds since the epoch (tests pass theirs).
  // Starts the timer thread. Until Gap is called first, every waiter is answered at once.
  explicit WaitHub(int holdSeconds, Clock clock = nullptr);
  ~WaitHub();
  WaitHub(const WaitHub&) = delete;
  WaitHub& operator=(const WaitHub&) = delete;

  void Wait(std::vector<WaitAccount> accounts, Answer answer);
  // The e-mail keys of receivers whose jobs changed (remembered kWaitRecentSeconds).
  void Wake(const std::vector<std::string>& emailKeys);
  // Wake-ups may have been missed until now: every waiter is answered with all its accounts and
  // the node knows of every change from now on.
  void Gap();
  // Drops every waiter unanswered and ends the timer thread; later waiters are dropped at once.
  void Stop();

  size_t Waiting() const;
  int holdSeconds() const { return hold_; }
  // This hub's name in its marks (random, made at construction), so that a mark of another node
  // or of an earlier run is never taken for one of this hub.
  const std::string& node() const { return node_; }

 private:
  using Deadlines = std::multimap<std::chrono::steady_clock::time_point, uint64_t>;
  struct Waiter {
    std::vector<WaitAccount> accounts;
    Answer answer;
    Deadlines::iterator deadline;
  };
  // Takes waiter id out of every index; returns it. mu_ held.
  Waiter Take(uint64_t id);
  void TimerLoop();
  void Prune(int64_t now);  // mu_ held

  const int hold_;
  Clock clock_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::string node_;
  bool covered_ = false;      // Gap was called once
  int64_t coveredSince_ = 0;  // the last Gap's time
  uint64_t coveredMark_ = 0;  // and its mark
  uint64_t mark_ = 0;         // wake-ups and gaps so far
  uint64_t prunedMark_ = 0;   // the newest mark of a wake-up no longer remembered
  int64_t lastPrune_ = 0;
  uint64_t nextId_ = 1;
  uint64_t spread_ = 0x9E3779B97F4A7C15ull;  // the deadlines' spread, a cheap sequence
  std::unordered_map<uint64_t, Waiter> waiters_;
  std::unordered_multimap<std::string, uint64_t> byKey_;
  Deadlines deadlines_;
  struct Woken {
    int64_t time = 0;
    uint64_t mark = 0;
  };
  std::unordered_map<std::string, Woken> recent_;  // e-mail key -> its last wake-up
  std::thread timer_;
};
