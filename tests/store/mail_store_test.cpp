/*
 * Runs the mail store functions against a real directory tree laid out as root, account, folder
 * and job, and checks return codes, the state of the disk and, for several failures, the log text.
 * The tests that move jobs call MakeAccountStore first, because the target folder has to exist
 * before MoveJob can create a job directory in it. That call also changes the current directory of
 * the process, which is why the fixture works with full paths under the sandbox.
 */
#include "store/mail_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "model/codes.h"
#include "model/job.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

class MailStoreTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // This only forms the path. The directory is left uncreated so that a test can watch
    // MakeAccountStore create it with its own permissions.
    root_ = sandbox_.Path("root");
  }

  std::string Store(const std::string& rel) { return root_ + "/a@b.com/" + rel; }
  void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

  std::string root_;
};

TEST_F(MailStoreTest, MakeAccountStoreCreatesPrivateRootAndFiveFolders) {
  ASSERT_EQ(MakeAccountStore(root_, "a@b.com"), 0);
  struct stat st {};
  ASSERT_EQ(stat(root_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, so just the permissions are compared: full
  // access for the owner and none for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* folder : {"Inbox", "Sent", "Incoming", "Outgoing", "Temp"}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(std::filesystem::is_directory(Store(folder)));
  }
  // Success leaves the process inside the root, so relative paths used after the call resolve
  // there.
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(root_));
}

