/*
 * Sends drafts from saving to the queued job in a sandboxed account store and checks what is left
 * on disk. SaveDraft must run first: it writes the draft and changes its directory name from "T"
 * to "Q". SendMessage then checks the fields and builds the job in the sender's Outgoing under a
 * "T" name, and only a finished job gets its "Q" name. Success also removes the draft and requests
 * a sync. Refusals are judged by the return code, the recorded message box, the lack of "Q"
 * entries and the sync flag.
 */
#include "frontend/send_message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "codec/checksum.h"
#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "log/log.h"
#include "model/globals.h"
#include "package/package_reader.h"
#include "platform/file_layer.h"
#include "store/contacts.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

constexpr const char* kFrom = "ann@example.net";

// The draft name one millisecond after a "T<seconds>.<ms>" or "Q<seconds>.<ms>" name.
std::string NextName(const std::string& name) {
  long long seconds = 0;
  long long ms = 0;
  // Reading starts after the first letter, so both kinds of name work.
  std::sscanf(name.c_str() + 1, "%lld.%lld", &seconds, &ms);
  // Milliseconds carry into the seconds and are written without leading zeros: "Q12.999" gives
  // "T13.0".
  if (++ms == 1000) {
    ms = 0;
    ++seconds;
  }
  return "T" + std::to_string(seconds) + "." + std::to_string(ms);
}

class SendMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = sandbox_.Path("root");
    sandbox_.Enter();
    LogResetForTest(0, 0);
    LogInit();
    ASSERT_EQ(MakeAccountStore(root_, kFrom), 0);
    KTMkDir(root_ + "/Drafts", 0755);
    KTRootDir = root_;
    ClearNeedSync();
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, int flags) {
      boxes_.push_back(caption + ": " + text);
      // Only yes/no questions get the test's answer. Plain notices are confirmed with OK, so a
      // test that answers No doesn't refuse those too.
      return flags == KT_MB_YESNO ? answer_ : KT_IDOK;
    });
  }
  void TearDown() override {
    // The handler captures this and must not outlive the fixture.
    SetMessageBoxHandler({});
    LogResetForTest(0, 0);
  }

  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    KTDir listing;
    // A directory that can't be opened is treated as an empty one.
    if (listing.Open(dir) != 0) return out;
    for (std::string name; listing.Next(&name) == 1;) out.push_back(name);
    return out;
  }
  std::string Outgoing() { return root_ + "/" + kFrom + "/Outgoing"; }

  // A draft saved from fields, then sent.
  int SaveAndSend(MessageSheet* sheet, const DraftFields& fields, std::string* queued = nullptr) {
    NewDraft(sheet);
    int rc = SaveDraft(sheet, root_, fields);
    // Shifts a failed save away from the codes of SendMessage: a save result of -2 shows up as 998
    // and not as a send that returned -2.
    if (rc != 0) return 1000 + rc;
    return SendMessage(sheet, root_, fields, nullptr, nullptr, queued);
  }

  Sandbox sandbox_;
  std::string root_;
  std::vector<std::string> boxes_;
  int answer_ = KT_IDYES;
};

// n receiver texts r0@example.org .. r<n-1>@example.org.
std::vector<std::string> Receivers(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("r" + std::to_string(i) + "@example.org");
  return out;
}

