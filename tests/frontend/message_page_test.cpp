/*
 * Checks the two conversions behind the message page: MessagePageView turns a MessageSheet into
 * the texts, lists and flags the page shows, and TakeOverFields brings the edited values back as
 * DraftFields and marks the sheet modified. Each test fills a sheet through the fixture's Fill and
 * compares the plain values returned, so no window is needed. The view cases vary folder, editable
 * state and attachment count. The take-over cases cover splitting of receivers, sizes read again
 * from disk and the limit on the message text.
 */
#include "frontend/message_page.h"

#include <gtest/gtest.h>

#include "frontend/desktop_rules.h"
#include "store/accounts.h"
#include "support/logged_test.h"

using testing_support::WriteFile;

namespace {

class MessagePageTest : public testing_support::LoggedTest {
 protected:
  // A sheet of folder with a sender, two receivers (one known by its account name only), a
  // two-line body and attachments when given.
  static void Fill(MessageSheet* sheet, const std::string& folder, bool editable, int attachments) {
    InitJob(&sheet->job);
    // The list has to exist before the loop below writes names and sizes through job.attachments.
    NewAttachmentList(&sheet->job);
    sheet->folder = folder;
    sheet->editable = editable;
    sheet->mode = (folder == "Inbox" || folder == "Incoming") ? 1 : 2;
    Job& job = sheet->job;
    job.senderEmail = "ann@example.net";
    job.nReceivers = 2;
    job.receiverEmail[0] = "bob@example.org";
    // Only the account name is set here, so the view has to derive the address by dropping "/MAC".
    job.receiverAcct[1] = "carol@example.com/MAC";
    job.subject = "Trip";
    job.body = "a\nb";
    for (int i = 0; i < attachments; ++i) {
      job.attachments->names[i] = "f" + std::to_string(i);
      job.attachments->sizes[i] = 10 + i;
    }
    job.attachments->count = attachments;
  }
};

TEST_F(MessagePageTest, WhatEachFolderShows) {
  struct Case {
    const char* folder;
    bool editable;
    int attachments;
    bool compose, saveAttachments, replyForward, extract;
  };
  // Compose needs both Drafts and the editable flag. Inbox without attachments loses save and
  // extract but keeps reply, while Incoming offers extract alone.
  const Case cases[] = {
      {"Drafts", true, 1, true, false, false, false},  {"Drafts", false, 1, false, false, false, false},
      {"Inbox", false, 2, false, true, true, true},    {"Inbox", false, 0, false, false, true, false},
      {"Sent", false, 1, false, false, true, false},   {"Incoming", false, 1, false, false, false, true},
      {"Outgoing", false, 1, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + (c.editable ? " editable" : "") + " " + std::to_string(c.attachments));
    MessageSheet sheet;
    Fill(&sheet, c.folder, c.editable, c.attachments);
    // The sender stands second in the account list, so the expected index 1 can't be mistaken for
    // a default of 0.
    PageView view = MessagePageView(sheet, {"zed@example.net", "ann@example.net"});
    EXPECT_EQ(view.compose, c.compose);
    EXPECT_EQ(view.showSaveAttachments, c.saveAttachments);
    EXPECT_EQ(view.showReplyForward, c.replyForward);
    EXPECT_EQ(view.extractEnabled, c.extract);
    EXPECT_EQ(view.toText, "bob@example.org, carol@example.com");
    EXPECT_EQ(view.body, "a\r\nb");
    EXPECT_EQ(view.fromIndex, 1);
    EXPECT_EQ(view.attachments.size(), static_cast<size_t>(c.attachments));
  }
}

TEST_F(MessagePageTest, FromListTakesAnUnknownSenderAndTheFirstAccountWithoutOne) {
  MessageSheet sheet;
  Fill(&sheet, "Drafts", true, 0);
  // The sender is not among the accounts, so it is appended: one account becomes a list of two and
  // the selection is index 1.
  PageView view = MessagePageView(sheet, {"zed@example.net"});
  EXPECT_EQ(view.fromList, (std::vector<std::string>{"zed@example.net", "ann@example.net"}));
  EXPECT_EQ(view.fromIndex, 1);
  sheet.job.senderEmail.clear();
  EXPECT_EQ(MessagePageView(sheet, {"zed@example.net"}).fromIndex, 0);
  EXPECT_EQ(MessagePageView(sheet, {}).fromIndex, -1);
}

TEST_F(MessagePageTest, TakeOverSplitsToAndMeasuresRowsAgain) {
  WriteFile(sandbox_.Path("grown.bin"), std::string(300, 'g'));
  MessageSheet sheet;
  Fill(&sheet, "Drafts", true, 0);
  sheet.modified = false;
  // The To text splits at semicolons and commas, "nobody" is dropped because it holds no address,
  // and the blank at the end is trimmed. The row sizes 5 and 7 are stale: the file on disk has 300
  // bytes and the missing one counts as 0.
  DraftFields fields = TakeOverFields(&sheet, "Bob <bob@example.org>; nobody, carol@example.com ", "S", "t",
                                      {"ann@example.net"}, 0,
                                      {{sandbox_.Path("grown.bin"), 5}, {sandbox_.Path("gone"), 7}});
  EXPECT_EQ(fields.receivers, (std::vector<std::string>{"Bob <bob@example.org>", "carol@example.com"}));
  EXPECT_EQ(fields.from, "ann@example.net");
  EXPECT_EQ(fields.attachmentSizes, (std::vector<int64_t>{300, 0}));
  EXPECT_TRUE(sheet.modified);
  // Index 3 lies past the single account, which gives an empty sender instead of a read outside
  // the list.
  EXPECT_EQ(TakeOverFields(&sheet, "", "", "", {"ann@example.net"}, 3, {}).from, "");
}

// The message text Save and Send take holds at most 512000 characters, counted as characters, not
// bytes.
TEST_F(MessagePageTest, TakeOverKeepsTheMessageTextWithinItsLimit) {
  MessageSheet sheet;
  Fill(&sheet, "Drafts", true, 0);
  std::string longText;
  for (size_t i = 0; i < kMaxMessageTextChars + 5; ++i) longText += "\xC3\xA9";
  const DraftFields cut = TakeOverFields(&sheet, "bob@example.org", "S", longText, {"ann@example.net"}, 0, {});
  EXPECT_EQ(Utf8CharCount(cut.body), kMaxMessageTextChars);
  // Each character takes two bytes in UTF-8, so a cut that counted bytes would keep only half as
  // many characters.
  EXPECT_EQ(cut.body.size(), 2 * kMaxMessageTextChars);
  const std::string atLimit(kMaxMessageTextChars, 'x');
  EXPECT_EQ(TakeOverFields(&sheet, "bob@example.org", "S", atLimit, {"ann@example.net"}, 0, {}).body, atLimit);
}

}  // namespace
