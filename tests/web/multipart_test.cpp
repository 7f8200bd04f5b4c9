/*
 * Checks that a multipart/form-data body yields the same parts however it is cut into reads, and
 * that malformed bodies are refused. ReadAll drives a MultipartReader whose three callbacks fill a
 * Seen, which the tests compare with the known content. Done() comes after the last Feed(), since
 * a missing closing boundary shows only at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/webapp/multipart.h"

using namespace std::string_literals;

namespace {

// parts[i] and data[i] belong to the same part: the part callback appends to both, so an empty
// file still has its entry in data.
struct Seen {
  std::vector<MultipartPart> parts;
  std::vector<std::string> data;
  int ends = 0;
};

// Feeds body in pieces of `step` bytes (0: whole) and records what the reader hands on.
bool ReadAll(const std::string& boundary, const std::string& body, size_t step, Seen& seen) {
  MultipartReader r(
      boundary,
      [&](const MultipartPart& p) {
        seen.parts.push_back(p);
        seen.data.emplace_back();
        return true;
      },
      [&](std::string_view d) {
        // Content may come in several pieces; back() relies on the part callback having run first.
        seen.data.back().append(d);
        return true;
      },
      [&] {
        ++seen.ends;
        return true;
      });
  if (step == 0) return r.Feed(body) && r.Done();
  for (size_t i = 0; i < body.size(); i += step) {
    if (!r.Feed(std::string_view(body).substr(i, step))) return false;
  }
  return r.Done();
}

// What Chromium sends for a form with a field and two files, one holding a near-boundary.
const std::string kBoundary = "----WebKitFormBoundaryx7";
// The NUL is added as a std::string of its own, because a const char* operand would end at it. The
// first file also holds the delimiter without its final 7, which must come through as data.
const std::string kBody =
    "------WebKitFormBoundaryx7\r\n"
    "Content-Disposition: form-data; name=\"csrf\"\r\n\r\n"
    "abc123\r\n"
    "------WebKitFormBoundaryx7\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"a \\\"q\\\".bin\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"s +
    "line1\r\n------WebKitFormBoundaryx\r\n\r\n--" + std::string(1, '\0') + "end\r\n"
    "------WebKitFormBoundaryx7\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "\r\n"
    "------WebKitFormBoundaryx7--\r\n";

}  // namespace

TEST(Multipart, ReadsFieldsAndFilesWhateverTheReadBoundaries) {
  const std::string body(kBody.data(), kBody.size());
  // CR LF, two dashes and the 24-character boundary make a 28-byte delimiter: step 7 cuts it at
  // least three times, while 29 can hold it whole.
  for (size_t step : {0, 1, 2, 3, 7, 29, 64}) {
    Seen seen;
    ASSERT_TRUE(ReadAll(kBoundary, body, step, seen)) << step;
    ASSERT_EQ(seen.parts.size(), 3u) << step;
    EXPECT_EQ(seen.ends, 3);
    EXPECT_EQ(seen.parts[0].name, "csrf");
    EXPECT_FALSE(seen.parts[0].isFile);
    EXPECT_EQ(seen.data[0], "abc123");
    EXPECT_EQ(seen.parts[1].filename, "a \"q\".bin");
    EXPECT_TRUE(seen.parts[1].isFile);
    EXPECT_EQ(seen.data[1], "line1\r\n------WebKitFormBoundaryx\r\n\r\n--\0end"s) << step;
    EXPECT_TRUE(seen.parts[2].isFile);
    EXPECT_EQ(seen.parts[2].filename, "");
    EXPECT_EQ(seen.data[2], "");
  }
}

TEST(Multipart, RefusesBrokenBodies) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"no closing boundary", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nvalue"},
      {"part without a name", "--b\r\nContent-Disposition: form-data\r\n\r\nv\r\n--b--\r\n"},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nv\r\n--b--\r\n"},
      {"headers never end", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n" + std::string(9000, 'h')},
  };
  for (const Case& c : cases) {
    Seen seen;
    EXPECT_FALSE(ReadAll("b", c.body, 0, seen)) << c.what;
  }
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=----abc"), "----abc");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; charset=utf-8; boundary=\"q r\""), "q r");
  EXPECT_EQ(MultipartBoundary("application/x-www-form-urlencoded"), "");
  // 71 characters is one more than MIME allows for a boundary.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x')), "");
}
