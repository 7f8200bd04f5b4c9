/*
 * Checks the log that writes to log1.dat and log2.dat in turn and can copy its lines to a journal
 * or standard error. LogInit has to run before Log writes anything; from then on each line passes
 * the level threshold, gets its prefix and goes to the current file. LogResetForTest takes the
 * lines per file and the size limit for appending, and clears the state that would otherwise pass
 * from test to test.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

// Runs each test inside a sandbox directory, since the log files are opened by relative name.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.Enter();
    LogResetForTest(0, 0);
  }
  void TearDown() override {
    // The copy switch and the sink are process-wide, so they are turned off even for tests that
    // never set them.
    LogCopyToStderr(false);
    LogSetJournalSink(nullptr);
    LogResetForTest(0, 0);
  }

  size_t CountLines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }

  Sandbox sandbox_;
};

// Together with the next test this places the threshold between 20 and 30: level 30 is written,
// level 20 is not.
TEST_F(LogTest, WritesPrefixAndMessageAtOrAboveThreshold) {
  LogInit();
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
    // The reset makes LogInit work again in the same process; without it the second case would not
    // apply the limit of 100 bytes at all.
    LogResetForTest(0, 100);
    WriteFile("log1.dat", std::string(static_cast<size_t>(c.existing), 'x'));
    LogInit();
    Log(40, "after\n");
    std::string text = ReadFile("log1.dat");
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // old content still begins the file.
    EXPECT_EQ(text.rfind(std::string(static_cast<size_t>(c.existing), 'x'), 0) == 0, c.kept);
    EXPECT_NE(text.find("after\n"), std::string::npos);
  }
}

TEST_F(LogTest, FilesAlternateAtTheSwitchCount) {
  // With a count of 3, log1.dat takes a1 to a3 and b1 causes the switch. The line that switches is
  // not counted, so log2.dat holds four lines, b1 to b4, before c1 goes back.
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
  // The 5 is the length of " L40 ", so only the message is measured: the limit leaves out the
  // prefix, and nothing is added after the cut.
  size_t start = text.find(" L40 ") + 5;
  EXPECT_EQ(text.size() - start, static_cast<size_t>(kLogMessageMax));
}

TEST_F(LogTest, SysErrorNamesLabelAndRuntimeText) {
  LogInit();
  FILE* f = fopen("missing-file", "rb");
  ASSERT_EQ(f, nullptr);
  // The text comes from errno, so nothing that may change errno can stand between the failed fopen
  // and this call.
  LogSysError("fopen");
  std::string text = ReadFile("log1.dat");
  EXPECT_NE(text.find(" L40 ST _strerror: [fopen][No such file or directory\n]\n"), std::string::npos)
      << text;
}

TEST_F(LogTest, LoggingKeepsErrno) {
  LogResetForTest(1, 0);  // every second line switches files, which touches errno
  LogInit();
  for (int i = 0; i < 4; ++i) {
    // EDOM is a mathematics error that file calls do not set, so any errno left behind by a file
    // switch would show. It is set anew for each line to check each call alone.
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

struct JournalEntry {
  int priority;
  std::string text;
};
// CaptureEntry has no object to keep its state in, so the entries and its answer are globals, and
// a test has to set both before it installs the sink.
std::vector<JournalEntry> gEntries;
// 0 means the journal took the line, and -1 that it refused it.
int gSinkResult = 0;
int CaptureEntry(int priority, const char* line) {
  gEntries.push_back({priority, line});
  return gSinkResult;
}

// Under a journal every line is one entry with its priority and without the log's time stamp;
// the log file keeps its own form.
TEST_F(LogTest, JournalCopyCarriesThePriorityAndNoTimeStamp) {
  LogInit();
  gEntries.clear();
  gSinkResult = 0;
  LogCopyToStderr(true);
  LogSetJournalSink(CaptureEntry);
  Log(40, "database failed: %s\n", "ERROR:  relation \"jobs\" does not exist\nLINE 1: SELECT 1 FROM jobs\n");
  Log(30, "listening on [%d]\n", 443);
  ASSERT_EQ(gEntries.size(), 2u);
  // Line breaks inside the message do not split the entry. Two stand at the end: one from the
  // message and one from the format.
  const std::regex entry40(
      R"(^T[0-9a-f]+ L40 database failed: ERROR:  relation "jobs" does not exist\nLINE 1: SELECT 1 FROM jobs\n\n$)");
  // Level 40 maps to syslog priority 3 (error), 30 to 5 (notice), and 20 and 10 to 7 (debug).
  EXPECT_EQ(gEntries[0].priority, 3);
  EXPECT_TRUE(std::regex_match(gEntries[0].text, entry40)) << gEntries[0].text;
  EXPECT_EQ(gEntries[1].priority, 5);
  EXPECT_TRUE(std::regex_match(gEntries[1].text, std::regex(R"(^T[0-9a-f]+ L30 listening on \[443\]\n$)")))
      << gEntries[1].text;
  const std::string file = ReadFile("log1.dat");
  EXPECT_TRUE(std::regex_search(file, std::regex(R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d L30 listening on \[443\]\n)"))) << file;
  EXPECT_EQ(LogPriority(20), 7);
  EXPECT_EQ(LogPriority(10), 7);
}

// A journal that does not take the line: standard error in the journal's stream form.
TEST_F(LogTest, JournalThatRefusesFallsBackToThePriorityPrefix) {
  LogInit();
  gEntries.clear();
  gSinkResult = -1;
  const std::string errPath = sandbox_.Path("stderr.txt");
  fflush(stderr);
  // freopen closes the old stream, so a duplicate of descriptor 2 is kept to restore it later.
  const int saved = dup(2);
  FILE* redirected = freopen(errPath.c_str(), "w", stderr);
  ASSERT_NE(redirected, nullptr);
  LogCopyToStderr(true);
  LogSetJournalSink(CaptureEntry);
  Log(40, "refused\n");
  fflush(stderr);
  // The flush before this writes out what is still buffered while descriptor 2 points at the file;
  // the restore then sends later output to the old place.
  dup2(saved, 2);
  close(saved);
  const std::string err = ReadFile(errPath);
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(^<3>T[0-9a-f]+ L40 refused\n$)"))) << err;
  // The sink was still asked once; its refusal is what leads to the line on standard error.
  EXPECT_EQ(gEntries.size(), 1u);
}

}  // namespace
