/*
 * Steps the engine loop through made-up times by calling EngineStartup once and then
 * EngineLoopPass for each second, so that hours of schedule pass without waiting. The operations
 * in gEngineLoopOps are replaced by fakes that write what they were asked into a Recorder, reached
 * through gRec, and the tests compare that record with the schedule kept in gUsers and
 * gLastSyncTime. The fixture resets these globals before each test because they outlive it. Two
 * tests use real threads instead: the shutdown test runs EngineThread in a child process, and the
 * proxy host test races a writer against a reader.
 */
#include "runner/engine_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "log/log.h"
#include "model/globals.h"
#include "store/accounts.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::WriteFile;

namespace {

// What the fakes saw, in order.
struct Recorder {
  // The fake sockStartup adds no entry, so a successful network start cannot be seen here and
  // "ssl" comes first.
  std::vector<std::string> calls;
  std::vector<uint32_t> syncTimes;
  uint32_t now = 0;  // the time the fake resynchronisation stamps
  int sockStartupResult = 0;
};
// Set only while a fixture test runs. The fakes use it without a null check, so they must not be
// called outside that span.
Recorder* gRec = nullptr;

EngineLoopOps FakeOps() {
  EngineLoopOps ops;
  ops.sockStartup = [] { return gRec->sockStartupResult; };
  ops.initCtrlSSL = [] {
    gRec->calls.push_back("ssl");
    return 0;
  };
  ops.checkNewVersion = [](int silent) {
    gRec->calls.push_back("version " + std::to_string(silent));
    return 0;
  };
  ops.fsckJobs = [](User* user, const std::string& folder) {
    gRec->calls.push_back("fsck " + user->email + " " + folder);
    return 0;
  };
  ops.syncDiskJobs = [](int count) {
    gRec->calls.push_back("sync " + std::to_string(count));
    gRec->syncTimes.push_back(gRec->now);
    // Later passes measure the 500 seconds from this stamp. If the fake left it at 0, the
    // resynchronisation would stay overdue.
    gLastSyncTime.store(gRec->now);
    return 0;
  };
  ops.keepAlive = [](User* user, const std::string& uid, const std::string& password) {
    gRec->calls.push_back("keepalive " + user->email + " " + uid + " " + password);
    return 1000;
  };
  return ops;
}

class EngineThreadTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    SetRootDir(sandbox_.Path("root"));
    LoadUsers(nullptr);
    gRec = &rec_;
    gEngineLoopOps = FakeOps();
    gLaunchFlag.store(0);
    gNeedSync.store(0);
    gLastSyncTime.store(0);
    gShutdown.store(0);
    SetProxyHost("0.0.0.0");
    gProxyPort.store(80);
    gNeedTunneling.store(0);
  }
  void TearDown() override {
    // The real operations go back before gRec is cleared, so no fake stays installed without a
    // Recorder behind it.
    gEngineLoopOps = DefaultEngineLoopOps();
    gRec = nullptr;
    SetMessageBoxHandler(nullptr);
    LoadUsers(nullptr);
    LogClose();
  }

  void AddAccounts(int n) {
    auto list = std::make_unique<AccountList>();
    for (int i = 0; i < n; ++i) {
      std::string s = std::to_string(i);
      list->accounts[i] =
          NewAccountInfo(("a" + s + "@example.com/PC").c_str(), ("a" + s + "@example.com").c_str(),
                         ("pw" + s).c_str(), ("uid" + s).c_str(), 0);
      list->count = i + 1;
    }
    LoadUsers(list.get());
  }

  // Passes from `from` to `to` inclusive; the resynchronisation stamps the pass time.
  void RunPasses(uint32_t from, uint32_t to) {
    // No second is skipped, so a check that falls due is seen at its exact pass. The time is set
    // before the pass because the fake reads it during the pass. The value of to must stay below
    // the largest uint32_t, or t would wrap and the loop would not end.
    for (uint32_t t = from; t <= to; ++t) {
      rec_.now = t;
      EngineLoopPass(t);
    }
  }

  std::vector<std::string> KeepAlives() const {
    std::vector<std::string> out;
    for (const auto& c : rec_.calls)
      if (c.rfind("keepalive", 0) == 0) out.push_back(c);
    return out;
  }

  Recorder rec_;
};

constexpr uint32_t kStart = 1700000000;

TEST_F(EngineThreadTest, StartupOrderChecksEveryAccountsFoldersAndMakesItsStore) {
  AddAccounts(2);
  EngineStartup(kStart);
  // The whole record is compared, so this also proves that start-up itself sends no keep-alive and
  // does no resynchronisation.
  const std::vector<std::string> expected = {
      "ssl",
      "version 1",
      "fsck a0@example.com Outgoing",
      "fsck a0@example.com Incoming",
      "fsck a1@example.com Outgoing",
      "fsck a1@example.com Incoming",
  };
  EXPECT_EQ(rec_.calls, expected);
  EXPECT_TRUE(Exists(sandbox_.Path("root/a1@example.com/Temp")));
}

