#include "server/control/wait_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Answers as the hub gives them.
struct Answers {
  std::mutex mu;
  std::vector<std::vector<int64_t>> woken;
  std::vector<int64_t> times;
  std::vector<uint64_t> marks;
  WaitHub::Answer Take() {
    return [this](const std::vector<int64_t>& w, int64_t t, uint64_t m) {
      std::lock_guard<std::mutex> lock(mu);
      woken.push_back(w);
      times.push_back(t);
      marks.push_back(m);
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return woken.size();
  }
};

struct Fixture {
  std::atomic<int64_t> now{1800000000};
  WaitHub hub{60, [this] { return now.load(); }};
};

WaitAccount Bob(int64_t since, uint64_t mark = 0) {
  return WaitAccount{7, "bob@example.org", since, mark};
}

TEST(WaitHub, AnswersAtOnceWhenItCannotRuleNewsOut) {
  // Each case: what the hub has seen (a gap at 1800000000 unless told otherwise, wake-ups of
  // keys at times), then one Wait of bob; answered at once or held.
  struct Case {
    const char* name;
    bool gap;
    std::vector<std::pair<std::string, int64_t>> wakes;  // key, time
    int64_t waitAt;
    int64_t since;
    bool useMark;  // the mark of the last answer before the Wait (else none)
    bool atOnce;
  };
  const int64_t t0 = 1800000000;
  const Case cases[] = {
      {"before the store was watched", false, {}, t0 + 100, t0 + 50, false, true},
      {"a client that knows nothing", true, {}, t0 + 100, 0, false, true},
      {"since before the watching began", true, {}, t0 + 100, t0 - 10, false, true},
      {"since just after it, clocks in doubt", true, {}, t0 + 100, t0 + 3, false, true},
      {"since well after it, nothing came", true, {}, t0 + 100, t0 + 50, false, false},
      {"bob woken after since", true, {{"bob@example.org", t0 + 60}}, t0 + 100, t0 + 50, false, true},
      {"bob woken a little before since", true, {{"bob@example.org", t0 + 48}}, t0 + 100, t0 + 50, false, true},
      {"bob woken long before since", true, {{"bob@example.org", t0 + 20}}, t0 + 100, t0 + 50, false, false},
      {"someone else woken", true, {{"ann@example.net", t0 + 60}}, t0 + 100, t0 + 50, false, false},
      {"since further back than remembered", true, {}, t0 + 2000, t0 + 50, false, true},
      {"own mark, nothing since", true, {{"bob@example.org", t0 + 60}}, t0 + 100, t0 + 60, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Answers a;
    if (c.gap) f.hub.Gap();
    for (const auto& [key, at] : c.wakes) {
      f.now = at;
      f.hub.Wake({key});
    }
    uint64_t mark = 0;
    if (c.useMark) {
      Answers first;
      f.hub.Wait({Bob(0)}, first.Take());  // answered at once, with the hub's mark now
      ASSERT_EQ(first.count(), 1u);
      mark = first.marks[0];
    }
    f.now = c.waitAt;
    f.hub.Wait({Bob(c.since, mark)}, a.Take());
    EXPECT_EQ(a.count(), c.atOnce ? 1u : 0u);
    if (c.atOnce && a.count() == 1) {
      EXPECT_EQ(a.woken[0], std::vector<int64_t>{7});
      EXPECT_EQ(a.times[0], c.waitAt);
    }
    EXPECT_EQ(f.hub.Waiting(), c.atOnce ? 0u : 1u);
  }
}

TEST(WaitHub, AHeldWaiterIsAnsweredOnceByItsKeyAGapOrItsTime) {
  Fixture f;
  f.hub.Gap();
  f.now += 100;
  Answers a, b, c;
  // Two accounts in one Wait: only the one woken is named.
  f.hub.Wait({WaitAccount{7, "bob@example.org", f.now, 0}, WaitAccount{8, "carol@example.com", f.now, 0}}, a.Take());
  f.hub.Wait({WaitAccount{9, "dave@example.com", f.now, 0}}, b.Take());
  f.now += 10;
  f.hub.Wake({"carol@example.com", "nobody@example.com"});
  ASSERT_EQ(a.count(), 1u);
  EXPECT_EQ(a.woken[0], std::vector<int64_t>{8});
  EXPECT_EQ(b.count(), 0u);
  // The answer's mark, sent back, holds the next Wait; a second wake-up answers it.
  f.hub.Wait({WaitAccount{8, "carol@example.com", a.times[0], a.marks[0]}}, c.Take());
  EXPECT_EQ(c.count(), 0u);
  f.hub.Wake({"carol@example.com"});
  ASSERT_EQ(c.count(), 1u);
  EXPECT_GT(c.marks[0], a.marks[0]);
  f.hub.Wake({"carol@example.com"});
  EXPECT_EQ(a.count(), 1u);  // never twice
  // A gap answers every waiter with all its accounts.
  f.hub.Gap();
  ASSERT_EQ(b.count(), 1u);
  EXPECT_EQ(b.woken[0], std::vector<int64_t>{9});
  EXPECT_EQ(f.hub.Waiting(), 0u);
}

TEST(WaitHub, TheHoldTimeEndsAWaitWithNothingAndStopDropsTheRest) {
  std::atomic<int64_t> now{1800000000};
  WaitHub hub(1, [&] { return now.load(); });
  hub.Gap();
  now += 100;
  Answers a;
  const auto start = std::chrono::steady_clock::now();
  hub.Wait({Bob(now)}, a.Take());
  while (a.count() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(a.count(), 1u);
  EXPECT_TRUE(a.woken[0].empty());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(790));  // between 0.8 and 1 times the hold time
  Answers b;
  hub.Wait({Bob(now)}, b.Take());
  hub.Stop();
  hub.Wake({"bob@example.org"});
  hub.Wait({Bob(0)}, b.Take());
  EXPECT_EQ(b.count(), 0u);
  EXPECT_EQ(hub.Waiting(), 0u);
}

}  // namespace
