/*
 * Tests the logger through its two files, log1.dat and log2.dat, which it writes in the working
 * directory. The fixture enters a sandbox and resets the logger; a test then logs and reads the
 * files back. LogResetForTest takes the line count at which the files switch and the size limit
 * applied at start-up, so small values reach both rules quickly. It also returns the logger to its
 * state before LogInit.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>

#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.Enter();
    LogResetForTest(0, 0);
  }
  void TearDown() override { LogResetForTest(0, 0); }

  size_t CountLines(const std::string& text) {
    size_t n = 0;
    // Counts line ends, so an unterminated last line is not included.
    for (char c : text) n += c == '\n';
    return n;
  }

  Sandbox sandbox_;
};

TEST_F(LogTest, WritesPrefixAndMessageAtOrAboveThreshold) {
  LogInit();
  // Levels 40 and 30 are written here while the next test shows 20 and 10 dropped, so the
  // threshold lies above 20 and at or below 30.
  Log(40, "can't create thread\n");
  Log(30, "value [%d]\n", 7);
  std::string text = ReadFile("log1.dat");
  std::regex line40(R"(^T[0-9a-f]+ \d\d/\d\d/\d\d-\d\d:\d\d:\d\d L40 can't create thread\n)");
  EXPECT_TRUE(std::regex_search(text, line40)) << text;
  EXPECT_NE(text.find(" L30 value [7]\n"), std::string::npos) << text;
}

TEST_F(LogTest, BelowThresholdIsNeitherFormattedNorWritten) {
  LogInit();
  // Formatting this pointer as a text would crash.
  const char* invalid = reinterpret_cast<const char*>(uintptr_t{1});
  Log(20, "%s\n", invalid);
  Log(10, "detail\n");
  EXPECT_EQ(ReadFile("log1.dat"), "");
}

TEST_F(LogTest, LogBeforeInitWritesNothing) {
  EXPECT_EQ(Log(40, "lost\n"), 0);
  EXPECT_FALSE(Exists("log2.dat"));
  EXPECT_TRUE(ReadFile("log1.dat").empty());
}

TEST_F(LogTest, AppendRuleAtStartUp) {
  struct Case {
    const char* name;
    long existing;
    bool kept;
  };
  const Case cases[] = {{"just below the limit is appended to", 99, true},
                        {"at the limit is emptied", 100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset has to come first in each round: it lets LogInit act again, and LogInit then
    // judges the prepared file. The limit is 100 bytes, so 99 are kept and 100 are not.
    LogResetForTest(0, 100);
    WriteFile("log1.dat", std::string(static_cast<size_t>(c.existing), 'x'));
    LogInit();
    Log(40, "after\n");
    std::string text = ReadFile("log1.dat");
    EXPECT_EQ(text.rfind(std::string(static_cast<size_t>(c.existing), 'x'), 0) == 0, c.kept);
    EXPECT_NE(text.find("after\n"), std::string::npos);
  }
}

TEST_F(LogTest, FilesAlternateAtTheSwitchCount) {
  LogResetForTest(3, 0);
  WriteFile("log2.dat", "old content\n");
  LogInit();
  for (int i = 1; i <= 3; ++i) Log(40, "a%d\n", i);
  EXPECT_EQ(CountLines(ReadFile("log1.dat")), 3u);
  // The fourth line goes to a fresh "log2.dat"; its old content is gone.
  Log(40, "b1\n");
  std::string second = ReadFile("log2.dat");
  EXPECT_EQ(second.find("old content"), std::string::npos);
  EXPECT_NE(second.find("b1\n"), std::string::npos);
  // Then 4 lines later (the switch line plus 3) back to a fresh "log1.dat".
  for (int i = 2; i <= 4; ++i) Log(40, "b%d\n", i);
  EXPECT_EQ(CountLines(ReadFile("log2.dat")), 4u);
  Log(40, "c1\n");
  std::string first = ReadFile("log1.dat");
  EXPECT_EQ(first.find("a1"), std::string::npos);
  EXPECT_NE(first.find("c1\n"), std::string::npos);
}

TEST_F(LogTest, LongMessageIsCut) {
  LogInit();
  std::string big(kLogMessageMax + 500, 'm');
  Log(40, "%s", big.c_str());
  std::string text = ReadFile("log1.dat");
  // " L40 " has 5 characters, so start is the first character of the message. The limit covers the
  // message alone, without the prefix, and the cut text gets no line end.
  size_t start = text.find(" L40 ") + 5;
  EXPECT_EQ(text.size() - start, static_cast<size_t>(kLogMessageMax));
}

TEST_F(LogTest, SysErrorNamesLabelAndRuntimeText) {
  LogInit();
  // This call fails and sets errno, which supplies the logged text, so nothing that could change
  // errno may come before LogSysError.
  FILE* f = fopen("missing-file", "rb");
  ASSERT_EQ(f, nullptr);
  LogSysError("fopen");
  std::string text = ReadFile("log1.dat");
  EXPECT_NE(text.find(" L40 ST _strerror: [fopen][No such file or directory\n]\n"), std::string::npos)
      << text;
}

TEST_F(LogTest, LoggingKeepsErrno) {
  LogResetForTest(1, 0);  // every second line switches files, which touches errno
  LogInit();
  for (int i = 0; i < 4; ++i) {
    // EDOM is a maths error that file calls do not normally set, so a change made by the logger
    // would show.
    errno = EDOM;
    Log(40, "line %d\n", i);
    EXPECT_EQ(errno, EDOM);
  }
}

TEST_F(LogTest, SecondInitDoesNothing) {
  LogInit();
  Log(40, "one\n");
  LogInit();
  Log(40, "two\n");
  std::string text = ReadFile("log1.dat");
  EXPECT_NE(text.find("one\n"), std::string::npos);
  EXPECT_NE(text.find("two\n"), std::string::npos);
}

}  // namespace
