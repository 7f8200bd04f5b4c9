/*
 * Covers three levels of copying: a small file in one go, a file of any size in chunks with
 * progress, and a directory tree. Sources are filled with a computed byte pattern and compared
 * with the target afterwards, while a recording callback collects the percentages reported on the
 * way. Failures are provoked with missing paths, a plain file where a folder is needed, and the
 * device /dev/full, and are told apart by return code and log text.
 */
#include "store/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "model/codes.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

// The pattern starts 7, 138, 13. Because 131 is odd, it passes through all 256 byte values before
// it repeats, so NUL and high bytes are covered too.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

// The context pointer must be the address of a std::vector<int>, as the tests pass it; the cast
// does not check this.
void Record(void* ctx, int percent) {
  static_cast<std::vector<int>*>(ctx)->push_back(percent);
}

class CopyTest : public LoggedTest {};

TEST_F(CopyTest, CopySmallFileCopiesWholeFilesUpToTheLimit) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, kSmallFileMax}) {
    SCOPED_TRACE(size);
    std::string from = sandbox_.Path("from" + std::to_string(size));
    std::string to = sandbox_.Path("to" + std::to_string(size));
    WriteFile(from, Bytes(size));
    WriteFile(to, std::string(kSmallFileMax + 50, 'z'));  // a longer old file is truncated
    EXPECT_EQ(CopySmallFile(from, to), 0);
    EXPECT_EQ(ReadFile(to), Bytes(size));
  }
}

TEST_F(CopyTest, CopySmallFileRefusesWhatItCannotCopyWhole) {
  std::string big = sandbox_.Path("big");
  // One byte over the limit is refused outright, and no shortened target is left behind.
  WriteFile(big, Bytes(kSmallFileMax + 1));
  EXPECT_EQ(CopySmallFile(big, sandbox_.Path("big.copy")), -1);
  EXPECT_FALSE(Exists(sandbox_.Path("big.copy")));

  std::string missing = sandbox_.Path("missing");
  EXPECT_EQ(CopySmallFile(missing, sandbox_.Path("x")), -1);
  EXPECT_NE(LogText().find("can't open2 " + missing + " for reading"), std::string::npos);

  std::string small = sandbox_.Path("small");
  WriteFile(small, "abc");
  std::string unwritable = sandbox_.Path("no/dir/x");
  EXPECT_EQ(CopySmallFile(small, unwritable), -1);
  EXPECT_NE(LogText().find("can't open " + unwritable + " for writing"), std::string::npos);

  // /dev/full opens for writing but fails writes with "no space left", so the error arises after
  // both files are open.
  EXPECT_EQ(CopySmallFile(small, "/dev/full"), -1);
}

