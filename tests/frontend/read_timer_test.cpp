/*
 * Checks the delay after which an opened message is marked as read. Store writes a message,
 * LoadMessage puts it into a sheet, StartReadTimer decides whether to run, and ReadTimerTick does
 * the marking once the time is up. The clock is a plain millisecond argument, so no test has to
 * wait. The results are read from info.state and the contacts file on disk.
 */
#include "frontend/read_timer.h"

#include <gtest/gtest.h>

#include "frontend/send_message.h"
#include "model/job.h"
#include "platform/file_layer.h"
#include "store/contacts.h"
#include "store/job_info.h"
#include "store/letter.h"
#include "store/mail_store.h"
#include "support/logged_test.h"

using testing_support::Exists;
using testing_support::ReadFile;

namespace {

class ReadTimerTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    root_ = sandbox_.Path("root");
    ASSERT_EQ(MakeAccountStore(root_, "bob@example.org"), 0);
  }
  // A received message from ann in folder, read or not.
  void Store(const std::string& folder, uint32_t stateFlags) {
    // Each stored message has the directory name 123, so messages in different folders differ only
    // by folder.
    const std::string dir = root_ + "/bob@example.org/" + folder + "/123";
    KTMkDir(dir, 0755);
    Job job;
    InitJob(&job);
    job.jobId = "123";
    job.senderEmail = "ann@example.net";
    job.senderAcct = "ann@example.net/PC";
    job.nReceivers = 1;
    job.receiverEmail[0] = "bob@example.org";
    job.receiverAcct[0] = "bob@example.org/PC";
    job.uIndex = 1;
    job.stateFlags = stateFlags;
    // WriteJobInfo also writes the flags to info.state beside the info file, which is the file
    // StatePath points to.
    ASSERT_EQ(WriteJobInfo(&job, dir + "/info"), 0);
    WriteLetter(std::string("Hi"), std::string("text"), dir + "/letter");
  }
  std::string StatePath(const std::string& folder) { return root_ + "/bob@example.org/" + folder + "/123/info.state"; }

  std::string root_;
};

TEST_F(ReadTimerTest, MarksReadAfterFiveSecondsAndNotBefore) {
  Store(kFolderInbox, 0);
  MessageSheet sheet;
  LoadMessage(&sheet, root_, "bob@example.org", kFolderInbox, "123", 1);
  ReadTimer timer;
  ASSERT_EQ(StartReadTimer(&timer, sheet, 10000), 1);
  // Started at 10000, the timer is due at 15000, so 3000 ms are left at 12000. The tick at 14999
  // is one short and must change nothing.
  EXPECT_EQ(ReadTimerRemainingMs(timer, 12000), 3000);
  EXPECT_EQ(ReadTimerTick(&timer, &sheet, root_, 14999), 0);
  EXPECT_EQ(ReadFile(StatePath(kFolderInbox)), "0");
  // Contacts are taken from a message only when it is marked as read, so the file does not exist
  // yet.
  EXPECT_FALSE(Exists(root_ + "/ktcontacts.info"));

  EXPECT_EQ(ReadTimerTick(&timer, &sheet, root_, 15000), 1);
  EXPECT_EQ(ReadFile(StatePath(kFolderInbox)), "1");
  EXPECT_FALSE(timer.running);
  // The tick that fires also stops the timer, so later ticks return 0 and do not mark again.
  EXPECT_EQ(ReadTimerTick(&timer, &sheet, root_, 20000), 0);  // fires once
  ContactListPtr contacts = LoadContacts(root_.c_str(), kContactFileName);
  ASSERT_TRUE(contacts);
  // Both the sender and the receiver are added, under their account names with the "/PC" ending.
  EXPECT_EQ(HasContact(contacts.get(), "ann@example.net/PC"), 1);
  EXPECT_EQ(HasContact(contacts.get(), "bob@example.org/PC"), 1);

  // Loaded again, the message is read and no timer starts.
  LoadMessage(&sheet, root_, "bob@example.org", kFolderInbox, "123", 1);
  // The flag now comes from disk as 1, and the timer runs for unread messages only.
  EXPECT_EQ(StartReadTimer(&timer, sheet, 30000), 0);
}

TEST_F(ReadTimerTest, AnotherMessageLoadedFirstKeepsItUnread) {
  Store(kFolderInbox, 0);
  MessageSheet sheet;
  LoadMessage(&sheet, root_, "bob@example.org", kFolderInbox, "123", 1);
  ReadTimer timer;
  ASSERT_EQ(StartReadTimer(&timer, sheet, 0), 1);
  // The second message has the same name in another folder, so a timer that went by name alone
  // would mix them up.
  Store(kFolderIncoming, 0);
  LoadMessage(&sheet, root_, "bob@example.org", kFolderIncoming, "123", 1);
  // StartReadTimer stops a running timer even when it does not start a new one. Otherwise the
  // first timer, due at 5000, would fire at 9000 and mark the wrong message.
  EXPECT_EQ(StartReadTimer(&timer, sheet, 4000), 0);  // stopped, and not started for "Incoming"
  EXPECT_EQ(ReadTimerTick(&timer, &sheet, root_, 9000), 0);
  EXPECT_EQ(ReadFile(StatePath(kFolderInbox)), "0");
}

// Incoming and Outgoing hold jobs still in transfer, so they never want the timer, even at flags
// 0. Elsewhere bit value 1, already read, rules it out.
TEST_F(ReadTimerTest, WantedOnlyForUnreadMessagesOutsideTransfers) {
  struct Case {
    const char* folder;
    uint32_t flags;
    bool wanted;
  };
  const Case cases[] = {{"Inbox", 0, true},     {"Inbox", 1, false},    {"Sent", 0, true},
                        {"Drafts", 0, true},    {"Incoming", 0, false}, {"Outgoing", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " flags " + std::to_string(c.flags));
    EXPECT_EQ(ReadTimerWanted(c.folder, c.flags), c.wanted);
  }
}

}  // namespace
