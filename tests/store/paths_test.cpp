/*
 * Checks how path components are joined into folder, job and job file paths. The functions share
 * one contract: they return 0 and fill the output string, or return -1 and leave it empty when the
 * path would exceed 2047 bytes.
 */
#include "store/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PathsTest, JoinsComponentsWithOneSeparator) {
  std::string out;
  ASSERT_EQ(MakeFolderPath("/m", "a@b.com", "Inbox", out), 0);
  EXPECT_EQ(out, "/m/a@b.com/Inbox");
  ASSERT_EQ(MakeJobPath("/m", "a@b.com", "Outgoing", "Q1.2", out), 0);
  EXPECT_EQ(out, "/m/a@b.com/Outgoing/Q1.2");
  ASSERT_EQ(MakeJobFilePath("/m", "a@b.com", "Incoming", "123", "info", out), 0);
  EXPECT_EQ(out, "/m/a@b.com/Incoming/123/info");
  ASSERT_EQ(JoinPath("/m/x", "y", out), 0);
  EXPECT_EQ(out, "/m/x/y");
}

// An empty component keeps its separator, so "/m" and "Drafts" around an empty account give
// "/m//Drafts".
TEST(PathsTest, EmptyComponentsAreKept) {
  std::string out;
  ASSERT_EQ(MakeFolderPath("/m", "", "Drafts", out), 0);
  EXPECT_EQ(out, "/m//Drafts");
  ASSERT_EQ(MakeJobFilePath("/m", "", "Drafts", "T1.5", "letter", out), 0);
  EXPECT_EQ(out, "/m//Drafts/T1.5/letter");
  ASSERT_EQ(JoinPath("", "", out), 0);
  EXPECT_EQ(out, "/");
}

TEST(PathsTest, LimitIs2047Bytes) {
  struct Case {
    const char* name;
    size_t length;  // of the whole path
    int result;
  };
  const Case cases[] = {{"at the limit", 2047, 0}, {"one over", 2048, -1}, {"far over", 5000, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "/r" + "/a" + "/b" + "/c" + "/" + name
    std::string name(c.length - 9, 'n');
    std::string out = "previous";
    EXPECT_EQ(MakeJobFilePath("/r", "a", "b", "c", name, out), c.result);
    if (c.result == 0) {
      EXPECT_EQ(out.size(), c.length);
    } else {
      EXPECT_TRUE(out.empty());
    }
    out = "previous";
    // Two empty components still add two separators, hence length - 2.
    std::string root(c.length - 2, 'r');
    EXPECT_EQ(MakeFolderPath(root, "", "", out), c.result);
    EXPECT_EQ(out.empty(), c.result != 0);
  }
}

}  // namespace