TEST_F(CopyTest, CopyOneFileCopiesEverySizeAndReportsProgress) {
  struct Case {
    const char* name;
    size_t size;
    int64_t total;
    int64_t base;
    std::vector<int> percents;
  };
  // A percentage is (base + bytes copied so far) * 100 / total, rounded down, with one report per
  // chunk of up to 8192 bytes. With base 20000 and total 40000 the first chunk gives 28192 / 40000
  // = 70, the next 36384 / 40000 = 90 and the last 100. An empty file reports nothing, and a total
  // of 0 reports 100 instead of dividing by zero.
  const Case cases[] = {
      {"empty", 0, 100, 0, {}},
      {"one byte", 1, 4, 1, {50}},
      {"one chunk", 8192, 8192, 0, {100}},
      {"chunk and a byte", 8193, 16386, 0, {49, 50}},
      {"three chunks after a base", 20000, 40000, 20000, {70, 90, 100}},
      {"no total", 10, 0, 0, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string from = sandbox_.Path(std::string("in ") + c.name);
    std::string to = sandbox_.Path(std::string("out ") + c.name);
    WriteFile(from, Bytes(c.size));
    std::vector<int> percents;
    // The return value counts this file's bytes alone, without the base.
    EXPECT_EQ(copyOneFile(from, to, c.total, c.base, Record, &percents), static_cast<int64_t>(c.size));
    EXPECT_EQ(ReadFile(to), Bytes(c.size));
    EXPECT_EQ(percents, c.percents);
    // The callback is optional: a null one must not change the copy or its result.
    EXPECT_EQ(copyOneFile(from, to + ".2", c.total, c.base, nullptr, nullptr), static_cast<int64_t>(c.size));
    EXPECT_EQ(ReadFile(to + ".2"), Bytes(c.size));
  }
}

TEST_F(CopyTest, CopyOneFileFailures) {
  std::string from = sandbox_.Path("from");
  WriteFile(from, Bytes(20000));
  EXPECT_EQ(copyOneFile(sandbox_.Path("missing"), sandbox_.Path("x"), 1, 0, nullptr, nullptr), -1);
  EXPECT_FALSE(Exists(sandbox_.Path("x")));
  EXPECT_EQ(copyOneFile(from, sandbox_.Path("no/dir"), 1, 0, nullptr, nullptr), -1);
  // A source that fills whole chunks fails while it is being written, and the log names the 8192
  // bytes of the chunk.
  EXPECT_EQ(copyOneFile(from, "/dev/full", 20000, 0, nullptr, nullptr), KT_ERROR_DISK_FULL);
  EXPECT_NE(LogText().find("copyOneFile: fwrite error 8192"), std::string::npos) << LogText();
  // A small file fails only when the buffered bytes reach the disk at close.
  std::string tiny = sandbox_.Path("tiny");
  WriteFile(tiny, "12345");
  EXPECT_EQ(copyOneFile(tiny, "/dev/full", 5, 0, nullptr, nullptr), KT_ERROR_DISK_FULL);
  // A directory opens for reading but cannot be read.
  EXPECT_EQ(copyOneFile(sandbox_.path(), sandbox_.Path("dir.copy"), 1, 0, nullptr, nullptr),
            KT_ERROR_DISK_WRITE);
}

TEST_F(CopyTest, CopyDirCopiesTreeWithEmptyFoldersAndSkipsLinks) {
  std::string from = sandbox_.Path("src");
  std::filesystem::create_directories(from + "/a/b");
  std::filesystem::create_directories(from + "/empty");
  WriteFile(from + "/top", Bytes(10000));
  WriteFile(from + "/a/mid", Bytes(300));
  WriteFile(from + "/a/b/leaf", Bytes(0));
  std::string outside = sandbox_.Path("outside");
  std::filesystem::create_directories(outside);
  WriteFile(outside + "/secret", "s");
  // Both links have valid targets outside the tree, so their absence from the copy means that they
  // were skipped, not that they were broken.
  std::filesystem::create_directory_symlink(outside, from + "/a/dirlink");
  std::filesystem::create_symlink(outside + "/secret", from + "/filelink");

  std::string to = sandbox_.Path("dst");
  std::vector<int> percents;
  // 10300 is 10000 + 300 + 0, the sum of the three files, so the last report reaches 100.
  EXPECT_EQ(CopyDir(from, to, 10300, 0, Record, &percents), 10300);
  EXPECT_EQ(ReadFile(to + "/top"), Bytes(10000));
  EXPECT_EQ(ReadFile(to + "/a/mid"), Bytes(300));
  EXPECT_TRUE(Exists(to + "/a/b/leaf"));
  EXPECT_TRUE(std::filesystem::is_directory(to + "/empty"));
  EXPECT_TRUE(std::filesystem::is_empty(to + "/empty"));
  EXPECT_FALSE(Exists(to + "/a/dirlink"));
  EXPECT_FALSE(Exists(to + "/filelink"));
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  // Folder entries come in no fixed order, so the exact steps can vary; what must hold is that
  // progress carries on from file to file and does not fall back.
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_LE(percents[i - 1], percents[i]);
}

TEST_F(CopyTest, CopyDirFailures) {
  std::string from = sandbox_.Path("src");
  std::filesystem::create_directories(from + "/sub");
  WriteFile(from + "/sub/f", "f");

  // A missing source folder is no error here: it counts as zero bytes copied, and no target folder
  // is made.
  EXPECT_EQ(CopyDir(sandbox_.Path("missing"), sandbox_.Path("dst1"), 1, 0, nullptr, nullptr), 0);
  EXPECT_FALSE(Exists(sandbox_.Path("dst1")));

  // A path below a plain file cannot be created, whatever rights the process has.
  WriteFile(sandbox_.Path("plain"), "p");
  std::string blocked = sandbox_.Path("plain/dst");
  EXPECT_EQ(CopyDir(from, blocked, 1, 0, nullptr, nullptr), KT_ERROR_MKDIR);
  EXPECT_NE(LogText().find("error MkDir dir [" + blocked + "]\n"), std::string::npos);

  // A target sub-folder blocked by a file: refused and named, the file left as it was.
  std::string to = sandbox_.Path("dst2");
  std::filesystem::create_directories(to);
  WriteFile(to + "/sub", "in the way");
  ExtractReport report;
  EXPECT_EQ(CopyDir(from, to, 1, 0, nullptr, nullptr, &report), KT_ERROR_LINK_REFUSED);
  // The report names the refused entry relative to the target folder, not by its full path.
  EXPECT_EQ(report.refused, std::vector<std::string>{"sub"});
  EXPECT_EQ(ReadFile(to + "/sub"), "in the way");
}

}  // namespace