TEST_F(SendMessageTest, RefusalsLeaveOutgoingEmpty) {
  WriteFile(sandbox_.Path("small.txt"), "x");
  // Twelve texts for ten people: r3 comes again with a display name and r4 again as an account
  // name. The limit has to count them after duplicates are merged.
  std::vector<std::string> tenAndRepeats = Receivers(10);
  tenAndRepeats.push_back("R3 <r3@example.org>");
  tenAndRepeats.push_back("r4@example.org/PC");
  struct Case {
    const char* name;
    std::vector<std::string> receivers;
    int64_t size;
    int answer;
    int rc;
    std::string box;
  };
  const Case cases[] = {
      {"eleven receivers",
       Receivers(11),
       1,
       KT_IDYES,
       kSendTooManyReceivers,
       "Cargolane: Sorry, a message goes to at most 10 receivers and this one has 11. Please remove 1 receiver "
       "(or send it twice)."},
      {"fifteen receivers",
       Receivers(15),
       1,
       KT_IDYES,
       kSendTooManyReceivers,
       "Cargolane: Sorry, a message goes to at most 10 receivers and this one has 15. Please remove 5 receivers "
       "(or send it twice)."},
      {"ten receivers written twelve ways pass the limit (then the size refuses)",
       tenAndRepeats,
       2147483648LL,
       KT_IDYES,
       kSendTooBig,
       "Cargolane: Sorry, even Cargolane has its limits. The package size should be less than two "
       "gigabytes."},
      {"self-send in other case",
       {"bob@example.org", "Me <ANN@Example.NET>"},
       1,
       KT_IDYES,
       kSendSelf,
       "Cargolane: Sorry, you can't send a Cargolane to yourself. Please enter another recipient"},
      {"an address that only holds the sender's is no self-send",
       {"joann@example.network"},
       2147483648LL,
       KT_IDYES,
       kSendTooBig,
       "Cargolane: Sorry, even Cargolane has its limits. The package size should be less than two "
       "gigabytes."},
      {"self-send written as an account name",
       {"ann@example.net/PC"},
       1,
       KT_IDYES,
       kSendSelf,
       "Cargolane: Sorry, you can't send a Cargolane to yourself. Please enter another recipient"},
      {"no receiver",
       {},
       1,
       KT_IDYES,
       kSendNoReceiver,
       "Cargolane: Sorry, you must enter an address to send your Cargolane"},
      {"address without a dot",
       {"bob@example"},
       1,
       KT_IDYES,
       kSendBadAddress,
       "Cargolane: Sorry, but that's not a valid email address. Please re-enter."},
      {"two gigabytes",
       {"bob@example.org"},
       2147483648LL,
       KT_IDYES,
       kSendTooBig,
       "Cargolane: Sorry, even Cargolane has its limits. The package size should be less than two "
       "gigabytes."},
      {"just below passes the check, packing refuses",
       {"bob@example.org"},
       2147483647LL,
       KT_IDYES,
       -2,
       "Cargolane: Sorry, even Cargolane has its limits. The package size should be less than two "
       "gigabytes."},
      {"no subject, answer No",
       {"bob@example.org"},
       1,
       KT_IDNO,
       -2,
       "Cargolane: Your message does not include a subject. Click OK to send anyway."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    answer_ = c.answer;
    DraftFields fields;
    fields.from = kFrom;
    fields.receivers = c.receivers;
    // Only the row that answers No has an empty subject, so the other rows don't meet the question
    // about it.
    fields.subject = c.answer == KT_IDNO ? "" : "Hello";
    fields.attachmentPaths = {sandbox_.Path("small.txt")};
    // The size comes from the table while the file holds a single byte, so the two-gigabyte limit
    // is tested without a huge file.
    fields.attachmentSizes = {c.size};
    MessageSheet sheet;
    EXPECT_EQ(SaveAndSend(&sheet, fields), c.rc);
    // Stops here when no box came up, because back() on an empty vector is undefined.
    ASSERT_FALSE(boxes_.empty());
    EXPECT_EQ(boxes_.back(), c.box);
    // Nothing reaches the engine: no "Q" directory, no sync request.
    for (const std::string& e : Entries(Outgoing())) EXPECT_NE(e[0], 'Q') << e;
    EXPECT_EQ(GetNeedSync(), 0);
  }
}

TEST_F(SendMessageTest, SendBuildsTheQueuedJobAndRemovesTheDraft) {
  KTMkDir(sandbox_.Path("folder"), 0755);
  // The tree holds the awkward cases for packing: an empty folder, an empty file, and a name with
  // blanks and a letter outside ASCII.
  KTMkDir(sandbox_.Path("folder/empty"), 0755);
  WriteFile(sandbox_.Path("folder/zero"), "");
  WriteFile(sandbox_.Path("folder/a b ü.txt"), "nested bytes");
  WriteFile(sandbox_.Path("top.bin"), std::string(100000, '\x5a'));
  DraftFields fields;
  fields.from = kFrom;
  // Bob appears twice in different spellings and must end up as one receiver, which leaves two in
  // the job.
  fields.receivers = {"Bob <bob@example.org>", "bob@example.org", "carol@example.com"};
  fields.subject = "Files";
  fields.body = "line one\r\nline two\r\n";
  fields.attachmentPaths = {sandbox_.Path("folder"), sandbox_.Path("top.bin")};
  fields.attachmentSizes = {AttachmentSize(sandbox_.Path("folder")),
                            AttachmentSize(sandbox_.Path("top.bin"))};
  // A folder's size is the sum of its files: "nested bytes" has 12 bytes, and the empty file and
  // folder add nothing.
  EXPECT_EQ(fields.attachmentSizes[0], 12);
  answer_ = KT_IDNO;  // no question may be asked

  MessageSheet sheet;
  NewDraft(&sheet);
  ASSERT_EQ(sheet.jobDir[0], 'T');
  ASSERT_EQ(SaveDraft(&sheet, root_, fields), 0);
  // Taken after the save, because saving renames the draft from its "T" name. The queued job is
  // expected under this same name.
  const std::string qName = sheet.jobDir;
  ASSERT_EQ(qName[0], 'Q');
  EXPECT_TRUE(Exists(root_ + "//Drafts/" + qName + "/info"));
  // The subject is the first line of the letter, and the body's CR LF pairs are stored as plain
  // LF.
  EXPECT_EQ(ReadFile(root_ + "//Drafts/" + qName + "/letter"), "Files\nline one\nline two\n");

  std::string queued;
  ASSERT_EQ(SendMessage(&sheet, root_, fields, nullptr, nullptr, &queued), 0);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(queued, Outgoing() + "/" + qName);
  // A single entry also shows that no "T" directory of the build stays behind after a success.
  EXPECT_EQ(Entries(Outgoing()), std::vector<std::string>{qName});
  EXPECT_FALSE(Exists(root_ + "//Drafts/" + qName));
  EXPECT_EQ(GetNeedSync(), 1);

  Job job;
  InitJob(&job);
  ASSERT_EQ(getJobFromFile(queued + "/info", &job), 0);
  EXPECT_EQ(job.jobId.substr(1), qName.substr(1));  // the draft's time id until SendFile names the job
  EXPECT_EQ(job.senderAcct, std::string(kFrom) + "/PC");
  EXPECT_EQ(job.uIndex, -1);
  ASSERT_EQ(job.nReceivers, 2);
  // The receiver was given as a plain address, and the job adds "/PC" to make the account name.
  EXPECT_EQ(job.receiverAcct[0], "bob@example.org/PC");
  EXPECT_EQ(job.receiverEmail[1], "carol@example.com");
  // Size, checksum and digest in the job must describe the package as it lies on disk, so each is
  // compared with a value worked out afresh from the data file.
  EXPECT_EQ(job.fileSize, KTFileSize(queued + "/data"));
  std::string checksum;
  ASSERT_EQ(GetFileChecksum(queued + "/data", checksum), 0);
  EXPECT_EQ(job.checksum, checksum);
  std::string digest;
  ASSERT_TRUE(FilePackageDigest(queued + "/data", digest));
  EXPECT_EQ(job.packageDigest, digest);  // summed while packing, the same as the file's
  ASSERT_TRUE(job.attachments);
  // The folder counts as one attachment however many files it holds.
  ASSERT_EQ(job.attachments->count, 2);  // the letter is not listed
  EXPECT_EQ(job.attachments->names[1], sandbox_.Path("top.bin"));

  // The package holds the letter as entry 0 and the attachments byte for byte.
  ASSERT_EQ(ExtractLetter(queued + "/data", sandbox_.Path("letter.out")), 0);
  EXPECT_EQ(ReadFile(sandbox_.Path("letter.out")), "Files\nline one\nline two\n");
  // Unpacking puts the files under the attached folder's own name, not under the full path it was
  // attached from.
  ASSERT_EQ(UnpackFiles(sandbox_.Path("out"), queued + "/data", nullptr, nullptr), 0);
  EXPECT_EQ(ReadFile(sandbox_.Path("out/folder/a b ü.txt")), "nested bytes");
  EXPECT_TRUE(Exists(sandbox_.Path("out/folder/zero")));
  EXPECT_TRUE(Exists(sandbox_.Path("out/folder/empty")));
  EXPECT_EQ(ReadFile(sandbox_.Path("out/top.bin")), std::string(100000, '\x5a'));

  // The sheet now shows the sent message, and the contacts know both receivers.
  EXPECT_EQ(sheet.folder, "Outgoing");
  EXPECT_FALSE(sheet.editable);
  ContactListPtr contacts = LoadContacts(root_.c_str(), kContactFileName);
  ASSERT_TRUE(contacts);
  // Contacts are looked up by account name, so the plain addresses of the draft are found here
  // with "/PC" added.
  EXPECT_TRUE(HasContact(contacts.get(), "bob@example.org/PC"));
  EXPECT_TRUE(HasContact(contacts.get(), "carol@example.com/PC"));
  FreeJob(&job);
}

TEST_F(SendMessageTest, PackingFailureLeavesOnlyTheTDirectory) {
  DraftFields fields;
  fields.from = kFrom;
  fields.receivers = {"bob@example.org"};
  fields.subject = "Gone";
  // This file is never created. Saving the draft still succeeds, since the result below is -2 and
  // not a code near 1000, so the failure comes from packing.
  fields.attachmentPaths = {sandbox_.Path("missing.bin")};
  fields.attachmentSizes = {5};
  MessageSheet sheet;
  EXPECT_EQ(SaveAndSend(&sheet, fields), -2);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].rfind("Cargolane: Sorry, couldn't", 0), 0u) << boxes_[0];
  std::vector<std::string> entries = Entries(Outgoing());
  ASSERT_EQ(entries.size(), 1u);
  // The directory of the broken build stays, but without a "Q" name it is not a queued job.
  EXPECT_EQ(entries[0][0], 'T');
  EXPECT_TRUE(Exists(root_ + "//Drafts/" + sheet.jobDir));  // the draft stays
  EXPECT_EQ(GetNeedSync(), 0);
}