TEST_F(EngineThreadTest, LaunchFlagMakesFirstKeepAliveRunAtTheFirstPass) {
  AddAccounts(3);
  gLaunchFlag.store(1);
  EngineStartup(kStart);
  RunPasses(kStart, kStart);  // the pass in the start-up second already checks
  const std::vector<std::string> expected = {
      "keepalive a0@example.com uid0 pw0",
      "keepalive a1@example.com uid1 pw1",
      "keepalive a2@example.com uid2 pw2",
  };
  EXPECT_EQ(KeepAlives(), expected);
  // Then every 1800 seconds from the start of the previous check.
  EXPECT_EQ(gUsers[0].nextCheck.load(), kStart + 1800);
  // A check runs when the pass time is beyond nextCheck, not when it equals it. The pass at kStart
  // + 1800 therefore adds nothing, and the one at kStart + 1801 raises the count from 3 to 6.
  RunPasses(kStart + 1, kStart + 1800);
  EXPECT_EQ(KeepAlives().size(), 3u);
  RunPasses(kStart + 1801, kStart + 1801);
  EXPECT_EQ(KeepAlives().size(), 6u);
}

TEST_F(EngineThreadTest, WithoutLaunchFlagFirstChecksAreSpreadOverThePeriod) {
  AddAccounts(kMaxUsers);
  std::set<uint32_t> offsets;
  for (uint32_t seedTime : {kStart, kStart + 7, kStart + 99}) {
    SCOPED_TRACE(seedTime);
    EngineStartup(seedTime);
    for (int i = 0; i < kMaxUsers; ++i) {
      uint32_t next = gUsers[i].nextCheck.load();
      EXPECT_GE(next, seedTime);
      EXPECT_LE(next, seedTime + 1799);
      // Offsets are collected rather than times, since three seed times would give different times
      // even with one fixed delay.
      offsets.insert(next - seedTime);
    }
  }
  EXPECT_GT(offsets.size(), 20u);  // thirty draws from 1800 values: not one fixed offset

  // Each account gets exactly one keep-alive in the first period, one second after it is due.
  rec_.calls.clear();
  EngineStartup(kStart);
  std::vector<uint32_t> due;
  // The due times are copied first because each check overwrites nextCheck.
  for (int i = 0; i < kMaxUsers; ++i) due.push_back(gUsers[i].nextCheck.load());
  // The range fits the draws exactly: a due time of kStart fires at kStart + 1, and the latest,
  // kStart + 1799, fires at kStart + 1800. The earliest repeat would come at kStart + 1802, so no
  // account can be counted twice.
  RunPasses(kStart + 1, kStart + 1800);
  EXPECT_EQ(KeepAlives().size(), static_cast<size_t>(kMaxUsers));
  for (int i = 0; i < kMaxUsers; ++i) {
    SCOPED_TRACE(i);
    // An account due at kStart + 40 is checked at kStart + 41, so its next due time is kStart +
    // 1841.
    EXPECT_EQ(gUsers[i].nextCheck.load(), std::max(due[i] + 1, kStart + 1) + 1800);
  }
}

TEST_F(EngineThreadTest, CheckNowRunsTheKeepAliveAtTheNextTickOrTheOneAfter) {
  AddAccounts(1);
  EngineStartup(kStart);
  // Replaces the random due time, which could otherwise fall inside the passes below. It has to
  // follow EngineStartup, which draws that time.
  gUsers[0].nextCheck.store(kStart + 1500);
  RunPasses(kStart, kStart + 10);
  EXPECT_TRUE(KeepAlives().empty());
  CheckNowAt(kStart + 10);
  RunPasses(kStart + 11, kStart + 11);
  EXPECT_TRUE(KeepAlives().empty());
  RunPasses(kStart + 12, kStart + 12);
  EXPECT_EQ(KeepAlives().size(), 1u);
}

TEST_F(EngineThreadTest, ResynchronisesEvery500SecondsAndOnRequestEvenWithoutAccounts) {
  EngineStartup(kStart);
  RunPasses(kStart + 1, kStart + 1);  // gLastSyncTime 0: long overdue
  ASSERT_EQ(rec_.syncTimes, std::vector<uint32_t>({kStart + 1}));
  // The comparison is strict: at kStart + 501 exactly 500 seconds have gone by since the last
  // stamp and nothing happens, while kStart + 502 triggers.
  RunPasses(kStart + 2, kStart + 501);
  EXPECT_EQ(rec_.syncTimes.size(), 1u);
  RunPasses(kStart + 502, kStart + 502);
  EXPECT_EQ(rec_.syncTimes, std::vector<uint32_t>({kStart + 1, kStart + 502}));
  SetNeedSync();
  // The request is served one second after the previous resynchronisation and only once: the pass
  // at kStart + 504 adds no entry because the flag has been cleared.
  RunPasses(kStart + 503, kStart + 504);
  EXPECT_EQ(rec_.syncTimes, std::vector<uint32_t>({kStart + 1, kStart + 502, kStart + 503}));
  EXPECT_EQ(GetNeedSync(), 0);
  EXPECT_TRUE(KeepAlives().empty());
  EXPECT_EQ(rec_.calls.back(), "sync 0");
}

