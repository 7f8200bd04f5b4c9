// The mail store lock: one holder at a time, named to the others, released by the kernel when the
// holder dies in any way.
#include "store/store_lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "model/codes.h"
#include "support/logged_test.h"

namespace {

using testing_support::LoggedTest;
using testing_support::ReadFile;

class StoreLockTest : public LoggedTest {};

// A child process that takes the lock of root and then sleeps until it is killed. It reports on
// the pipe whether it got the lock ('1') or not ('0').
pid_t StartHolder(const std::string& root, char* got) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    StoreLock lock;
    char c = lock.Acquire(root, "holder-child", nullptr) == 0 ? '1' : '0';
    (void)!write(fds[1], &c, 1);
    for (;;) pause();
  }
  close(fds[1]);
  *got = 0;
  (void)!read(fds[0], got, 1);
  close(fds[0]);
  return pid;
}

TEST_F(StoreLockTest, SecondHolderInProcessIsRefusedAndNamed) {
  StoreLock first;
  ASSERT_EQ(first.Acquire(sandbox_.path(), "first-program", nullptr), 0);
  EXPECT_TRUE(first.Held());
  EXPECT_EQ(first.Root(), sandbox_.path());
  EXPECT_EQ(first.Acquire(sandbox_.path(), "first-program", nullptr), 0);  // held already
  EXPECT_EQ(ReadFile(StoreLockPath(sandbox_.path())), std::to_string(getpid()) + " first-program\n");

  StoreLock second;
  StoreLockHolder holder;
  EXPECT_EQ(second.Acquire(sandbox_.path(), "second-program", &holder), KT_ERROR_STORE_LOCKED);
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(holder.pid, getpid());
  EXPECT_EQ(holder.program, "first-program");
  EXPECT_EQ(StoreLockHolderText(holder), "process " + std::to_string(getpid()) + " (first-program)");

  StoreLockHolder probed;
  EXPECT_EQ(ProbeStoreLock(sandbox_.path(), &probed), 1);
  EXPECT_EQ(probed.pid, getpid());

  first.Release();
  EXPECT_EQ(ProbeStoreLock(sandbox_.path(), nullptr), 0);
  EXPECT_EQ(second.Acquire(sandbox_.path(), "second-program", nullptr), 0);
  EXPECT_EQ(ReadFile(StoreLockPath(sandbox_.path())), std::to_string(getpid()) + " second-program\n");
}

TEST_F(StoreLockTest, KilledHolderLeavesNoLockBehind) {
  char got = 0;
  pid_t child = StartHolder(sandbox_.path(), &got);
  ASSERT_GT(child, 0);
  ASSERT_EQ(got, '1');

  StoreLock mine;
  StoreLockHolder holder;
  EXPECT_EQ(mine.Acquire(sandbox_.path(), "cargolane-cli", &holder), KT_ERROR_STORE_LOCKED);
  EXPECT_EQ(holder.pid, child);
  EXPECT_EQ(holder.program, "holder-child");

  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The file still names the dead holder, but the lock went with it.
  EXPECT_EQ(ProbeStoreLock(sandbox_.path(), nullptr), 0);
  EXPECT_EQ(mine.Acquire(sandbox_.path(), "cargolane-cli", nullptr), 0);
  EXPECT_EQ(ReadFile(StoreLockPath(sandbox_.path())), std::to_string(getpid()) + " cargolane-cli\n");
}

TEST_F(StoreLockTest, ALinkAtTheLockFileIsNeverFollowed) {
  // A link standing at the lock file's name is never followed.
  const std::string elsewhere = sandbox_.Path("elsewhere");
  testing_support::WriteFile(elsewhere, "keep");
  ASSERT_EQ(mkdir(sandbox_.Path("root").c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), StoreLockPath(sandbox_.Path("root")).c_str()), 0);
  StoreLock lock;
  EXPECT_EQ(lock.Acquire(sandbox_.Path("root"), "cargolane-cli", nullptr), -1);
  EXPECT_EQ(ReadFile(elsewhere), "keep");
  EXPECT_EQ(ProbeStoreLock(sandbox_.Path("missing"), nullptr), 0);
}

}  // namespace
