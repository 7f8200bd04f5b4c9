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
  EXPECT_TRUE(fs::is_empty(sandbox_.Path("elsewhere")));
  EXPECT_FALSE(Exists(dir_ + "/data"));
  EXPECT_FALSE(IsNotUnpacked(dir_));
  EXPECT_TRUE(Logged("moved [" + dir_ + "/files] aside to [" + dir_ + "/files.aside]"));
}

TEST_F(InboxUnpackStoreTest, WithoutPackageThereIsNothingLeftToUnpack) {
  ASSERT_EQ(MarkNotUnpacked(dir_, true), 0);
  fs::remove(dir_ + "/data");
  EXPECT_FALSE(IsNotUnpacked(dir_)) << "the mark means nothing without the package";
  EXPECT_EQ(UnpackInboxJob(dir_, nullptr), 0);
  EXPECT_EQ(ReadJobStateFlags(dir_) & kJobStateNotUnpacked, 0u);
}

}  // namespace
