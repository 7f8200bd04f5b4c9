// Extract / Save Attachments through the front-end helper: from the kept package, from the
// unpacked "files", and the refusals.
#include "frontend/extract.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "model/codes.h"
#include "package/package_writer.h"
#include "platform/file_layer.h"
#include "store/mail_store.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

constexpr char kAnn[] = "ann@example.net";
constexpr char kJob[] = "7001";

// Gives each test an account store with one empty Inbox job directory. A test then calls Package()
// or Unpacked() to choose the source that ExtractAttachments will find there; both hold the same
// attachments, so ExpectExtracted() can judge either result.
class ExtractTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    root_ = sandbox_.Path("root");
    ASSERT_EQ(MakeAccountStore(root_, kAnn), 0);
    sandbox_.Enter();
    jobDir_ = root_ + "/" + kAnn + "/Inbox/" + kJob;
    // The tests put "data" or "files" straight into this directory, so it has to exist before
    // either helper runs.
    ASSERT_EQ(KTMkDir(jobDir_, 0755), 0);
  }
  // "data" holding the letter, the file "a.txt" and the folder "photos" with "b.jpg".
  void Package() {
    const std::string src = sandbox_.Path("src");
    ASSERT_EQ(KTMkDir(src, 0755), 0);
    ASSERT_EQ(KTMkDir(src + "/photos", 0755), 0);
    WriteFile(src + "/letter", "Subject\nbody\n");
    WriteFile(src + "/a.txt", "first attachment");
    WriteFile(src + "/photos/b.jpg", std::string(3000, 'j'));
    std::string paths[] = {src + "/letter", src + "/a.txt", src + "/photos"};
    // Sizes run parallel to paths: "Subject\nbody\n" is 13 bytes, "first attachment" is 16, and
    // the folder's size is computed from its contents. An edit to the texts above must change
    // these numbers too.
    int32_t sizes[] = {13, 16, static_cast<int32_t>(GetDirSize(src + "/photos", 1))};
    ASSERT_GT(PackFiles(jobDir_ + "/data", 3, paths, sizes, nullptr, nullptr, nullptr), 0);
  }
  // "files" as a finished unpacking leaves it (the package then deleted).
  void Unpacked() {
    ASSERT_EQ(KTMkDir(jobDir_ + "/files", 0755), 0);
    ASSERT_EQ(KTMkDir(jobDir_ + "/files/photos", 0755), 0);
    WriteFile(jobDir_ + "/files/a.txt", "first attachment");
    WriteFile(jobDir_ + "/files/photos/b.jpg", std::string(3000, 'j'));
  }
  void ExpectExtracted(const std::string& target) {
    EXPECT_EQ(ReadFile(target + "/a.txt"), "first attachment");
    EXPECT_EQ(ReadFile(target + "/photos/b.jpg"), std::string(3000, 'j'));
    // This matters for the package, which holds the letter beside the attachments; Unpacked()
    // never writes one.
    EXPECT_FALSE(Exists(target + "/letter")) << "the letter is no attachment";
  }

  std::string root_;
  std::string jobDir_;
};

void CountCalls(void* ctx, int) {
  // ctx is the int whose address the test passed along with the callback.
  ++*static_cast<int*>(ctx);
}

TEST_F(ExtractTest, FromTheKeptPackageWithProgress) {
  Package();
  const std::string target = sandbox_.Path("out/new");  // created, with its parent
  ASSERT_EQ(KTMkDir(sandbox_.Path("out"), 0755), 0);
  int calls = 0;
  EXPECT_EQ(ExtractAttachments(root_, kAnn, kFolderInbox, kJob, target, CountCalls, &calls), 0);
  ExpectExtracted(target);
  // Just more than zero: the exact number of progress calls is not part of the rule.
  EXPECT_GT(calls, 0);
  EXPECT_TRUE(Exists(jobDir_ + "/data")) << "extracting keeps the package";
}

