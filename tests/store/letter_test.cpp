/*
 * Pins down the letter file layout shared by WriteLetter and ReadLetter: the first line is the
 * subject and whatever follows its line feed is the body. Tables of cases check the exact bytes
 * written and the exact split on reading, and a round trip feeds the output of one function to the
 * other. The failure tests check the return codes and that a job keeps its fields when nothing
 * could be read.
 */
#include "store/letter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "log/log.h"
#include "model/job.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

class LetterTest : public LoggedTest {};

TEST_F(LetterTest, WritesSubjectLineThenBody) {
  struct Case {
    const char* name;
    std::optional<std::string> subject;
    std::optional<std::string> body;
    std::string bytes;
  };
  // An absent subject and an empty one differ: with the body "text", nullopt gives "text" while ""
  // still writes its line feed and gives "\ntext". The binary body has an explicit length because
  // a plain literal would end at its zero byte.
  const Case cases[] = {
      {"both", "Hello", "line 1\nline 2", "Hello\nline 1\nline 2"},
      {"no subject", std::nullopt, "text", "text"},
      {"no body", "Only", std::nullopt, "Only\n"},
      {"neither", std::nullopt, std::nullopt, ""},
      {"empty subject", "", "text", "\ntext"},
      {"binary body", "s", std::string("a\0b\r\n", 5), std::string("s\na\0b\r\n", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WriteLetter(c.subject, c.body, "letter"), 0);
    EXPECT_EQ(ReadFile("letter"), c.bytes);
  }
}

TEST_F(LetterTest, WriteFailures) {
  EXPECT_EQ(WriteLetter("s", "b", "missing/letter"), -1);
  EXPECT_TRUE(Logged(" L40 can't open1 [missing/letter] for writing\n"));
  EXPECT_TRUE(Logged(" L40 ST _strerror: [fopen][No such file or directory\n]\n"));
  // On Linux /dev/full can be opened but refuses writes, so this reaches the failure after a
  // successful open. The letter is only three bytes, so buffered output may report the error no
  // earlier than the flush or close.
  ASSERT_EQ(symlink("/dev/full", "full"), 0);
  EXPECT_EQ(WriteLetter("s", "b", "full"), -1);
}

TEST_F(LetterTest, ReadsSubjectAndBody) {
  // The subject takes at most 512 characters. Of this 600-character line the 512 's' become the
  // subject, and the 88 't' with their line feed start the body.
  const std::string longLine = std::string(512, 's') + std::string(88, 't');
  struct Case {
    const char* name;
    std::string bytes;
    std::string subject;
    std::string body;
  };
  const Case cases[] = {
      {"subject and body", "Hello\nline 1\nline 2\n", "Hello", "line 1\nline 2\n"},
      {"600-character first line", longLine + "\nrest", std::string(512, 's'),
       std::string(88, 't') + "\nrest"},
      {"first line of exactly 512", std::string(512, 'q') + "\nrest", std::string(512, 'q'), "rest"},
      {"512 characters and nothing else", std::string(512, 'q'), std::string(512, 'q'), ""},
      {"no line feed", "just a subject", "just a subject", ""},
      {"empty subject line", "\nbody", "", "body"},
      {"empty file", "", "", ""},
      {"only one line feed removed", "s\n\n\nb", "s", "\n\nb"},
      {"carriage return stays", "s\r\nb", "s\r", "b"},
      {"binary body", std::string("s\n\0\xff\n", 5), "s", std::string("\0\xff\n", 3)},
      {"long body", "s\n" + std::string(20000, 'b'), "s", std::string(20000, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("letter", c.bytes);
    Job job;
    InitJob(&job);
    // Stale values prove that both fields are overwritten, even by an empty file, which must give
    // empty strings and not nullopt.
    job.subject = "old";
    job.body = "old";
    ASSERT_EQ(ReadLetter("letter", &job), 0);
    ASSERT_TRUE(job.subject.has_value());
    ASSERT_TRUE(job.body.has_value());
    EXPECT_EQ(*job.subject, c.subject);
    // Comparing inside EXPECT_TRUE prints only the sizes on failure, not 20000 bytes.
    EXPECT_TRUE(*job.body == c.body) << job.body->size() << " vs " << c.body.size();
  }
}

TEST_F(LetterTest, RoundTrip) {
  Job job;
  InitJob(&job);
  std::string body = "Dear Bob,\n\nthe files.\n";
  ASSERT_EQ(WriteLetter("Files for you", body, "letter"), 0);
  ASSERT_EQ(ReadLetter("letter", &job), 0);
  EXPECT_EQ(job.subject, "Files for you");
  EXPECT_EQ(job.body, body);
}

TEST_F(LetterTest, MissingLetterLeavesSubjectAndBody) {
  Job job;
  InitJob(&job);
  job.subject = "kept";
  EXPECT_EQ(ReadLetter("nothing-here", &job), KT_ERROR_OPEN);
  EXPECT_EQ(job.subject, "kept");
  EXPECT_FALSE(job.body.has_value());
  EXPECT_FALSE(Exists("nothing-here"));
  // A directory can often be opened for reading and fails only at the first read, yet it must give
  // the same code as a missing file.
  ASSERT_EQ(mkdir("folder", 0755), 0);
  EXPECT_EQ(ReadLetter("folder", &job), KT_ERROR_OPEN);
  EXPECT_EQ(job.subject, "kept");
}

}  // namespace
