/*
 * Checks that a save replaces a file completely or leaves the old one as it was, and that the line
 * splitter and whole-file reader return exact contents. The tests work under the fixture's sandbox
 * and judge a save by its return value, the bytes on disk and the names left in the directory. For
 * the failure halfway through, a scoped guard lowers the process file size limit around the call
 * and restores it before the results are read.
 */
#include "store/atomic_save.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

class AtomicSaveTest : public LoggedTest {
 protected:
  // Names come in whatever order the directory yields them, so comparing with a fixed vector is
  // reliable just for a single entry. The directory must exist, or the iterator throws.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sandbox_.Path("root"))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

// Lowers the file size limit for this process while it lives, so that writes past it fail with
// EFBIG as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // With the default action SIGXFSZ would end the test process; once ignored, the write returns
    // an error that the save can handle.
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    // Lowering the soft limit alone lets an unprivileged process raise it again in the destructor.
    lower.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    // The limit goes back before the signal action, so the default action is never active under
    // the lowered limit.
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

TEST_F(AtomicSaveTest, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  std::filesystem::create_directory(sandbox_.Path("root"));
  const std::string path = sandbox_.Path("root/ktcontacts.info");
  WriteFile(path, "old contents that are longer than the new ones\n");
  ASSERT_EQ(AtomicSave(path, "new\n"), 0);
  EXPECT_EQ(ReadFile(path), "new\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"ktcontacts.info"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(AtomicSave(sandbox_.Path("root/fresh"), ""), 0);
  EXPECT_TRUE(Exists(sandbox_.Path("root/fresh")));
  EXPECT_EQ(ReadFile(sandbox_.Path("root/fresh")), "");
}

TEST_F(AtomicSaveTest, SaveThatFailsMidwayKeepsTheOldFile) {
  std::filesystem::create_directory(sandbox_.Path("root"));
  const std::string path = sandbox_.Path("root/ktaccounts.info");
  const std::string old = "a@b.com\ta@b.com/PC\tc2VjcmV0\t77\n";
  WriteFile(path, old);
  const std::string big(64 * 1024, 'x');
  {
    FileSizeLimit limit(4096);
    EXPECT_EQ(AtomicSave(path, big), -1);
  }
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_EQ(Entries(), std::vector<std::string>{"ktaccounts.info"});
  EXPECT_NE(ReadFile(sandbox_.Path("log1.dat")).find("can't save [" + path + "], the old file is kept\n"),
            std::string::npos);
}

TEST_F(AtomicSaveTest, MissingDirectoryFailsWithoutCreatingAnything) {
  EXPECT_EQ(AtomicSave(sandbox_.Path("none/file"), "x"), -1);
  EXPECT_FALSE(Exists(sandbox_.Path("none")));
}

TEST_F(AtomicSaveTest, SplitsLinesOfBothLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  // In "\n\r\nx\n" the CR belongs to the second line end, giving "", "", "x"; the final LF opens
  // no further empty line.
  const std::vector<Case> cases = {
      {"LF", "a\tb\nc\td\n", {"a\tb", "c\td"}},
      {"CR LF", "a\tb\r\nc\td\r\n", {"a\tb", "c\td"}},
      {"last line without end", "a\nb", {"a", "b"}},
      {"empty lines kept", "\n\r\nx\n", {"", "", "x"}},
      {"lone CR stays", "a\rb\n", {"a\rb"}},
      {"CR at the very end stays without LF", "a\r", {"a\r"}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitTextLines(c.text), c.lines);
  }
}

TEST_F(AtomicSaveTest, ReadWholeFileReadsBinaryBytes) {
  // The explicit length keeps the bytes from the NUL on; without it the string would stop after
  // three.
  const std::string bytes("a\r\n\0b", 5);
  WriteFile(sandbox_.Path("f"), bytes);
  std::string out;
  ASSERT_EQ(ReadWholeFile(sandbox_.Path("f"), &out), 0);
  EXPECT_EQ(out, bytes);
  EXPECT_EQ(ReadWholeFile(sandbox_.Path("missing"), &out), -1);
}

}  // namespace
