/*
 * Runs the page's actions, which are sending a draft, telling who gets it and closing the sheet,
 * against an account store in a sandbox. SetUp installs a message box handler that records each
 * text and its flags and replies with answer_, so a test can steer the reply and see what was
 * asked. Results are read from the entry counts of Drafts and Outgoing, the sheet's state and the
 * sync request.
 */
#include "frontend/page_actions.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "frontend/close_question.h"
#include "model/globals.h"
#include "platform/file_layer.h"
#include "store/mail_store.h"
#include "support/logged_test.h"

using testing_support::Exists;
using testing_support::WriteFile;

namespace {

constexpr const char* kFrom = "ann@example.net";

class PageActionsTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    root_ = sandbox_.Path("root");
    ASSERT_EQ(MakeAccountStore(root_, kFrom), 0);
    KTMkDir(root_ + "/Drafts", 0755);
    // The root directory and the sync request are globals, so they are set afresh for each test.
    KTRootDir = root_;
    ClearNeedSync();
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, int flags) {
      boxes_.push_back(caption + ": " + text);
      flags_.push_back(flags);
      return answer_;
    });
    // The attachment is 3 MiB, enough for packing to report progress, which the cancel test needs
    // to have its callback run.
    WriteFile(sandbox_.Path("big.bin"), std::string(3 << 20, 'b'));
    fields_.from = kFrom;
    fields_.receivers = {"bob@example.org", "carol@example.com"};
    fields_.subject = "Hello";
    fields_.attachmentPaths = {sandbox_.Path("big.bin")};
    fields_.attachmentSizes = {3 << 20};
  }
  void TearDown() override {
    // The handler captures this, so it must be gone before the fixture is destroyed.
    SetMessageBoxHandler({});
    LoggedTest::TearDown();
  }
  int Count(const std::string& dir) { return CountDirEntries(dir); }

  std::string root_;
  std::vector<std::string> boxes_;
  int answer_ = KT_IDYES;
  std::vector<int> flags_;
  DraftFields fields_;
};

TEST_F(PageActionsTest, SendTellsWhoGetsItAndRemovesTheDraft) {
  MessageSheet sheet;
  NewDraft(&sheet);
  // The draft was not saved beforehand: SendFromPage saves it itself, then sends it.
  ASSERT_EQ(SendFromPage(&sheet, root_, fields_, nullptr, nullptr), 0);
  EXPECT_TRUE(boxes_.empty());
  TellDelivery(sheet.job);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0],
            "Cargolane: The mail will be delivered to account: \nbob@example.org\ncarol@example.com\n");
  EXPECT_EQ(Count(root_ + "//Drafts"), 0);
  EXPECT_EQ(Count(root_ + "/" + kFrom + "/Outgoing"), 1);
  EXPECT_EQ(sheet.folder, kFolderOutgoing);
  EXPECT_FALSE(sheet.editable);
}

// Progress callback for packing. The context is the sheet being sent, and setting its cancel
// member to -1 asks the running pack to stop.
void CancelAtFirstChunk(void* ctx, int) { static_cast<MessageSheet*>(ctx)->cancel = -1; }

TEST_F(PageActionsTest, CancelledPackLeavesNothingInOutgoing) {
  MessageSheet sheet;
  NewDraft(&sheet);
  EXPECT_EQ(SendFromPage(&sheet, root_, fields_, CancelAtFirstChunk, &sheet), kSendDeclined);
  EXPECT_TRUE(boxes_.empty());  // a cancel tells nothing
  EXPECT_EQ(Count(root_ + "/" + kFrom + "/Outgoing"), 0);
  EXPECT_EQ(Count(root_ + "//Drafts"), 1);  // the saved draft stays
  EXPECT_EQ(GetNeedSync(), 0);
}

TEST_F(PageActionsTest, CloseQuestion) {
  struct Case {
    const char* name;
    bool editable;
    bool sending;
    int answer;
    int result;
    int drafts;
    size_t boxes;
  };
  const Case cases[] = {
      {"edited, Yes saves", true, false, KT_IDYES, kCloseSaved, 1, 1},
      {"edited, No keeps nothing", true, false, KT_IDNO, kCloseNothing, 0, 1},
      {"edited, Cancel keeps the sheet open", true, false, KT_IDCANCEL, kCloseKeepOpen, 0, 1},
      {"read-only asks nothing", false, false, KT_IDYES, kCloseNothing, 0, 0},
      {"sending cancels and asks nothing", true, true, KT_IDYES, kCloseCancelledPack, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    answer_ = c.answer;
    MessageSheet sheet;
    NewDraft(&sheet);
    sheet.editable = c.editable;
    sheet.sending = c.sending;
    EXPECT_EQ(CloseSheet(&sheet, root_, fields_), c.result);
    EXPECT_EQ(Count(root_ + "//Drafts"), c.drafts);
    ASSERT_EQ(boxes_.size(), c.boxes);
    // flags_ is not cleared between the cases, but its last entry belongs to this one because a
    // box was just counted.
    if (c.boxes) {
      EXPECT_EQ(boxes_[0], "Save Changes: Do you want to save the changes to your Cargolane?");
      EXPECT_EQ(flags_.back(), KT_MB_YESNOCANCEL);  // the question offers Cancel
    }
    // Closing during a send only raises the cancel request. In the other cases it stays 0.
    EXPECT_EQ(sheet.cancel.load(), c.sending ? -1 : 0);
    // The next case counts from an empty Drafts again. The sheet's jobDir already holds the name
    // the save gave the draft.
    if (c.drafts) RemoveTree(root_ + "//Drafts/" + sheet.jobDir);
  }
}

}  // namespace
