// The build lock of an outgoing job directory: a live builder keeps a remover out, a builder
// that died does not, and a builder that waited on a remover gets its directory back.
#include "store/build_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/file_layer.h"
#include "store/mail_store.h"
#include "support/logged_test.h"

namespace {

using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::WriteFile;

class JobBuildLockTest : public LoggedTest {};

TEST_F(JobBuildLockTest, BuilderMakesTheDirectoryAndKeepsOthersOutUntilItReleases) {
  const std::string dir = sandbox_.Path("T1700000000.5");
  JobBuildLock builder;
  ASSERT_EQ(builder.Begin(dir), 0);
  EXPECT_TRUE(Exists(dir));
  JobBuildLock probe;
  EXPECT_EQ(probe.TryTake(dir), 1);
  EXPECT_FALSE(probe.Held());
  builder.Release();
  EXPECT_EQ(probe.TryTake(dir), 0);
  EXPECT_TRUE(probe.Held());
  EXPECT_EQ(JobBuildLock().TryTake(sandbox_.Path("missing")), -1);
}

// The kernel drops the lock of a builder killed halfway: the start-up check may then remove its
// directory.
TEST_F(JobBuildLockTest, LockOfAKilledBuilderIsGone) {
  const std::string dir = sandbox_.Path("T1700000001.0");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    JobBuildLock lock;
    char c = lock.Begin(dir) == 0 ? '1' : '0';
    (void)!write(fds[1], &c, 1);
    for (;;) pause();
  }
  close(fds[1]);
  char got = 0;
  (void)!read(fds[0], &got, 1);
  close(fds[0]);
  ASSERT_EQ(got, '1');
  JobBuildLock probe;
  EXPECT_EQ(probe.TryTake(dir), 1);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(probe.TryTake(dir), 0);
}

// A builder that starts while a remover holds the directory waits, and then builds into a
// directory of its own again rather than into the removed one.
TEST_F(JobBuildLockTest, BuilderThatWaitedOnARemoverMakesTheDirectoryAgain) {
  const std::string dir = sandbox_.Path("T1700000002.7");
  ASSERT_EQ(KTMkDir(dir, 0755), 0);
  JobBuildLock remover;
  ASSERT_EQ(remover.TryTake(dir), 0);
  std::atomic<int> begun{99};
  std::thread builder([&] {
    JobBuildLock lock;
    begun = lock.Begin(dir);
    // The directory it holds is the one the path names, so what it writes stays.
    if (begun == 0) WriteFile(dir + "/letter", "hello");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(begun.load(), 99) << "the builder waits while the remover holds the lock";
  ASSERT_EQ(RemoveTree(dir), 0);
  remover.Release();
  builder.join();
  EXPECT_EQ(begun.load(), 0);
  EXPECT_TRUE(Exists(dir + "/letter"));
}

}  // namespace
