/*
 * Checks how a job snapshot becomes the texts of a transfer's cell and progress bar. ProgressOf
 * works out the percentage, the cell and a list of captions from longest to shortest, and
 * FittingCaption takes the first one its width test accepts. A null snapshot stands for a job that
 * is not live.
 */
#include "frontend/transfer_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/job_snapshot.h"

namespace {

// A bar narrower than the whole caption gets the longest shorter form that fits, down to the
// percentage alone; the choice never spills past the width.
TEST(TransferProgressTest, TheCaptionFitsItsBar) {
  JobSnapshot s;
  s.fileOffset = 450000;
  s.fileSize = 1000000;
  // At 10000 bytes a second the rate is 10000 / 1024 = 9.8 KB/s, and the 550000 bytes left take 55
  // seconds.
  s.bytesPerSecond = 10000;
  const TransferProgress p = ProgressOf(&s);
  EXPECT_EQ(p.captions, (std::vector<std::string>{"450,000 (45%) 9.8 KB/s, 0:55 left", "450,000 (45%) 9.8 KB/s",
                                                  "45% 9.8 KB/s", "450,000 (45%)", "45%"}));
  struct Case {
    size_t width;  // characters that fit
    // "45% 9.8 KB/s" has exactly 12 characters, so width 12 takes it and 11 does not. At width 1
    // nothing fits and the last caption is returned all the same.
    const char* shown;
  } cases[] = {{80, "450,000 (45%) 9.8 KB/s, 0:55 left"}, {30, "450,000 (45%) 9.8 KB/s"}, {20, "45% 9.8 KB/s"},
               {12, "45% 9.8 KB/s"}, {11, "45%"}, {3, "45%"}, {1, "45%"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(FittingCaption(p.captions, [&](const std::string& t) { return t.size() <= c.width; }), c.shown);
  }
  EXPECT_EQ(ProgressOf(nullptr).captions, std::vector<std::string>{"???"});
}

TEST(TransferProgressTest, Table) {
  struct Case {
    const char* name;
    bool hasLive;
    // An offset of -1 means nothing is confirmed yet, and a rate of -1 that it is not known, which
    // leaves out rate and time left. A size of 0 counts as 100 percent.
    int32_t offset, size, rate;
    bool live;
    int percent;
    const char* cell;
    const char* caption;
  } cases[] = {
      {"no live job", false, 0, 0, 0, false, 0, "???", "???"},
      {"live, nothing confirmed yet", true, -1, 1000, -1, false, 0, "???", "???"},
      {"rate not known yet", true, 450000, 1000000, -1, true, 45, "450,000", "450,000 (45%)"},
      {"rate and time left", true, 450000, 1000000, 10000, true, 45, "450,000",
       "450,000 (45%) 9.8 KB/s, 0:55 left"},
      {"done: no time left", true, 1000000, 1000000, 2097152, true, 100, "1,000,000",
       "1,000,000 (100%) 2.0 MB/s"},
      {"an hour and more", true, 0, 2000000000, 500000, true, 0, "0", "0 (0%) 488.3 KB/s, 1:06:40 left"},
      {"empty package", true, 0, 0, -1, true, 100, "0", "0 (100%)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobSnapshot s;
    s.fileOffset = c.offset;
    s.fileSize = c.size;
    s.bytesPerSecond = c.rate;
    TransferProgress p = ProgressOf(c.hasLive ? &s : nullptr);
    EXPECT_EQ(p.live, c.live);
    EXPECT_EQ(p.percent, c.percent);
    EXPECT_EQ(p.cell, c.cell);
    EXPECT_EQ(p.caption, c.caption);
  }
  EXPECT_EQ(RateText(980), "980 B/s");
  // 725 seconds are 12 * 60 + 5; hours appear only when needed, as 4000 seconds give 1:06:40 in
  // the table.
  EXPECT_EQ(TimeLeftText(725), "12:05 left");
}

}  // namespace