// Cancel in the progress window: the word set to -1 while the first file is written stops the
// writing at the end of that chunk, from the package and from the unpacked files alike; the file
// being written is not left behind, and nothing is told.
TEST_F(ExtractTest, CancelStopsTheWritingAndLeavesNoPartOfTheFileBeingWritten) {
  const std::string big(300000, 'x');  // several chunks of the package and of a copy
  for (const bool fromPackage : {true, false}) {
    SCOPED_TRACE(fromPackage ? "package" : "files");
    // Clears the package of the first round, so that the second can read from "files" alone.
    RemoveTree(jobDir_);
    ASSERT_EQ(KTMkDir(jobDir_, 0755), 0);
    if (fromPackage) {
      const std::string src = sandbox_.Path("src-big");
      KTMkDir(src, 0755);
      WriteFile(src + "/letter", "S\nb\n");
      WriteFile(src + "/big.bin", big);
      std::string paths[] = {src + "/letter", src + "/big.bin"};
      int32_t sizes[] = {5, static_cast<int32_t>(big.size())};
      ASSERT_GT(PackFiles(jobDir_ + "/data", 2, paths, sizes, nullptr, nullptr, nullptr), 0);
    } else {
      ASSERT_EQ(KTMkDir(jobDir_ + "/files", 0755), 0);
      WriteFile(jobDir_ + "/files/big.bin", big);
    }
    // One word serves twice: as the callback's context, where it is set, and as the cancel word
    // that the extraction watches. The first progress call therefore cancels the run from inside.
    std::atomic<int32_t> cancel{0};
    auto stopAtFirst = [](void* ctx, int) { static_cast<std::atomic<int32_t>*>(ctx)->store(-1); };
    const std::string target = sandbox_.Path(fromPackage ? "cancel-p" : "cancel-f");
    EXPECT_EQ(ExtractAttachments(root_, kAnn, kFolderInbox, kJob, target, stopAtFirst, &cancel, nullptr, &cancel),
              KT_ERROR_CANCELLED);
    // The target folder itself remains and can be opened. Next() giving 0 at once means it holds
    // no entry, so not even a partly written big.bin.
    KTDir listing;
    ASSERT_EQ(listing.Open(target), 0);
    std::string name;
    EXPECT_EQ(listing.Next(&name), 0) << "left in the target: " << name;
  }
}

TEST_F(ExtractTest, FromTheUnpackedFilesWhenThePackageIsGone) {
  Unpacked();
  const std::string target = sandbox_.Path("saved");
  EXPECT_EQ(ExtractAttachments(root_, kAnn, kFolderInbox, kJob, target, nullptr, nullptr), 0);
  ExpectExtracted(target);
}

// The refusal concerns a single file: a.txt is reported by name and the file behind the link keeps
// its text, while photos/b.jpg is still written. The call returns the error all the same, so a
// caller must read the report to learn what was left out.
TEST_F(ExtractTest, LinkInTheTargetIsNamedNotWrittenThrough) {
  for (const bool fromPackage : {true, false}) {
    SCOPED_TRACE(fromPackage ? "from the package" : "from the files");
    KTStatInfo st;
    if (fromPackage && KTStat(jobDir_ + "/data", &st) != 0) Package();
    if (!fromPackage) {
      Unpacked();
      // The package from the first round is still in the job directory; with it gone, "files" is
      // the one source left.
      KTUnlink(jobDir_ + "/data");
    }
    // A target of its own per round, since the first already holds the link and the extracted
    // photos.
    const std::string target = sandbox_.Path(fromPackage ? "to1" : "to2");
    ASSERT_EQ(KTMkDir(target, 0755), 0);
    WriteFile(sandbox_.Path("victim"), "precious");
    ASSERT_EQ(symlink(sandbox_.Path("victim").c_str(), (target + "/a.txt").c_str()), 0);
    ExtractReport report;
    EXPECT_EQ(ExtractAttachments(root_, kAnn, kFolderInbox, kJob, target, nullptr, nullptr, &report),
              KT_ERROR_LINK_REFUSED);
    EXPECT_EQ(report.refused, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(ReadFile(sandbox_.Path("victim")), "precious");
    EXPECT_EQ(ReadFile(target + "/photos/b.jpg"), std::string(3000, 'j'));
  }
}

TEST_F(ExtractTest, Refusals) {
  WriteFile(sandbox_.Path("a-file"), "x");
  struct Case {
    const char* name;
    bool package;
    const char* dirName;
    std::string target;
    int want;
  };
  // The order matters: the first row needs a job directory with neither source, and the package
  // made for the second row stays for the third. "../Sent" would lead from Inbox to the account's
  // Sent folder, so it is refused even though a valid package exists.
  const Case cases[] = {
      {"neither package nor files", false, kJob, sandbox_.Path("t1"), KT_ERROR_OPEN},
      {"the target is a file", true, kJob, sandbox_.Path("a-file"), KT_ERROR_MKDIR},
      {"a name that leaves the folder", true, "../Sent", sandbox_.Path("t2"), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.package && !Exists(jobDir_ + "/data")) Package();
    EXPECT_EQ(ExtractAttachments(root_, kAnn, kFolderInbox, c.dirName, c.target, nullptr, nullptr), c.want);
  }
  // The refused name must not leave an empty target folder behind either.
  EXPECT_FALSE(Exists(sandbox_.Path("t2")));
}

}  // namespace
