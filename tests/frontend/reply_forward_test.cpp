/*
 * Checks how a stored message becomes the content of a reply or forward draft, and how body text
 * is quoted. The fixture writes small messages to disk under a sandbox root; a test loads one with
 * LoadMessage, passes it to BuildReplyForward and compares the resulting DraftContent, which
 * NewDraftWithContent then turns into an editable sheet. Message boxes go to a handler that
 * records their text in boxes_, so a test can tell whether the user would have been told
 * something.
 */
#include "frontend/reply_forward.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/message_box.h"
#include "frontend/send_message.h"
#include "platform/file_layer.h"
#include "store/job_info.h"
#include "store/letter.h"
#include "store/mail_store.h"
#include "support/logged_test.h"

using testing_support::WriteFile;

namespace {

class ReplyForwardTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    root_ = sandbox_.Path("root");
    ASSERT_EQ(MakeAccountStore(root_, "bob@example.org"), 0);
    // The handler captures this and stays installed until it is replaced, so TearDown has to reset
    // it before the fixture is destroyed.
    SetMessageBoxHandler([this](const std::string& text, const std::string&, int) {
      boxes_.push_back(text);
      return KT_IDOK;
    });
  }
  void TearDown() override {
    SetMessageBoxHandler({});
    LoggedTest::TearDown();
  }
  // Inbox: ann sent to carol and bob (bob is the local receiver, uIndex 2). Sent: bob sent to dan.
  void Store(const std::string& folder) {
    const std::string dir = root_ + "/bob@example.org/" + folder + "/77";
    KTMkDir(dir, 0755);
    Job job;
    InitJob(&job);
    NewAttachmentList(&job);
    job.jobId = "77";
    if (folder == kFolderInbox) {
      job.senderEmail = "ann@example.net";
      job.nReceivers = 2;
      job.receiverEmail[0] = "carol@example.com";
      job.receiverEmail[1] = "bob@example.org";
      // uIndex counts from 1, so 2 means receiverEmail[1].
      job.uIndex = 2;
      job.attachments->names[0] = "\\photos";
    } else {
      job.senderEmail = "bob@example.org";
      job.nReceivers = 1;
      job.receiverEmail[0] = "dan@example.com";
      job.uIndex = -1;
      job.attachments->names[0] = "/home/bob/photos";
    }
    job.attachments->sizes[0] = 5;
    job.attachments->count = 1;
    ASSERT_EQ(WriteJobInfo(&job, dir + "/info"), 0);
    WriteLetter(std::string("Trip"), std::string("line 1\nline 2"), dir + "/letter");
  }

  std::string root_;
  std::vector<std::string> boxes_;
};

TEST_F(ReplyForwardTest, ContentFromInboxAndSent) {
  Store(kFolderInbox);
  Store(kFolderSent);
  const std::string files = root_ + "/bob@example.org/Inbox/77/files";
  KTMkDir(files, 0755);
  KTMkDir(files + "/photos", 0755);
  WriteFile(files + "/photos/a.jpg", "12345");
  struct Case {
    const char* name;
    const char* folder;
    int kind;
    const char* sender;
    const char* receiver;
    const char* subject;
    std::vector<std::string> attachments;
    std::vector<int64_t> sizes;
  };
  // A reply goes to the sender for an Inbox message but to the receiver for a Sent one, and
  // carries no attachments. A forward from Inbox attaches the whole files directory as one entry,
  // whose size is the 5 bytes of photos/a.jpg; a forward from Sent reuses the names and sizes
  // stored in the job.
  const Case cases[] = {
      {"reply to a received message", "Inbox", kReply, "bob@example.org", "ann@example.net", "RE: Trip", {}, {}},
      {"forward a received message", "Inbox", kForward, "bob@example.org", "", "FWD: Trip", {files}, {5}},
      {"reply from Sent goes to its receiver", "Sent", kReply, "bob@example.org", "dan@example.com", "RE: Trip",
       {}, {}},
      {"forward from Sent keeps its list", "Sent", kForward, "bob@example.org", "", "FWD: Trip",
       {"/home/bob/photos"}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSheet old;
    LoadMessage(&old, root_, "bob@example.org", c.folder, "77", 0);
    DraftContent content;
    ASSERT_EQ(BuildReplyForward(old, root_, c.kind, &content), 0);
    EXPECT_EQ(content.sender, c.sender);
    EXPECT_EQ(content.receiver, c.receiver);
    EXPECT_EQ(content.subject, c.subject);
    EXPECT_EQ(content.body, ">line 1\n>line 2");
    EXPECT_EQ(content.attachmentNames, c.attachments);
    EXPECT_EQ(content.attachmentSizes, c.sizes);

    MessageSheet draft;
    NewDraftWithContent(&draft, content);
    EXPECT_TRUE(draft.editable);
    EXPECT_EQ(draft.job.senderAcct, std::string(c.sender) + "/PC");
    // A forward starts with an empty receiver, which must give a draft with none rather than one
    // blank entry.
    EXPECT_EQ(draft.job.nReceivers, content.receiver.empty() ? 0 : 1);
    EXPECT_EQ(draft.job.attachments->count, static_cast<int>(c.attachments.size()));
  }
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(ReplyForwardTest, ForwardOfAPackedInboxMessageAsksToUnpackFirst) {
  Store(kFolderInbox);
  MessageSheet old;
  LoadMessage(&old, root_, "bob@example.org", kFolderInbox, "77", 0);
  DraftContent content;
  EXPECT_EQ(BuildReplyForward(old, root_, kForward, &content), -1);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0],
            "Prior to forwarding you need to unpack the mail package. Please double click on any of the mail "
            "attachments");
  // A Reply needs no unpacked files; an empty "files" forwards without attachment.
  EXPECT_EQ(BuildReplyForward(old, root_, kReply, &content), 0);
  // old was loaded before this directory existed, so the changed result shows that
  // BuildReplyForward looks at the disk when it is called.
  KTMkDir(root_ + "/bob@example.org/Inbox/77/files", 0755);
  ASSERT_EQ(BuildReplyForward(old, root_, kForward, &content), 0);
  EXPECT_TRUE(content.attachmentNames.empty());
}

TEST(QuoteBodyTest, EveryLineQuoted) {
  // Text with n line breaks gets n + 1 marks: an empty body has one, and the final break in
  // "a\nb\n" opens a third, empty line.
  EXPECT_EQ(QuoteBody(""), ">");
  EXPECT_EQ(QuoteBody("a\nb\n"), ">a\n>b\n>");
}

}  // namespace
