/*
 * Holds clients' requests until there is news for them, a gap or a deadline. Wait either answers
 * from what the hub remembers or stores a Waiter, which is then listed in three places: waiters_
 * by id, byKey_ by e-mail key and deadlines_ by time. Wake, Gap and TimerLoop remove waiters
 * through Take, which keeps the three in step, and call the answers after releasing mu_. Since a
 * waiter leaves the indexes under the lock, only one of them can get it. mark_ numbers wake-ups
 * and gaps, and recent_ keeps the latest for each key, so that a client that comes back is told
 * what it missed.
 */
#include "server/control/wait_hub.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <random>
#include <unordered_set>
#include <utility>

#include "log/log.h"

WaitHub::WaitHub(int holdSeconds, Clock clock)
    : hold_(holdSeconds > 0 ? holdSeconds : 1),
      clock_(clock ? std::move(clock) : Clock([] { return static_cast<int64_t>(time(nullptr)); })) {
  std::random_device random;
  char text[17];
  // Two 32-bit values of eight hex digits each, plus the NUL, fill the 17 bytes.
  std::snprintf(text, sizeof text, "%08x%08x", random(), random());
  node_ = text;
  // Started last, as the thread uses the other members at once.
  timer_ = std::thread([this] { TimerLoop(); });
}

WaitHub::~WaitHub() {
  Stop();
}

void WaitHub::Wait(std::vector<WaitAccount> accounts, Answer answer) {
  std::vector<int64_t> atOnce;
  const int64_t t = clock_();
  uint64_t mark = 0;
  {
    // One lock covers both the check and the registration: a Wake in between would find no waiter,
    // and the client would sleep through it.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    Prune(t);
    // Accounts whose news this node cannot rule out are answered at once.
    const int64_t knownFrom = covered_ ? std::max(coveredSince_, t - kWaitRecentSeconds) : INT64_MAX;
    // With t 10000 and the last gap at 2000, knownFrom is 9100: without a mark, since 9105 is
    // answered at once, while 9106 is held unless its key was woken at 9101 or later.
    for (const WaitAccount& a : accounts) {
      auto it = recent_.find(a.emailKey);
      bool maybe;
      if (a.mark != 0) {
        // This hub's own count: exact, whatever the clocks say.
        maybe = !covered_ || a.mark < coveredMark_ || a.mark < prunedMark_ ||
                (it != recent_.end() && it->second.mark > a.mark);
      } else {
        // Another node's time: a few seconds of doubt either way.
        maybe = a.since - kWaitSkewSeconds <= knownFrom ||
                (it != recent_.end() && it->second.time >= a.since - kWaitSkewSeconds);
      }
      if (maybe) atOnce.push_back(a.uid);
    }
    mark = mark_;
    if (atOnce.empty()) {
      const uint64_t id = nextId_++;
      spread_ = spread_ * 6364136223846793005ull + 1442695040888963407ull;
      // A hold of 50 seconds gives 50000 ms less 0 to 10000, so a deadline 40 to 50 seconds away.
      const auto holdMs = static_cast<int64_t>(hold_) * 1000;
      const auto ms = holdMs - static_cast<int64_t>((spread_ >> 33) % static_cast<uint64_t>(holdMs / 5 + 1));
      Waiter w;
      w.deadline = deadlines_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), id);
      // Must come before accounts is moved into w. A key named twice gets two entries.
      for (const WaitAccount& a : accounts) byKey_.emplace(a.emailKey, id);
      w.accounts = std::move(accounts);
      w.answer = std::move(answer);
      const bool first = w.deadline == deadlines_.begin();
      waiters_.emplace(id, std::move(w));
      // The timer sleeps until the earliest deadline it knew, so only a new earliest one has to
      // wake it.
      if (first) changed_.notify_one();
      return;
    }
  }
  answer(atOnce, t, mark);
}

// The id must be in waiters_: the result of find is used unchecked.
WaitHub::Waiter WaitHub::Take(uint64_t id) {
  auto it = waiters_.find(id);
  Waiter w = std::move(it->second);
  waiters_.erase(it);
  deadlines_.erase(w.deadline);
  for (const WaitAccount& a : w.accounts) {
    auto range = byKey_.equal_range(a.emailKey);
    for (auto k = range.first; k != range.second; ++k) {
      if (k->second == id) {
        // One entry goes for each account, so a key named twice loses both; the erased iterator
        // must not be advanced, hence the break.
        byKey_.erase(k);
        break;
      }
    }
  }
  return w;
}

