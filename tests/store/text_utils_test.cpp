/*
 * Runs the text helpers over tables of inputs and expected results: number formatting, message
 * escaping, line-end conversion, searches and comparisons that ignore letter case, trimming, and a
 * loose address check. Output strings start as "old", so a helper that appended instead of
 * replacing would fail. Where a helper comes in two forms, both are held to the same expected
 * value.
 */
#include "store/text_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

TEST(TextUtilsTest, FormatSize) {
  struct Case {
    uint32_t bytes;
    const char* text;
  };
  // The unit follows from the byte count before rounding: 1048575 is below 1048576, so it stays in
  // KB although 1023.999 prints as 1024.00. Values are rounded, not cut: 5368709 / 1048576 is just
  // under 5.12 and prints as 5.12.
  const Case cases[] = {
      {0, "0 bytes"},           {1023, "1023 bytes"}, {1024, "1.00 KB"},          {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},  {1048576, "1.00 MB"}, {1073741823, "1024.00 MB"}, {1073741824, "1.00 GB"},
      {4294967295u, "4.00 GB"}, {5368709, "5.12 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string out = "old";
    FormatSize(c.bytes, out);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(FormatSize(c.bytes), c.text);
  }
}

TEST(TextUtilsTest, FormatThousands) {
  struct Case {
    uint64_t number;
    const char* text;
  };
  // Groups are counted from the right, so 1234567 starts with a group of one digit. With 3 or 6
  // digits the first group is full and no comma may stand in front. UINT64_MAX covers the longest
  // result, 20 digits.
  const Case cases[] = {
      {0, "0"},
      {123, "123"},
      {1000, "1,000"},
      {100000, "100,000"},
      {999999, "999,999"},
      {1234567, "1,234,567"},
      {UINT64_MAX, "18,446,744,073,709,551,615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "old";
    FormatThousands(c.number, out);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(FormatThousands(c.number), c.text);
  }
}

TEST(TextUtilsTest, EncodeUserMsg) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A percent sign is doubled, CR becomes %r and LF becomes %n, which keeps a real percent
  // distinct from an escape. The last case passes its length, 6, because the zero byte inside
  // would otherwise end the string early.
  const Case cases[] = {
      {"percent and line end", "fifty%\r\ndone", "fifty%%%r%ndone"},
      {"empty", "", ""},
      {"only specials", "%%\n\n", "%%%%%n%n"},
      {"other bytes kept", std::string("a\tb\0c\xff", 6), std::string("a\tb\0c\xff", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "old";
    EncodeUserMsg(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

TEST(TextUtilsTest, LineEnds) {
  struct Case {
    const char* name;
    const char* in;
    const char* crlf;
    const char* stripped;
  };
  // Both conversions drop each CR, and ToCrLf then puts one before each LF. That is why "a\r\nb"
  // keeps a single CR instead of gaining a second, and why a lone CR vanishes either way.
  const Case cases[] = {
      {"lf", "a\nb\n", "a\r\nb\r\n", "a\nb\n"},
      {"crlf", "a\r\nb", "a\r\nb", "a\nb"},
      {"lone cr", "a\rb\r", "ab", "ab"},
      {"doubled", "\n\n", "\r\n\r\n", "\n\n"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "old";
    EXPECT_EQ(ToCrLf(c.in, &out), 0);
    EXPECT_EQ(out, c.crlf);
    // out still holds the ToCrLf result here, so StripCr must replace it too.
    EXPECT_EQ(StripCr(c.in, &out), 0);
    EXPECT_EQ(out, c.stripped);
  }
  std::string out;
  EXPECT_EQ(ToCrLf(nullptr, &out), -1);
  EXPECT_EQ(ToCrLf("x", nullptr), -1);
  EXPECT_EQ(StripCr(nullptr, &out), -1);
  EXPECT_EQ(StripCr("x", nullptr), -1);
}

TEST(TextUtilsTest, FindNoCase) {
  constexpr size_t npos = std::string::npos;
  struct Case {
    const char* haystack;
    const char* needle;
    size_t n;  // for FindNoCaseN
    size_t whole;
    size_t prefix;
  };
  // n limits how many leading characters of the needle FindNoCaseN compares; past the needle's
  // length it has no further effect. In "xxHTTP/1.0" the whole needle fails on its last digit, but
  // its first 6 characters match at index 2. "aaB" needs the search to restart at index 1 after a
  // partial match at 0. An empty needle, or n of 0, is found at 0.
  const Case cases[] = {
      {"Content-Length: 5", "content-length:", 7, 0, 0},
      {"xxHTTP/1.0", "http/1.1", 6, npos, 2},
      {"abc", "ABCD", 3, npos, 0},
      {"abc", "", 0, 0, 0},
      {"", "a", 1, npos, npos},
      {"aaB", "AB", 2, 1, 1},
      {"[\\]", "{|}", 3, npos, npos},  // only letters fold
      {"short", "RT and more", 2, npos, 3},
      {"n", "N", 99, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle);
    EXPECT_EQ(FindNoCase(c.haystack, c.needle), c.whole);
    EXPECT_EQ(FindNoCaseN(c.haystack, c.needle, c.n), c.prefix);
  }
}

TEST(TextUtilsTest, SuffixesNoCase) {
  struct Case {
    const char* text;
    const char* suffix;
    bool ends;
    const char* cut;
  };
  // One suffix at most is cut, so "a\n\n" keeps its first line feed. An empty suffix matches and
  // removes nothing, and a suffix equal to the text leaves it empty.
  const Case cases[] = {
      {"line\n", "\n", true, "line"}, {"Report.TXT", ".txt", true, "Report"},
      {"abc", "abcd", false, "abc"},  {"abc", "ABC", true, ""},
      {"abc", "", true, "abc"},       {"a\n\n", "\n", true, "a\n"},
      {"abc", "b", false, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.suffix);
    EXPECT_EQ(EndsWithNoCase(c.text, c.suffix), c.ends);
    std::string text = c.text;
    // The return value is the number of characters removed: "Report.TXT" has 10 and "Report" has
    // 6, so 4; without a match it is 0.
    size_t expected = std::string(c.text).size() - std::string(c.cut).size();
    EXPECT_EQ(CutSuffixNoCase(text, c.suffix), expected);
    EXPECT_EQ(text, c.cut);
  }
}

TEST(TextUtilsTest, EqualsAndStartsWithNoCase) {
  struct Case {
    const char* name;
    std::string_view a, b;
    bool equals, starts;  // EqualsNoCase(a, b), StartsWithNoCase(a, b)
  };
  // Folding covers ASCII letters only, so the bytes 0xC4 and 0xE4 stay different although they too
  // are 0x20 apart. A prefix longer than the text never matches.
  const Case cases[] = {
      {"same", "Content-Length", "content-length", true, true},
      {"prefix only", "HTTPS://host", "https:", false, true},
      {"longer prefix", "http", "http:", false, false},
      {"other letter", "Connection", "Connectiom", false, false},
      {"empty prefix", "abc", "", false, true},
      {"both empty", "", "", true, true},
      {"not a letter", "[", "{", false, false},  // 0x5B and 0x7B differ by 0x20 but are no letters
      {"high bytes kept", "\xC4x", "\xE4x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equals);
    EXPECT_EQ(StartsWithNoCase(c.a, c.b), c.starts);
  }
}

TEST(TextUtilsTest, TrimBlanks) {
  struct Case {
    const char* name;
    std::string_view in, out;
  };
  // Only spaces and tabs at the two ends go. In "\r a\n" the CR stops the trimming at once, so the
  // space behind it stays as well.
  const Case cases[] = {
      {"spaces and tabs", " \t a b \t ", "a b"},
      {"nothing to trim", "ab", "ab"},
      {"only blanks", " \t ", ""},
      {"empty", "", ""},
      {"line ends stay", "\r a\n", "\r a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimBlanks(c.in), c.out);
  }
}

TEST(TextUtilsTest, IsEmailAddress) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The table asks only for both '@' and '.', in either order and with nothing required around
  // them: "@." passes while "a@b" fails for want of a dot.
  const Case cases[] = {
      {"a@b.com", true}, {"first.last@host", true},
      {".@", true},      {"@.", true},
      {"abc", false},    {"a@b", false},
      {"a.b", false},    {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsEmailAddress(c.text), c.ok);
    EXPECT_EQ(IsEmailAddress(std::string(c.text)), c.ok);
  }
  // A null pointer is accepted input and counts as no address.
  EXPECT_FALSE(IsEmailAddress(static_cast<const char*>(nullptr)));
}

}  // namespace