// An attachment that vanished after it was attached is named, not only the one that is still there.
TEST_F(SendMessageTest, AVanishedAttachmentIsNamed) {
  WriteFile(sandbox_.Path("here.txt"), "here");
  WriteFile(sandbox_.Path("gone.txt"), "gone");
  DraftFields fields;
  fields.from = kFrom;
  fields.receivers = {"bob@example.org"};
  fields.subject = "Two";
  fields.attachmentPaths = {sandbox_.Path("here.txt"), sandbox_.Path("gone.txt")};
  fields.attachmentSizes = {4, 4};
  MessageSheet sheet;
  NewDraft(&sheet);
  ASSERT_EQ(SaveDraft(&sheet, root_, fields), 0);
  // The file goes away between save and send, while the fields still list it with its old size of
  // 4.
  ASSERT_EQ(std::remove(sandbox_.Path("gone.txt").c_str()), 0);
  EXPECT_EQ(SendMessage(&sheet, root_, fields, nullptr, nullptr, nullptr), kSendDeclined);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Cargolane: Sorry, couldn't get information of the file \"" + sandbox_.Path("gone.txt") +
                           "\". Maybe it was moved or deleted, or you have international characters in the file "
                           "name? Please attach it again.");
  for (const std::string& e : Entries(Outgoing())) EXPECT_NE(e[0], 'Q') << e;
}

