// The not-unpacked mark of a received message and the unpacking into its "files".
#include "package/inbox_unpack.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model/codes.h"
#include "package/package_writer.h"
#include "platform/file_layer.h"
#include "support/logged_test.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Checks how a received message's folder remembers that its package still waits, and what
// unpacking leaves there. SetUp packs a letter and one attachment into "data" of a job folder, and
// each test then sets the mark, unpacks or tampers first, and looks at the state flags, the disk
// and the log. The pending state rests on two things together: the flag and the presence of
// "data".
class InboxUnpackStoreTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    dir_ = sandbox_.Path("Inbox/77");
    fs::create_directories(dir_);
    WriteFile(sandbox_.Path("letter"), "Hi");
    WriteFile(sandbox_.Path("a.txt"), "attachment");
    std::vector<std::string> paths = {sandbox_.Path("letter"), sandbox_.Path("a.txt")};
    std::vector<int32_t> sizes = {2, 10};
    ASSERT_GT(PackFiles(dir_ + "/data", 2, paths.data(), sizes.data(), nullptr, nullptr, nullptr), 0);
    WriteFile(dir_ + "/info", "not read here");
  }
  std::string dir_;
};

TEST_F(InboxUnpackStoreTest, MarkKeepsTheReadBit) {
  // The state file holds the flags as text, and bit 1 is set beforehand so that setting and
  // clearing the mark can be seen to leave it alone.
  WriteFile(dir_ + "/info.state", "1");
  ASSERT_EQ(MarkNotUnpacked(dir_, true), 0);
  EXPECT_EQ(ReadJobStateFlags(dir_), 1u | kJobStateNotUnpacked);
  EXPECT_TRUE(IsNotUnpacked(dir_));
  ASSERT_EQ(MarkNotUnpacked(dir_, false), 0);
  EXPECT_EQ(ReadJobStateFlags(dir_), 1u);
  EXPECT_FALSE(IsNotUnpacked(dir_));
}

TEST_F(InboxUnpackStoreTest, LinkAtFilesIsSetAsideAndTheAttachmentsGoToAFreshFolder) {
  fs::create_directories(sandbox_.Path("elsewhere"));
  ASSERT_EQ(symlink(sandbox_.Path("elsewhere").c_str(), (dir_ + "/files").c_str()), 0);
  ASSERT_EQ(MarkNotUnpacked(dir_, true), 0);
  ExtractReport report;
  EXPECT_EQ(UnpackInboxJob(dir_, &report), 0);
  EXPECT_TRUE(report.refused.empty());
  EXPECT_EQ(ReadFile(dir_ + "/files/a.txt"), "attachment");
  EXPECT_TRUE(fs::is_symlink(dir_ + "/files.aside"));
  // An empty link target shows that nothing was written through the link before it was renamed.
  EXPECT_TRUE(fs::is_empty(sandbox_.Path("elsewhere")));
  EXPECT_FALSE(Exists(dir_ + "/data"));
  EXPECT_FALSE(IsNotUnpacked(dir_));
  EXPECT_TRUE(Logged("moved [" + dir_ + "/files] aside to [" + dir_ + "/files.aside]"));
}

TEST_F(InboxUnpackStoreTest, WithoutPackageThereIsNothingLeftToUnpack) {
  ASSERT_EQ(MarkNotUnpacked(dir_, true), 0);
  fs::remove(dir_ + "/data");
  EXPECT_FALSE(IsNotUnpacked(dir_)) << "the mark means nothing without the package";
  // With the package gone this counts as success, and the call also clears the leftover flag.
  EXPECT_EQ(UnpackInboxJob(dir_, nullptr), 0);
  EXPECT_EQ(ReadJobStateFlags(dir_) & kJobStateNotUnpacked, 0u);
}

// A package made by hand (a sender of ours refuses such a name): a folder D holding a good file
// and one named to climb out, then a file b.txt.
std::string PackageWithAnEscapingName() {
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  // Stream lengths have the high byte first, unlike the header fields built by le: 3 becomes 00 00
  // 00 03 here and 03 00 in a two-byte header field.
  auto be = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto rec = [&](char type, const std::string& path) { return std::string(1, type) + be(static_cast<uint32_t>(path.size())) + path; };
  auto file = [&](const std::string& path, const std::string& bytes) { return rec('f', path) + be(static_cast<uint32_t>(bytes.size())) + bytes; };
  // From files/D the two ".." steps would put escape.txt into the job folder, beside "data". The
  // final "e" closes the stream.
  const std::string stream =
      "QZ" + rec('d', "D") + file("D\\good.txt", "fine") + file("D\\..\\..\\escape.txt", "escaped") + "e";
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"letter", "Hi"}, {"\\D", stream}, {"b.txt", "bee"}};
  std::string header = le(static_cast<uint32_t>(entries.size()), 2);
  std::string body;
  for (const auto& [name, bytes] : entries) {
    // The name length counts the closing zero byte, so "letter" is written as 7. The bodies follow
    // in the same order after the last header.
    header += le(static_cast<uint32_t>(name.size() + 1), 2) + name + std::string(1, '\0') + le(static_cast<uint32_t>(bytes.size()), 4);
    body += bytes;
  }
  return header + body;
}

TEST_F(InboxUnpackStoreTest, AnEntryWithARefusedNameIsLeftOutAndTheRestIsUnpacked) {
  WriteFile(dir_ + "/data", PackageWithAnEscapingName());
  ASSERT_EQ(MarkNotUnpacked(dir_, true), 0);
  ExtractReport report;
  // The code reports the refused name although the other entries were written, so a nonzero result
  // does not mean that nothing was unpacked.
  EXPECT_EQ(UnpackInboxJob(dir_, &report), KT_PKG_NAME_REFUSED);
  EXPECT_EQ(report.badNames, std::vector<std::string>{"D\\..\\..\\escape.txt"});
  EXPECT_EQ(ReadFile(dir_ + "/files/D/good.txt"), "fine");
  EXPECT_EQ(ReadFile(dir_ + "/files/b.txt"), "bee");
  // The search covers the whole sandbox, because a climbing name would land outside "files".
  for (const auto& e : fs::recursive_directory_iterator(sandbox_.path())) {
    EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
  }
  // Nothing more can come of the package: the message counts as unpacked.
  EXPECT_FALSE(Exists(dir_ + "/data"));
  EXPECT_FALSE(IsNotUnpacked(dir_));
  EXPECT_TRUE(Logged("refused path [D\\..\\..\\escape.txt] in folder stream"));
}

}  // namespace
