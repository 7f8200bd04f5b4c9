#include "frontend/attachment_open.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/message_box.h"
#include "package/package_writer.h"
#include "platform/file_layer.h"
#include "support/logged_test.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

class AttachmentOpenTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    root_ = sandbox_.Path("root");
    job_ = root_ + "/bob@example.org/Inbox/55";
    // Each call adds one level, so the parents come first.
    KTMkDir(root_, 0755);
    KTMkDir(root_ + "/bob@example.org", 0755);
    KTMkDir(root_ + "/bob@example.org/Inbox", 0755);
    KTMkDir(job_, 0755);
    SetMessageBoxHandler([this](const std::string& text, const std::string&, int) {
      boxes_.push_back(text);
      return KT_IDOK;
    });
  }
  void TearDown() override {
    SetMessageBoxHandler({});
    LoggedTest::TearDown();
  }
  // A package with the letter, a file and a folder.
  void Pack() {
    WriteFile(sandbox_.Path("letter"), "Hi\ntext\n");
    WriteFile(sandbox_.Path("notes.txt"), "notes");
    KTMkDir(sandbox_.Path("photos"), 0755);
    WriteFile(sandbox_.Path("photos/a.jpg"), "jpeg");
    std::string paths[] = {sandbox_.Path("letter"), sandbox_.Path("notes.txt"), sandbox_.Path("photos")};
    // Sizes in bytes, in the order of paths: "Hi\ntext\n" is 3 + 5 = 8, "notes" is 5, and the
    // folder counts the 4 bytes of its only file.
    int32_t sizes[] = {8, 5, 4};
    ASSERT_GT(PackFiles(job_ + "/data", 3, paths, sizes, nullptr, nullptr, nullptr), 0);
  }
  std::string root_;
  std::string job_;
  std::vector<std::string> boxes_;
};

TEST_F(AttachmentOpenTest, UnpacksOnFirstUseThenOpensAtOnce) {
  Pack();
  AttachmentPlace place;
  ASSERT_EQ(AttachmentPlaceOf(root_, "bob@example.org", "Inbox", "55", &place), 0);
  ASSERT_TRUE(PackageStillPacked(place));
  ASSERT_EQ(UnpackForOpening(place, nullptr, nullptr), 0);
  // A successful unpacking deletes "data", and its absence goes with PackageStillPacked turning
  // false.
  EXPECT_FALSE(Exists(job_ + "/data"));
  EXPECT_FALSE(PackageStillPacked(place));
  EXPECT_EQ(AttachmentPathToOpen(place, "notes.txt", false), job_ + "/files/notes.txt");
  // The name with a leading backslash resolves to the unpacked folder itself.
  EXPECT_EQ(ReadFile(AttachmentPathToOpen(place, "\\photos", false) + "/a.jpg"), "jpeg");
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(AttachmentOpenTest, MissingAttachmentTellsWhy) {
  AttachmentPlace place;
  ASSERT_EQ(AttachmentPlaceOf(root_, "bob@example.org", "Inbox", "55", &place), 0);
  EXPECT_EQ(AttachmentPathToOpen(place, "notes.txt", false), "");
  // Taken literally, ".." under "files" would be the message directory, so it is refused like a
  // missing name.
  EXPECT_EQ(AttachmentPathToOpen(place, "..", false), "");
  EXPECT_EQ(AttachmentPathToOpen(place, "notes.txt", true), "");
  ASSERT_EQ(boxes_.size(), 3u);
  EXPECT_EQ(boxes_[0], "Sorry. There is no such file on your hard drive.");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(boxes_[2].rfind("Sorry, unpacking process failed.", 0), 0u);
  // A damaged package keeps its "data".
  WriteFile(job_ + "/data", "not a package");
  EXPECT_LT(UnpackForOpening(place, nullptr, nullptr), 0);
  EXPECT_TRUE(Exists(job_ + "/data"));
}

}  // namespace