TEST_F(SendMessageTest, AFolderHoldingANameWithABackslashIsRefusedNamingIt) {
  KTMkDir(sandbox_.Path("photos"), 0755);
  WriteFile(sandbox_.Path("photos/ok.jpg"), "ok");
  // On POSIX systems a backslash is an ordinary character in a file name, so this creates one file
  // inside photos. On Windows it separates directories, and the same name would lead two levels
  // up.
  WriteFile(sandbox_.Path("photos/..\\..\\escape.txt"), "x");
  DraftFields fields;
  fields.from = kFrom;
  fields.receivers = {"bob@example.org"};
  fields.subject = "Photos";
  fields.attachmentPaths = {sandbox_.Path("photos")};
  // The sum of both files: two bytes of "ok" and one of "x".
  fields.attachmentSizes = {3};
  MessageSheet sheet;
  EXPECT_EQ(SaveAndSend(&sheet, fields), kSendDeclined);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Cargolane: Sorry, \"" + sandbox_.Path("photos/..\\..\\escape.txt") +
                           "\" can't be sent: its name holds a backslash (or begins with a drive such as \"C:\"), "
                           "which the receiver would read as another path. Please rename it and send again.");
  for (const std::string& e : Entries(Outgoing())) EXPECT_NE(e[0], 'Q') << e;
}