void WaitHub::Wake(const std::vector<std::string>& emailKeys) {
  std::vector<std::pair<Waiter, std::vector<int64_t>>> answered;
  const int64_t t = clock_();
  uint64_t mark = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    // Counted and remembered even when nobody waits, for clients between two requests.
    mark = ++mark_;
    std::unordered_set<std::string> keys(emailKeys.begin(), emailKeys.end());
    // A set, as a waiter with several woken keys must be taken only once.
    std::unordered_set<uint64_t> ids;
    for (const std::string& key : keys) {
      recent_[key] = Woken{t, mark};
      auto range = byKey_.equal_range(key);
      for (auto k = range.first; k != range.second; ++k) ids.insert(k->second);
    }
    for (uint64_t id : ids) {
      Waiter w = Take(id);
      std::vector<int64_t> woken;
      for (const WaitAccount& a : w.accounts) {
        if (keys.count(a.emailKey) != 0) woken.push_back(a.uid);
      }
      answered.emplace_back(std::move(w), std::move(woken));
    }
  }
  // Outside the lock, so an answer may call Wait again without deadlock.
  for (auto& [w, woken] : answered) w.answer(woken, t, mark);
}

void WaitHub::Gap() {
  std::vector<Waiter> answered;
  const int64_t t = clock_();
  uint64_t mark = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    covered_ = true;
    coveredSince_ = t;
    // A mark given before the gap is now smaller and gets an answer at once; the mark sent with
    // this answer equals coveredMark_, so the next Wait can be held.
    coveredMark_ = ++mark_;
    mark = coveredMark_;
    while (!waiters_.empty()) answered.push_back(Take(waiters_.begin()->first));
  }
  if (!answered.empty()) Log(30, "wait: %zu waiting clients told to check\n", answered.size());
  for (Waiter& w : answered) {
    std::vector<int64_t> all;
    for (const WaitAccount& a : w.accounts) all.push_back(a.uid);
    w.answer(all, t, mark);
  }
}

void WaitHub::Stop() {
  std::unordered_map<uint64_t, Waiter> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    dropped.swap(waiters_);
    byKey_.clear();
    deadlines_.clear();
    changed_.notify_all();
  }
  // The lock is free by now, as TimerLoop needs it to see stopped_. An answer run by the timer
  // thread may call Stop, and a thread cannot join itself.
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
  // The answers (and what they hold) go here, outside the lock.
  dropped.clear();
}

size_t WaitHub::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
}

void WaitHub::Prune(int64_t now) {
  // Scans at most once a minute, as Wait calls this on every request.
  if (now - lastPrune_ < 60) return;
  lastPrune_ = now;
  for (auto it = recent_.begin(); it != recent_.end();) {
    if (it->second.time < now - kWaitRecentSeconds) {
      // Forgetting a wake-up must not hide it: a client whose mark is older than prunedMark_ is
      // answered at once instead.
      prunedMark_ = std::max(prunedMark_, it->second.mark);
      it = recent_.erase(it);
    } else {
      ++it;
    }
  }
}

void WaitHub::TimerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_) {
    if (deadlines_.empty()) {
      // Releases mu_ while asleep; the time limit lets an idle hub still forget old wake-ups.
      changed_.wait_for(lock, std::chrono::seconds(60));
      Prune(clock_());
      continue;
    }
    const auto first = deadlines_.begin()->first;
    if (std::chrono::steady_clock::now() < first) {
      changed_.wait_until(lock, first);
      // Back to the top after any wake-up: the hub may have stopped or an earlier deadline may
      // have come in.
      continue;
    }
    std::vector<Waiter> due;
    const auto now = std::chrono::steady_clock::now();
    // Batches of at most 1024 bound the time the lock is held; the outer loop takes the rest.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now && due.size() < 1024) {
      due.push_back(Take(deadlines_.begin()->second));
    }
    const int64_t t = clock_();
    // Read before unlocking: a Wake that follows gets a higher mark, so the client's next Wait
    // notices it.
    const uint64_t mark = mark_;
    lock.unlock();
    for (Waiter& w : due) w.answer({}, t, mark);
    // Destroys the answers, and whatever they captured, before the lock is taken again.
    due.clear();
    lock.lock();
  }
}
