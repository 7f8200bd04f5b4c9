/*
 * Checks the rows, columns and counts that the message list shows for a folder. MakeJob writes
 * real job directories into a sandbox store; ListMessages turns them into rows and CountFolders
 * into totals, so both are tested against the same files. The meaning of the first two columns
 * depends on the folder: people and subject for mail, sizes and progress for transfers. Rows come
 * in no fixed order, so tests with several rows sort them or look them up by name.
 */
#include "frontend/message_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <map>
#include <ctime>
#include <string>
#include <vector>

#include "frontend/list_sort.h"
#include "log/log.h"
#include "model/job.h"
#include "package/inbox_unpack.h"
#include "platform/file_layer.h"
#include "store/job_info.h"
#include "store/letter.h"
#include "store/mail_store.h"
#include "support/sandbox.h"

using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

constexpr const char* kEmail = "ann@example.net";

class MessageListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = sandbox_.Path("root");
    sandbox_.Enter();
    LogResetForTest(0, 0);
    LogInit();
    ASSERT_EQ(MakeAccountStore(root_, kEmail), 0);
    // Drafts lies directly under the root because it is shared by all accounts; the other folders
    // lie under the account.
    KTMkDir(root_ + "/Drafts", 0755);
  }
  void TearDown() override { LogResetForTest(0, 0); }

  // A job directory with an info file (state flags in info.state) and, when subject is given, a
  // letter; its time set to when.
  void MakeJob(const std::string& folder, const std::string& name, const std::string& sender,
               const std::vector<std::string>& receivers, const char* subject, uint32_t flags, int32_t size,
               time_t when) {
    const std::string dir =
        (folder == "Drafts" ? root_ + "//Drafts/" : root_ + "/" + kEmail + "/" + folder + "/") + name;
    ASSERT_EQ(KTMkDir(dir, 0755), 0);
    Job job;
    InitJob(&job);
    job.jobId = name;
    job.senderEmail = sender;
    job.senderAcct = sender + "/PC";
    // The count has to match the entries filled in below, since the receivers sit in indexed slots
    // of the job.
    job.nReceivers = static_cast<int32_t>(receivers.size());
    for (size_t i = 0; i < receivers.size(); ++i) {
      job.receiverEmail[i] = receivers[i];
      job.receiverAcct[i] = receivers[i] + "/PC";
    }
    job.fileSize = size;
    job.stateFlags = flags;
    ASSERT_EQ(WriteJobInfo(&job, dir + "/info"), 0);
    if (subject) {
      ASSERT_EQ(WriteLetter(std::string(subject), std::string("text"), dir + "/letter"), 0);
    }
    struct utimbuf times {
      when, when
    };
    // This has to come last: writing "info" and "letter" into the directory changes its
    // modification time, the one the date column shows.
    ASSERT_EQ(utime(dir.c_str(), &times), 0);
  }

  Sandbox sandbox_;
  std::string root_;
};

