/*
 * Checks the two limits on a message's attachment list, the number of rows and the total size.
 * Going over either one shows a single box, which the fixture records, and the rows accepted
 * before it stay in the list.
 */
#include "frontend/attachment_rows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "engine/message_box.h"
#include "platform/file_layer.h"
#include "support/logged_test.h"

using testing_support::WriteFile;

namespace {

class AttachmentRowsTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    SetMessageBoxHandler([this](const std::string& text, const std::string&, int) {
      boxes_.push_back(text);
      return KT_IDOK;
    });
  }
  void TearDown() override {
    SetMessageBoxHandler({});
    LoggedTest::TearDown();
  }
  std::vector<std::string> boxes_;
};

TEST_F(AttachmentRowsTest, FiftyRowsAtMost) {
  std::vector<std::string> paths;
  // 52 files are two more than fit. One box instead of two shows that adding stops at the first
  // file over the limit.
  for (int i = 0; i < 52; ++i) {
    paths.push_back(sandbox_.Path("f" + std::to_string(i)));
    WriteFile(paths.back(), "x");
  }
  std::vector<AttachmentRow> rows;
  EXPECT_EQ(AddAttachmentRows(&rows, paths), 50);
  EXPECT_EQ(rows.size(), 50u);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Sorry, even Cargolane has its limits. Each message much have fewer than 50 attachments.");
}

TEST_F(AttachmentRowsTest, TotalMustStayBelowTwoGigabytes) {
  // A sparse file of 2147483647 bytes: with one more byte the total reaches the limit.
  const std::string big = sandbox_.Path("big");
  WriteFile(big, "");
  ASSERT_EQ(truncate(big.c_str(), 2147483647LL), 0);
  WriteFile(sandbox_.Path("one"), "1");
  KTMkDir(sandbox_.Path("dir"), 0755);
  WriteFile(sandbox_.Path("dir/one"), "1");
  std::vector<AttachmentRow> rows;
  // The big file brings the total to 2147483647, and the single byte inside the folder would make
  // it 2147483648, so the folder is refused and "one" is not tried.
  EXPECT_EQ(AddAttachmentRows(&rows, {big, sandbox_.Path("missing"), sandbox_.Path("dir"), sandbox_.Path("one")}),
            1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size, 2147483647LL);
  ASSERT_EQ(boxes_.size(), 1u);  // the missing path is skipped silently, the folder stops the rest
  EXPECT_EQ(boxes_[0], "Sorry, mail size is too big");
  // Repeated and out-of-range indexes are harmless: row 0 goes once, and 5 matches nothing.
  RemoveAttachmentRows(&rows, {0, 0, 5});
  EXPECT_TRUE(rows.empty());
}

}  // namespace
