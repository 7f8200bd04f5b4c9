/*
 * Holds a long request open to the service on a thread of its own and passes the news to the
 * engine thread. WaitLoop gathers the credentials, blocks in one exchange and turns the answer
 * into marks per slot. The engine thread takes the wake marks, and its good checks lift refusals,
 * which raises the generation counter and so ends the open exchange. A flag with a condition
 * variable cuts the engine loop's sleep short; marks are set before that wake-up, so the pass it
 * starts finds them.
 */
#include "runner/arrival_wait.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "control/wait_exchange.h"
#include "engine/engine_ops.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"

namespace {

// Both arrays are indexed by slot like gUsers. The wait thread sets the marks, and the engine
// thread clears them.
std::array<std::atomic<int>, kMaxUsers> gWakeMarks{};
std::array<std::atomic<int>, kMaxUsers> gRefusedSlots{};
// Raised whenever the set of accounts a Wait should name may have changed.
std::atomic<uint32_t> gWaitGeneration{0};

constexpr size_t kQuickAnswers = 3;
constexpr auto kQuickWindow = std::chrono::seconds(30);

std::mutex gLoopMu;
std::condition_variable gLoopCv;
// Guarded by gLoopMu; remembers a wake that came while nobody was sleeping.
bool gLoopWoken = false;

// Sleeps seconds, in slices, until gShutdown.
void SleepUnlessShutdown(int seconds) {
  // Five slices of 200 ms make a second, so a shutdown is noticed within about one slice.
  for (int i = 0; i < seconds * 5 && gShutdown.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Ties a uid back to its slot, because the answer names accounts by uid.
struct Asked {
  int slot;
  std::string uid;
};

void WaitLoop() {
  struct Heard {
    int64_t now = 0;
    std::string marks;  // MergeWaitMark's list
  };
  // Keyed by uid and kept from round to round; an account without an entry is asked about with no
  // history.
  std::map<std::string, Heard> since;  // uid -> Now and Mark of its last answer
  int failures = 0;
  std::deque<std::chrono::steady_clock::time_point> quick;  // answers that came at once, lately
  bool told = false;  // "not waiting" logged for the current reason
  while (gShutdown.load() == 0) {
    const int32_t offer = gServiceWaitSeconds.load();
    if (offer == 0 || gNeedTunneling.load() != 0) {
      if (!told) {
        Log(30, offer == 0 ? "wait: the service offers no waiting; new messages come with the checks\n"
                           : "wait: not waiting through the proxy; new messages come with the checks\n");
        told = true;
      }
      SleepUnlessShutdown(1);
      continue;
    }
    told = false;
    // Read before the slots are gathered, so a refusal lifted during the gathering still ends the
    // exchange below.
    const uint32_t generation = gWaitGeneration.load();
    const int count = gUserCount.load();
    std::vector<WaitCredential> creds;
    std::vector<Asked> asked;
    for (int i = 0; i < count; ++i) {
      if (gRefusedSlots[i].load() != 0) continue;
      WaitCredential c;
      if (GetUserCredentials(gUsers[i].userAcct, &c.uid, &c.password) != 1 || c.uid.empty()) continue;
      auto it = since.find(c.uid);
      if (it != since.end()) {
        c.since = it->second.now;
        c.mark = it->second.marks;
      }
      // The uid is copied here before c is moved from on the next line.
      asked.push_back(Asked{i, c.uid});
      creds.push_back(std::move(c));
    }
    if (creds.empty()) {
      SleepUnlessShutdown(1);
      continue;
    }
    // A negative offer means waiting without a stated length, so the maximum is used.
    const int hold = offer > 0 ? offer : kWaitHoldMax;
    const auto started = std::chrono::steady_clock::now();
    HQReply reply;
    const int rc = WaitExchange(
        MakeWaitRequest(creds), hold + kWaitReplyMargin,
        [&] { return gShutdown.load() != 0 || gWaitGeneration.load() != generation || gUserCount.load() != count; },
        reply);
    if (rc == -1) continue;  // the accounts changed (or the engine ends): asked again at once
    std::string fault;
    WaitAnswer answer;
    if (rc != 0) {
      fault = rc == KT_ERROR_SOCKET ? "the service cannot be reached"
              : rc == KT_ERROR_UNKNOWN_ERROR ? "the connection ended without a whole answer"
                                             : "the wait could not be sent (" + std::to_string(rc) + ")";
    } else if (reply.retCode == KT_SVR_RET_NEED_SW_UPGRADE) {
      Log(30, "wait: the service does not serve waiting; new messages come with the checks\n");
      // Sends the following rounds into the idle branch at the top until a new offer is stored.
      gServiceWaitSeconds.store(0);
      continue;
    } else if (reply.retCode != KT_SVR_RET_OK) {
      fault = "the service answered " + std::to_string(reply.retCode);
    } else if (ReadWaitReply(reply, answer) != 0) {
      fault = "the service's answer is not a wait answer";
    }
    if (fault.empty()) {
      for (const Asked& a : asked) {
        // Advances all accounts asked, woken or not; the entry is created on the first answer.
        Heard& h = since[a.uid];
        h.now = answer.now;
        h.marks = MergeWaitMark(h.marks, answer.mark);
      }
      int woken = 0;
      for (const Asked& a : asked) {
        for (const std::string& u : answer.woken) {
          if (u == a.uid) {
            // A mark, not a count: several wakes before the engine's next pass lead to one check.
            gWakeMarks[a.slot].store(1);
            ++woken;
          }
        }
        for (const std::string& u : answer.refused) {
          if (u == a.uid) {
            gRefusedSlots[a.slot].store(1);
            // Forgets the history, so once the refusal is lifted the account starts afresh.
            since.erase(a.uid);
            Log(40, "wait: the service refused %s; it waits again after its next good check\n",
                gUsers[a.slot].email.c_str());
          }
        }
      }
      if (woken > 0) {
        Log(20, "wait: news for %d account(s)\n", woken);
        WakeEngineLoop();
      }
      // An answer at once is normal now and then (news came while the account was checked, a
      // refusal); more than kQuickAnswers within kQuickWindow are not: the next Wait waits until
      // the oldest of them is that old.
      failures = 0;
      const auto now = std::chrono::steady_clock::now();
      // An answer that took two seconds or more does not count as quick.
      if (now - started >= std::chrono::seconds(2)) continue;
      quick.push_back(now);
      while (!quick.empty() && now - quick.front() >= kQuickWindow) quick.pop_front();
      if (quick.size() <= kQuickAnswers) continue;
      // The cast drops the fraction and the added second makes up for it: with the oldest 11.5
      // seconds old, 18.5 becomes 18, then 19.
      const int delay = static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(kQuickWindow - (now - quick.front())).count() + 1);
      Log(40, "wait: the service answers every wait at once; waiting again in %d seconds\n", delay);
      SleepUnlessShutdown(delay);
      continue;
    }
    ++failures;
    const int delay = NextWaitBackoff(failures, EngineRandom());
    Log(40, "wait: %s; waiting again in %d seconds\n", fault.c_str(), delay);
    SleepUnlessShutdown(delay);
  }
}

}  // namespace

int NextWaitBackoff(int failures, uint32_t jitter) {
  // Held between 0 and 8 so that a long run of failures cannot overflow the shift below.
  const int shift = failures < 1 ? 0 : (failures > 9 ? 8 : failures - 1);
  int base = 2 << shift;
  if (base > 300) base = 300;
  const int spread = base / 4;
  // The fourth failure has base 16 and spread 4, giving 12 to 16 seconds; the first has spread 0
  // and gives exactly 2. At the cap the range is 225 to 300.
  return base - spread + (spread > 0 ? static_cast<int>(jitter % static_cast<uint32_t>(spread + 1)) : 0);
}

int StartArrivalWaitThread() {
  try {
    // Nobody joins this thread; its loop ends by itself once gShutdown is set.
    std::thread(WaitLoop).detach();
  } catch (const std::system_error&) {
    Log(40, "can't create the wait thread\n");
    return -1;
  }
  return 0;
}

void NoteCheckResult(int slot, int rc) {
  if (slot < 0 || slot >= kMaxUsers || rc != KT_SVR_RET_OK) return;
  // The counter moves only if a refusal was really lifted, so ordinary good checks leave the open
  // exchange alone.
  if (gRefusedSlots[slot].exchange(0) != 0) gWaitGeneration.fetch_add(1);
}

bool TakeArrivalWake(int slot) {
  if (slot < 0 || slot >= kMaxUsers) return false;
  // Reads and clears in one step, so a wake arriving just afterwards is kept for the next call.
  return gWakeMarks[slot].exchange(0) != 0;
}

void EngineLoopSleep() {
  std::unique_lock<std::mutex> lock(gLoopMu);
  // The flag is tested before sleeping, so an earlier wake returns at once, and a spurious wake-up
  // goes back to sleep.
  gLoopCv.wait_for(lock, std::chrono::seconds(1), [] { return gLoopWoken; });
  // Cleared under the lock; several wakes since the last sleep count as one.
  gLoopWoken = false;
}

void WakeEngineLoop() {
  {
    // The lock is released before the notify, so the woken thread does not run straight into a
    // held mutex.
    std::lock_guard<std::mutex> lock(gLoopMu);
    gLoopWoken = true;
  }
  gLoopCv.notify_one();
}