TEST_F(MessageListTest, InboxRowsShowSenderSubjectAndTime) {
  // Filled in as local time, with tm_isdst at -1 so that mktime works out daylight saving itself.
  // The expected text is then the same in any time zone. Years count from 1900 and months from 0,
  // so month 2 is March and the cell reads 03/07/2026.
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_isdst = -1;
  const time_t when = mktime(&t);
  MakeJob("Inbox", "111", "bob@example.org", {kEmail}, "Photos", 1, 10, when);
  MakeJob("Inbox", "222", "carol@example.com", {kEmail}, nullptr, 0, 10, when);
  ASSERT_EQ(KTMkDir(root_ + "/" + kEmail + "/Inbox/333", 0755), 0);  // no info: no row
  WriteFile(root_ + "/" + kEmail + "/Inbox/stray-file", "x");        // not a directory

  std::vector<MessageRow> rows;
  ASSERT_EQ(ListMessages(root_, kEmail, "Inbox", &rows), 2);
  // The order in which a directory is read is not fixed; sorting by name makes rows[0] the job
  // 111.
  std::sort(rows.begin(), rows.end(),
            [](const MessageRow& a, const MessageRow& b) { return a.dirName < b.dirName; });
  EXPECT_EQ(rows[0].column1, "bob@example.org");
  EXPECT_EQ(rows[0].column2, "Photos");
  EXPECT_EQ(rows[0].column3, "03/07/2026 09:05");
  EXPECT_EQ(rows[0].stateFlags, 1u);
  // Job 222 has an info file but no letter, so there is no subject to show. The row still appears.
  EXPECT_EQ(rows[1].column2, "[Not known]");
  EXPECT_EQ(rows[1].stateFlags, 0u);

  std::vector<FolderCount> counts = CountFolders(root_, kEmail);
  ASSERT_EQ(counts.size(), 4u);
  EXPECT_EQ(counts[0].folder, "Inbox");
  // The count agrees with the list: 333 without info and the stray file are left out of both. Of
  // the two jobs left, 222 has its read flag clear.
  EXPECT_EQ(counts[0].messages, 2);
  EXPECT_EQ(counts[0].unread, 1);
  EXPECT_EQ(counts[1].messages, 0);
}

// The row of a message whose package failed its check says so in its subject cell, the one the
// desktop list draws; the read mark stays its own.
TEST_F(MessageListTest, DamagedMessageIsMarkedInItsRow) {
  // Two flags are set at once, read and damaged, to show that neither hides the other.
  MakeJob("Inbox", "111", "bob@example.org", {kEmail}, "Photos", 1u | kJobStateDamaged, 10, 0);
  MakeJob("Inbox", "222", "bob@example.org", {kEmail}, "Music", kJobStateNotUnpacked, 10, 0);
  std::vector<MessageRow> rows;
  ASSERT_EQ(ListMessages(root_, kEmail, "Inbox", &rows), 2);
  std::sort(rows.begin(), rows.end(),
            [](const MessageRow& a, const MessageRow& b) { return a.dirName < b.dirName; });
  EXPECT_TRUE(rows[0].damaged);
  EXPECT_EQ(rows[0].column2, "[Damaged] Photos");
  // The mark goes into the displayed cell alone; the subject field keeps the plain text.
  EXPECT_EQ(rows[0].subject, "Photos");
  EXPECT_EQ(rows[0].stateFlags & 1u, 1u);
  // Not being unpacked is a different state from being damaged and puts no mark in the row.
  EXPECT_FALSE(rows[1].damaged);
  EXPECT_EQ(rows[1].column2, "Music");
}