TEST_F(EngineThreadTest, ProxyFileIsAppliedOnlyWhenReadWhole) {
  struct Case {
    const char* name;
    const char* file;  // null: no file
    std::string host;
    int32_t port;
    int32_t tunneling;
  };
  // Host and port are taken together, so a file with only a host changes nothing. The third line
  // may be absent, which leaves tunneling at 0, and flags 1 and 2 are both stored as 10.
  const Case cases[] = {
      {"no file", nullptr, "0.0.0.0", 80, 0},
      {"three lines, flag 1", "0.0.0.0\n80\n1\n", "0.0.0.0", 80, 10},
      {"flag 2", "proxy.lan\n3128\n2\n", "proxy.lan", 3128, 10},
      {"no third line", "proxy.lan\n3128\n", "proxy.lan", 3128, 0},
      {"host only", "proxy.lan\n", "0.0.0.0", 80, 0},
  };
  std::filesystem::create_directories(sandbox_.Path("root"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start-up leaves these settings alone when it applies no file. Without the reset, the last
    // row would still see proxy.lan and 3128 from the row before it.
    SetProxyHost("0.0.0.0");
    gProxyPort.store(80);
    gNeedTunneling.store(0);
    std::remove(sandbox_.Path("root/proxyInfo.txt").c_str());
    if (c.file) WriteFile(sandbox_.Path("root/proxyInfo.txt"), c.file);
    EngineStartup(kStart);
    EXPECT_EQ(GetProxyHost(), c.host);
    EXPECT_EQ(gProxyPort.load(), c.port);
    EXPECT_EQ(gNeedTunneling.load(), c.tunneling);
  }
}

TEST_F(EngineThreadTest, NetworkStartFailureIsShownAndStartupGoesOn) {
  std::vector<std::string> boxes;
  // The handler refers to boxes, a local of this test, and stays installed until TearDown removes
  // it.
  SetMessageBoxHandler([&](const std::string& text, const std::string& caption, int) {
    boxes.push_back(caption + ": " + text);
    return KT_IDOK;
  });
  AddAccounts(1);
  rec_.sockStartupResult = -1;
  EngineStartup(kStart);
  EXPECT_EQ(boxes,
            std::vector<std::string>({"Message: Network initialization error. Please restart application."}));
  EXPECT_EQ(rec_.calls.back(), "fsck a0@example.com Incoming");
}

TEST_F(EngineThreadTest, ShutdownEndsTheProcessWithStatusZeroWithinTwoSeconds) {
  // In this style the child starts the test program afresh and runs this test up to the exit
  // statement, so it inherits no threads from the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        // The engine ends this child process with quick_exit, past every destructor: its own
        // scratch folder goes at that exit.
        static std::string scratch;
        scratch = sandbox_.path();
        std::at_quick_exit([] {
          // at_quick_exit takes a plain function, so the lambda cannot capture and scratch has to
          // be static. The error_code form does not throw on a failed removal; an exception
          // leaving this handler would end in std::terminate and spoil the exit status.
          std::error_code ec;
          std::filesystem::remove_all(scratch, ec);
        });
        gRec = &rec_;
        gEngineLoopOps = FakeOps();
        std::thread([] {
          // The pause lets EngineThread get going first, so the notice reaches a running loop.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          ClientNotifyShutdown();
        }).detach();
        EngineThread();
      },
      ::testing::ExitedWithCode(0), "");
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The limit is wider than the two seconds in the test's name because the measured time includes
  // starting the child and the 300 ms pause.
  EXPECT_LT(seconds, 4.0);
}

}  // namespace

// Connection threads read the proxy host while SetProxy rewrites it: every read is one whole value.
TEST(ProxyHostTest, ReadersSeeWholeValuesWhileItIsRewritten) {
  const std::string shortHost = "0.0.0.0";
  // The long value does not fit a string's inline buffer and the short one does, so the rewrites
  // keep switching between inline and heap storage, where an unguarded read would be most likely
  // to go wrong.
  const std::string longHost = "proxy-with-a-name-longer-than-any-small-string.example.lan";
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The last i is 19999, which is odd, so the final value is longHost, as checked after the
    // join.
    for (int i = 0; i < 20000; ++i) SetProxyHost(i % 2 ? longHost : shortHost);
    done = true;
  });
  int bad = 0;
  while (!done.load()) {
    const std::string seen = GetProxyHost();
    if (seen != shortHost && seen != longHost) ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(GetProxyHost(), longHost);
  // This test has no fixture to reset the global host, so it puts the usual value back itself.
  SetProxyHost("0.0.0.0");
}