// New drafts made in the same millisecond (by commands started together) start from the same
// name; each save takes a name no other draft or job of the sender holds, so every send queues a
// job of its own.
TEST_F(SendMessageTest, DraftsMadeAtTheSameMomentGetNamesOfTheirOwn) {
  WriteFile(sandbox_.Path("small.txt"), "x");
  DraftFields fields;
  fields.from = kFrom;
  fields.receivers = {"bob@example.org"};
  fields.attachmentPaths = {sandbox_.Path("small.txt")};
  fields.attachmentSizes = {1};
  MessageSheet first;
  MessageSheet second;
  MessageSheet third;
  NewDraft(&first);
  const std::string name = first.jobDir;
  NewDraft(&second);
  // Forces the clash that two drafts made within one millisecond would have, without depending on
  // the clock.
  second.jobDir = name;
  NewDraft(&third);
  third.jobDir = name;
  // Each kind of holder of the name: a new draft's directory not yet renamed, a saved draft, and a
  // job of the sender being built.
  ASSERT_EQ(KTMkDir(root_ + "//Drafts/" + name, 0755), 0);
  fields.subject = "one";
  ASSERT_EQ(SaveDraft(&first, root_, fields), 0);
  // Names are compared without their first letter, because "T" and "Q" with the same time would
  // still be the same job id.
  EXPECT_NE(first.jobDir.substr(1), name.substr(1));
  // Occupies the time right after the first draft's: if that one was saved as "Q12.6", then 12.7
  // is now held by a job being built, and neither of the other drafts may take it.
  ASSERT_EQ(KTMkDir(Outgoing() + "/T" + NextName(first.jobDir).substr(1), 0755), 0);
  fields.subject = "two";
  ASSERT_EQ(SaveDraft(&second, root_, fields), 0);
  fields.subject = "three";
  ASSERT_EQ(SaveDraft(&third, root_, fields), 0);
  const std::set<std::string> ids = {first.jobDir.substr(1), second.jobDir.substr(1), third.jobDir.substr(1)};
  // A set drops duplicates, so three entries mean three different ids.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(NextName(first.jobDir).substr(1)), 0u);
  for (MessageSheet* sheet : {&first, &second, &third}) {
    // The three drafts share one fields object, so each send needs the subject its own sheet was
    // saved with.
    fields.subject = sheet->job.subject.value_or("");
    EXPECT_EQ(SendMessage(sheet, root_, fields, nullptr, nullptr, nullptr), 0) << fields.subject;
  }
  int queued = 0;
  for (const std::string& e : Entries(Outgoing())) queued += e[0] == 'Q' ? 1 : 0;
  EXPECT_EQ(queued, 3);
  // A saved draft keeps its name on the next save.
  MessageSheet again;
  NewDraft(&again);
  fields.subject = "kept";
  ASSERT_EQ(SaveDraft(&again, root_, fields), 0);
  const std::string saved = again.jobDir;
  // The draft's own directory now holds the name, and the save must not take that for a clash with
  // another draft.
  ASSERT_EQ(SaveDraft(&again, root_, fields), 0);
  EXPECT_EQ(again.jobDir, saved);
}

}  // namespace