TEST_F(MessageListTest, ColumnsByFolder) {
  MakeJob("Sent", "s1", kEmail, {"bob@example.org", "carol@example.com"}, "Hi", 1, 5, time(nullptr));
  MakeJob("Outgoing", "o1", kEmail, {"bob@example.org"}, "Big", 1, 1234567, time(nullptr));
  MakeJob("Drafts", "Q1.2", kEmail, {"dan@example.net"}, "Draft", 1, 0, time(nullptr));
  struct Case {
    const char* folder;
    std::string email;
    std::vector<std::string> columns;
    std::string column1;
    std::string column2;
  };
  const Case cases[] = {
      {"Sent", kEmail, {"To", "Subject", "Date"}, "bob@example.org, carol@example.com", "Hi"},
      {"Outgoing", kEmail, {"Total", "Processed", "Time started"}, "1,234,567", "???"},  // no live job
      {"Drafts", "", {"To", "Subject", "Date"}, "dan@example.net", "Draft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(FolderColumns(c.folder), c.columns);
    std::vector<MessageRow> rows;
    ASSERT_EQ(ListMessages(root_, c.email, c.folder, &rows), 1);
    EXPECT_EQ(rows[0].column1, c.column1);
    EXPECT_EQ(rows[0].column2, c.column2);
  }
  // An account node or an unknown folder has no columns and no rows.
  std::vector<MessageRow> rows;
  EXPECT_TRUE(FolderColumns("").empty());
  // An unknown folder of a known account is an empty list, 0; an unknown account is an error, -1.
  EXPECT_EQ(ListMessages(root_, kEmail, "Temp", &rows), 0);
  EXPECT_EQ(ListMessages(root_, "nobody@example.net", "Inbox", &rows), -1);
}

// Two downloads of equal size differ by their sender, shown in a fourth column of "Incoming"; the
// sender sorts that column.
TEST_F(MessageListTest, IncomingRowsNameTheirSender) {
  MakeJob("Incoming", "1001", "carol@example.com", {kEmail}, "A", 0, 4096, time(nullptr));
  MakeJob("Incoming", "1002", "bob@example.org", {kEmail}, "B", 0, 4096, time(nullptr));
  EXPECT_EQ(ListColumns("Incoming"), (std::vector<std::string>{"Total", "Processed", "Time started", "From"}));
  // ListColumns adds a column for "Incoming" alone; here it must agree with FolderColumns.
  EXPECT_EQ(ListColumns("Outgoing"), FolderColumns("Outgoing"));
  EXPECT_EQ(ListColumns("Inbox"), FolderColumns("Inbox"));
  std::vector<MessageRow> rows;
  ASSERT_EQ(ListMessages(root_, kEmail, "Incoming", &rows), 2);
  // Column 4 is "From". Sorting by it puts bob before carol, so job 1002 leads although 1001 was
  // made first.
  SortMessageRows(&rows, ListSortOrder{4, true});
  EXPECT_EQ(rows[0].dirName, "1002");
  EXPECT_EQ(RowCell(rows[0], 4), "bob@example.org");
  EXPECT_EQ(RowCell(rows[1], 4), "carol@example.com");
  EXPECT_EQ(rows[0].column1, rows[1].column1);  // the sizes alone would not tell them apart
}

// Only received messages count as unread: one's own drafts, sent and outgoing messages carry no
// read mark that the user could clear, so they never do.
TEST_F(MessageListTest, OnlyReceivedMessagesCountAsUnread) {
  MakeJob("Inbox", "i1", "bob@example.org", {kEmail}, "In", 0, 1, time(nullptr));
  MakeJob("Inbox", "i2", "bob@example.org", {kEmail}, "Read", 1, 1, time(nullptr));
  MakeJob("Sent", "s1", kEmail, {"bob@example.org"}, "Out", 0, 1, time(nullptr));
  MakeJob("Outgoing", "o1", kEmail, {"bob@example.org"}, "Going", 0, 1, time(nullptr));
  MakeJob("Drafts", "Q1.1", kEmail, {"bob@example.org"}, "Draft", 0, 0, time(nullptr));
  // Two calls fill one map: the account's own folders first, then those found with an empty email,
  // which is where Drafts is listed.
  std::map<std::string, int> unread;
  for (const FolderCount& c : CountFolders(root_, kEmail)) unread[c.folder] = c.unread;
  for (const FolderCount& c : CountFolders(root_, "")) unread[c.folder] = c.unread;
  EXPECT_EQ(unread["Inbox"], 1);
  EXPECT_EQ(unread["Sent"], 0);
  EXPECT_EQ(unread["Outgoing"], 0);
  EXPECT_EQ(unread["Drafts"], 0);
  std::vector<MessageRow> rows;
  ASSERT_EQ(ListMessages(root_, "", "Drafts", &rows), 1);
  // The draft's read flag is clear, as it is for i1, but the folder decides before the flag does.
  EXPECT_FALSE(RowIsUnread("Drafts", rows[0]));
  ASSERT_EQ(ListMessages(root_, kEmail, "Inbox", &rows), 2);
  // Of the two Inbox rows i1 alone was made with the flag clear; i2 has it set and must not count.
  for (const MessageRow& r : rows) EXPECT_EQ(RowIsUnread("Inbox", r), r.dirName == "i1") << r.dirName;
}

}  // namespace