TEST_F(MailStoreTest, MakeAccountStoreLeavesExistingStoreUnchanged) {
  ASSERT_EQ(MakeAccountStore(root_, "a@b.com"), 0);
  MakeDirs(Store("Inbox/123"));
  WriteFile(Store("Inbox/123/info"), "kept");
  // 0750 differs from the 0700 given to a new root, so a second call that set the permissions
  // again would show up below.
  ASSERT_EQ(chmod(root_.c_str(), 0750), 0);
  EXPECT_EQ(MakeAccountStore(root_, "a@b.com"), 0);
  EXPECT_EQ(ReadFile(Store("Inbox/123/info")), "kept");
  struct stat st {};
  ASSERT_EQ(stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(MailStoreTest, MakeAccountStoreRefusesNamesThatLeaveTheRoot) {
  // The root exists beforehand, so a refusal comes from the name and not from a missing directory.
  MakeDirs(root_);
  for (const char* email : {"", ".", "..", "../x@y.z", "a/b@c.d"}) {
    SCOPED_TRACE(email);
    EXPECT_EQ(MakeAccountStore(root_, email), -1);
  }
  EXPECT_FALSE(Exists(sandbox_.Path("Inbox")));
  EXPECT_FALSE(Exists(sandbox_.Path("x@y.z")));
  EXPECT_FALSE(Exists(root_ + "/Inbox"));
}

TEST_F(MailStoreTest, MakeAccountStoreEndsProcessWhenRootIsUnusable) {
  // A regular file as parent makes the root impossible to create or enter, whatever the
  // permissions of the user running the test.
  WriteFile(sandbox_.Path("plain"), "x");
  std::string root = sandbox_.Path("plain/root");
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. The
  // parent can check the message afterwards because the log is a file; memory changed by the child
  // would be lost.
  EXPECT_EXIT(MakeAccountStore(root, "a@b.com"), ::testing::ExitedWithCode(1), "");
  EXPECT_NE(LogText().find("chdir [" + root + "] failed\n"), std::string::npos) << LogText();
}

TEST_F(MailStoreTest, RemoveTreeDeletesNestedTreeWithoutTrace) {
  std::string job = Store("Inbox/123");
  MakeDirs(job + "/files/deep/deeper");
  MakeDirs(job + "/files/empty");
  WriteFile(job + "/info", "i");
  WriteFile(job + "/files/deep/deeper/f", "f");
  WriteFile(job + "/files/.hidden", "h");
  MakeDirs(job + "/files/many");
  // 300 entries in one directory check that none is skipped while the listing shrinks under the
  // deletion.
  for (int i = 0; i < 300; ++i) WriteFile(job + "/files/many/f" + std::to_string(i), "m");
  EXPECT_EQ(RemoveTree(job), 0);
  EXPECT_FALSE(Exists(job));
  // RemoveTree first renames the tree to the same path with ".rm" added and deletes it there, so a
  // complete removal has to clear both names.
  EXPECT_FALSE(Exists(job + ".rm"));
  EXPECT_TRUE(std::filesystem::is_empty(Store("Inbox")));
}

TEST_F(MailStoreTest, RemoveTreeWithLeftoverRmTreeDeletesInPlace) {
  std::string job = Store("Incoming/123");
  MakeDirs(job + "/sub");
  WriteFile(job + "/sub/data", "d");
  // A directory cannot be renamed onto one that is not empty, so this leftover blocks the usual
  // rename. The job must then be deleted under its own name, and the leftover stays as it was.
  MakeDirs(job + ".rm");
  WriteFile(job + ".rm/left", "l");
  EXPECT_EQ(RemoveTree(job), 0);
  EXPECT_FALSE(Exists(job));
  EXPECT_EQ(ReadFile(job + ".rm/left"), "l");
}

TEST_F(MailStoreTest, RemoveTreeRemovesLinksNotTheirTargets) {
  std::string outside = sandbox_.Path("outside");
  MakeDirs(outside + "/inner");
  WriteFile(outside + "/precious", "p");
  WriteFile(outside + "/inner/also", "a");
  std::string job = Store("Sent/9");
  MakeDirs(job + "/files");
  // The three links lead to a directory, to a file and to nothing. Descending into the first would
  // delete the files outside, and a check that follows links would take the last for a missing
  // entry.
  std::filesystem::create_directory_symlink(outside, job + "/files/dirlink");
  std::filesystem::create_symlink(outside + "/precious", job + "/filelink");
  std::filesystem::create_symlink(sandbox_.Path("missing"), job + "/dangling");

  EXPECT_EQ(RemoveTree(job), 0);
  EXPECT_FALSE(Exists(job));
  EXPECT_EQ(ReadFile(outside + "/precious"), "p");
  EXPECT_EQ(ReadFile(outside + "/inner/also"), "a");
}

TEST_F(MailStoreTest, RemoveTreeOfLinkToDirectoryRemovesOnlyTheLink) {
  std::string outside = sandbox_.Path("outside");
  MakeDirs(outside);
  WriteFile(outside + "/precious", "p");
  std::string link = sandbox_.Path("link");
  // Here the path passed in is itself a link. It has to be unlinked as a single entry, without
  // listing the directory behind it.
  std::filesystem::create_directory_symlink(outside, link);
  EXPECT_EQ(RemoveTree(link), 0);
  EXPECT_FALSE(Exists(link));
  EXPECT_FALSE(Exists(link + ".rm"));
  EXPECT_EQ(ReadFile(outside + "/precious"), "p");
}

TEST_F(MailStoreTest, RemoveTreeOfFileAndMissingPath) {
  std::string file = sandbox_.Path("file");
  WriteFile(file, "x");
  // Renaming a file onto another file silently replaces it, so using the ".rm" step for a plain
  // file would destroy this unrelated neighbour.
  WriteFile(file + ".rm", "unrelated");
  EXPECT_EQ(RemoveTree(file), 0);
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(ReadFile(file + ".rm"), "unrelated");
  EXPECT_EQ(RemoveTree(sandbox_.Path("missing")), -1);
}

TEST_F(MailStoreTest, RemoveTreeReportsUndeletableEntry) {
  // Root may delete entries from a directory without write permission, so the failure this test
  // needs would not occur.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  std::string job = Store("Inbox/5");
  MakeDirs(job + "/locked");
  WriteFile(job + "/locked/f", "f");
  // Deleting an entry needs write permission on its directory, not on the file, so mode 0500 on
  // "locked" protects "f".
  ASSERT_EQ(chmod((job + "/locked").c_str(), 0500), 0);
  EXPECT_EQ(RemoveTree(job), -1);
  // The rename came before the failed deletion, so what is left now lies under ".rm". Restoring
  // the permissions lets the sandbox clean up later.
  chmod((job + ".rm/locked").c_str(), 0700);
  EXPECT_EQ(ReadFile(job + ".rm/locked/f"), "f");
}

TEST_F(MailStoreTest, RemoveAccountStoreAndJobDirRefuseBadNames) {
  ASSERT_EQ(MakeAccountStore(root_, "a@b.com"), 0);
  MakeDirs(Store("Inbox/1"));
  // Drafts lies directly in the root with no account above it, and is reached further down by
  // passing an empty email.
  MakeDirs(root_ + "/Drafts/T1.2");
  struct Case {
    const char* name;
    const char* email;
    const char* folder;
    const char* job;
  };
  const Case cases[] = {
      {"empty job", "a@b.com", "Inbox", ""},
      {"dot-dot job", "a@b.com", "Inbox", ".."},
      {"job with separator", "a@b.com", "Inbox", "1/.."},
      {"empty folder", "a@b.com", "", "Inbox"},
      {"dot-dot email", "..", "root", "a@b.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RemoveJobDir(root_, c.email, c.folder, c.job), -1);
  }
  for (const char* email : {"", ".", "..", "a@b.com/Inbox"}) {
    SCOPED_TRACE(email);
    EXPECT_EQ(RemoveAccountStore(root_, email), -1);
  }
  EXPECT_TRUE(Exists(Store("Inbox/1")));
  EXPECT_TRUE(Exists(root_ + "/Drafts/T1.2"));

  // The empty email is valid for RemoveJobDir, where it drops the account level and gives
  // root/Drafts/T1.2. RemoveAccountStore has to refuse it, because there it would name the root
  // itself.
  EXPECT_EQ(RemoveJobDir(root_, "", "Drafts", "T1.2"), 0);
  EXPECT_FALSE(Exists(root_ + "/Drafts/T1.2"));
  EXPECT_TRUE(Exists(root_ + "/Drafts"));
  EXPECT_EQ(RemoveJobDir(root_, "a@b.com", "Inbox", "1"), 0);
  EXPECT_FALSE(Exists(Store("Inbox/1")));
  EXPECT_EQ(RemoveAccountStore(root_, "a@b.com"), 0);
  EXPECT_FALSE(Exists(root_ + "/a@b.com"));
  EXPECT_TRUE(Exists(root_));
}

// One MoveJob between two folders of the same account store.
struct MoveCase {
  const char* name;
  const char* from;
  const char* to;
  // Nonzero deletes the "data" file with the source instead of moving it.
  int dropData;
  std::vector<std::string> srcFiles;
  std::vector<std::string> movedFiles;  // expected in the target, with their source bytes
  std::vector<std::string> absent;      // expected neither in the target nor in the source
  bool logsRename;
};

TEST_F(MailStoreTest, MoveJobMovesEachFile) {
  // The first and last rows hold the same two files and differ only in their folders. A missing
  // letter is silent from Incoming to Temp but logs a rename error from Temp to Inbox.
  const MoveCase cases[] = {
      {"download to Temp without letter",
       "Incoming",
       "Temp",
       0,
       {"info", "data"},
       {"info", "data"},
       {"letter", "info.state"},
       false},
      {"outgoing to Sent drops package",
       "Outgoing",
       "Sent",
       1,
       {"info", "info.state", "letter", "data"},
       {"info", "info.state", "letter"},
       {"data"},
       false},
      {"incoming to Inbox keeps package",
       "Incoming",
       "Inbox",
       0,
       {"info", "info.state", "letter", "data"},
       {"info", "info.state", "letter", "data"},
       {},
       false},
      {"missing letter elsewhere is logged",
       "Temp",
       "Inbox",
       0,
       {"info", "data"},
       {"info", "data"},
       {"letter"},
       true},
  };
  ASSERT_EQ(MakeAccountStore(root_, "a@b.com"), 0);
  int n = 0;
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The names run from 1000 to 1003, so the two rows that move into Inbox cannot meet an
    // existing job.
    std::string jobName = std::to_string(1000 + n++);
    std::string src = Store(std::string(c.from) + "/" + jobName);
    std::string dst = Store(std::string(c.to) + "/" + jobName);
    MakeDirs(src);
    for (const std::string& f : c.srcFiles) WriteFile(src + "/" + f, f + " of " + jobName);
    // The log keeps growing over the rows, so only the text added after this point is searched for
    // this row.
    size_t logBefore = LogText().size();

    EXPECT_EQ(MoveJob(jobName, src, c.to, c.dropData), 0);

    EXPECT_FALSE(Exists(src));
    for (const std::string& f : c.movedFiles) EXPECT_EQ(ReadFile(dst + "/" + f), f + " of " + jobName) << f;
    // Checking the target is enough, since the source directory is already known to be gone.
    for (const std::string& f : c.absent) EXPECT_FALSE(Exists(dst + "/" + f)) << f;
    std::string log = LogText().substr(logBefore);
    EXPECT_EQ(log.find("error rename") != std::string::npos, c.logsRename) << log;
  }
}

TEST_F(MailStoreTest, MoveJobOntoExistingJobKeepsWhatItCannotMove) {
  ASSERT_EQ(MakeAccountStore(root_, "a@b.com"), 0);
  std::string src = Store("Incoming/77");
  std::string dst = Store("Inbox/77");
  MakeDirs(src);
  MakeDirs(dst);
  for (const char* f : {"info", "letter", "data"}) {
    WriteFile(src + "/" + f, std::string("new ") + f);
    WriteFile(dst + "/" + f, std::string("old ") + f);
  }
  // An existing target directory is accepted. "info" is copied over the old one, but "letter" and
  // "data" do not replace existing files and stay behind, so the source is not empty and removing
  // it fails.
  EXPECT_EQ(MoveJob("77", src, "Inbox", 0), KT_ERROR_RMDIR);
  EXPECT_EQ(ReadFile(dst + "/info"), "new info");
  EXPECT_EQ(ReadFile(dst + "/letter"), "old letter");
  EXPECT_EQ(ReadFile(dst + "/data"), "old data");
  EXPECT_FALSE(Exists(src + "/info"));
  EXPECT_EQ(ReadFile(src + "/letter"), "new letter");
  EXPECT_EQ(ReadFile(src + "/data"), "new data");
  std::string log = LogText();
  // The target is built from the source path by going up two levels, so src/../../Inbox/77 is the
  // Inbox of the same account. This holds only when src lies exactly at account/folder/job.
  EXPECT_NE(log.find("error rename [" + src + "/letter] to [" + src + "/../../Inbox/77/letter]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("error RmDir dir [" + src + "]\n"), std::string::npos) << log;
}

TEST_F(MailStoreTest, MoveJobFailsBeforeMovingWhenTargetCannotBeMade) {
  ASSERT_EQ(MakeAccountStore(root_, "a@b.com"), 0);
  std::string src = Store("Incoming/5");
  MakeDirs(src);
  WriteFile(src + "/info", "i");
  WriteFile(src + "/data", "d");
  struct Case {
    const char* name;
    const char* job;
    const char* folder;
  };
  // For the third row, going up from Incoming/5 to the account, into Inbox and then up three
  // levels ends at "escaped" beside the root, the path checked below. The last row would make the
  // job its own target.
  const Case cases[] = {
      {"no such folder", "5", "Nowhere"},
      {"empty job name", "", "Inbox"},
      {"job name climbing out", "../../../escaped", "Inbox"},
      {"folder climbing out", "5", ".."},
      {"its own folder", "5", "Incoming"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MoveJob(c.job, src, c.folder, 0), KT_ERROR_MKDIR);
    // The target directory is made before the first file is touched, so every refusal leaves the
    // source complete.
    EXPECT_EQ(ReadFile(src + "/info"), "i");
    EXPECT_EQ(ReadFile(src + "/data"), "d");
  }
  EXPECT_NE(LogText().find("error MkDir dir ["), std::string::npos);
  EXPECT_FALSE(Exists(sandbox_.Path("escaped")));
  EXPECT_TRUE(std::filesystem::is_empty(Store("Inbox")));
}

TEST_F(MailStoreTest, MoveJobLeavesSourceWithUnknownEntry) {
  ASSERT_EQ(MakeAccountStore(root_, "a@b.com"), 0);
  std::string src = Store("Temp/8");
  MakeDirs(src);
  WriteFile(src + "/info", "i");
  WriteFile(src + "/letter", "l");
  // MoveJob moves only the file names it knows and removes the source as an empty directory. An
  // unknown file is therefore kept, and the error is reported although the known files have
  // already moved.
  WriteFile(src + "/stray", "s");
  Job job;
  job.jobId = "8";
  EXPECT_EQ(MoveJob(&job, src, "Inbox", 0), KT_ERROR_RMDIR);
  EXPECT_EQ(ReadFile(Store("Inbox/8/info")), "i");
  EXPECT_EQ(ReadFile(Store("Inbox/8/letter")), "l");
  EXPECT_EQ(ReadFile(src + "/stray"), "s");
  EXPECT_NE(LogText().find("error RmDir dir [" + src + "]\n"), std::string::npos);
}

TEST_F(MailStoreTest, MoveJobKeepsOversizedInfoInSource) {
  ASSERT_EQ(MakeAccountStore(root_, "a@b.com"), 0);
  std::string src = Store("Incoming/6");
  MakeDirs(src);
  // 8193 bytes is one more than 8 KiB, and the copy used for "info" refuses it. The file must then
  // survive in the source, because deleting it after a failed copy would lose the only one.
  std::string big(8193, 'x');
  WriteFile(src + "/info", big);
  EXPECT_EQ(MoveJob("6", src, "Inbox", 0), KT_ERROR_RMDIR);
  EXPECT_EQ(ReadFile(src + "/info"), big);
  EXPECT_NE(LogText().find("CopySmallFile [" + src + "/info] to ["), std::string::npos);
}

TEST_F(MailStoreTest, GetFreeDiskKBMatchesTheVolume) {
  uint32_t kb = 0;
  int64_t result = GetFreeDiskKB(sandbox_.path(), &kb);
  ASSERT_GE(result, 0);
  EXPECT_EQ(static_cast<uint64_t>(result), kb);
  // The shift by 10 turns bytes into KiB. The later cast to uint32_t makes the expected value wrap
  // at 4 TiB, the range that kb can hold.
  uint64_t expected = std::filesystem::space(sandbox_.path()).available >> 10;
  // Other processes write to the volume meanwhile: allow 64 MiB of drift.
  EXPECT_NEAR(static_cast<double>(kb), static_cast<double>(static_cast<uint32_t>(expected)), 65536.0);

  // An arbitrary start value shows that a failed call leaves the output parameter alone.
  uint32_t untouched = 12345;
  EXPECT_EQ(GetFreeDiskKB(sandbox_.Path("missing/dir"), &untouched), -1);
  EXPECT_EQ(untouched, 12345u);
}

TEST_F(MailStoreTest, CountDirEntries) {
  std::string dir = sandbox_.Path("d");
  MakeDirs(dir);
  EXPECT_EQ(CountDirEntries(dir), 0);
  WriteFile(dir + "/f", "");
  WriteFile(dir + "/.hidden", "");
  MakeDirs(dir + "/sub/inner");
  std::filesystem::create_symlink(sandbox_.Path("nothing"), dir + "/link");
  // The four are the file, the hidden file, "sub" and the dangling link. "inner" is one level too
  // deep, and the "." and ".." entries do not count.
  EXPECT_EQ(CountDirEntries(dir), 4);
  // A missing directory counts as 0, just like an empty one, so only the log line tells them
  // apart.
  EXPECT_EQ(CountDirEntries(sandbox_.Path("missing")), 0);
  EXPECT_NE(LogText().find("no dir [" + sandbox_.Path("missing") + "] found\n"), std::string::npos);
}

}  // namespace
