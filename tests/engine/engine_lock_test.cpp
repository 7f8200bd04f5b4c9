#include "model/engine_lock.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "engine/message_box.h"
#include "model/globals.h"

namespace {

// The count is the calling thread's own, and follows the locks' scopes.
TEST(EngineLockTest, CountsTheLocksThisThreadHolds) {
  EXPECT_EQ(EngineLocksHeld(), 0);
  EXPECT_EQ(CheckNoEngineLock("a message box"), 0);
  {
    EngineLock jobs(gJobMutex);
    EXPECT_EQ(EngineLocksHeld(), 1);
    {
      EngineLock maps(gFolderMapMutex);
      EXPECT_EQ(EngineLocksHeld(), 2);
      int seenElsewhere = -1;
      std::thread other([&] { seenElsewhere = EngineLocksHeld(); });
      other.join();
      EXPECT_EQ(seenElsewhere, 0);
    }
    EXPECT_EQ(EngineLocksHeld(), 1);
  }
  EXPECT_EQ(EngineLocksHeld(), 0);
  // Released for real: another thread takes both.
  std::thread taker([] {
    EngineLock jobs(gJobMutex);
    EngineLock maps(gFolderMapMutex);
  });
  taker.join();
}

// A box asked for with an engine lock held stops a build with the tests at the call, naming it;
// without the lock the same box is shown.
TEST(EngineLockTest, BoxWithAnEngineLockHeldStopsTheBuildWithTests) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::mutex* lock;
    std::function<int()> box;
  };
  const Case cases[] = {
      {"box under the job mutex", &gJobMutex, [] { return EngineMessageBox("text", "Caption", KT_MB_OK); }},
      {"question under the folder-map mutex", &gFolderMapMutex,
       [] { return EngineAskBox("text", "Caption", KT_MB_YESNO); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int shown = 0;
    SetMessageBoxHandler([&](const std::string&, const std::string&, int) {
      ++shown;
      return KT_IDYES;
    });
    EXPECT_DEATH(
        {
          EngineLock held(*c.lock);
          c.box();
        },
        "a message box with an engine lock held");
    c.box();
    EXPECT_EQ(shown, 1);
    SetMessageBoxHandler({});
  }
}

}  // namespace
