// A disk that fills during the unpacking of a received message, on a small file system the test
// mounts: no partial file under an attachment's name, the message marked as not unpacked with its
// package kept, the user told once, and the attachments unpacked by the engine's retry once space
// is back.
#include "runner/inbox_unpack.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "model/codes.h"
#include "model/globals.h"
#include "package/inbox_unpack.h"
#include "package/package_writer.h"
#include "platform/file_layer.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "support/logged_test.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Exists;
using testing_support::LoggedTest;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr char kAnn[] = "ann@example.com";

std::string Pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return out;
}

class InboxUnpackTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    mount_ = sandbox_.Path("small");
    fs::create_directories(mount_);
    // 2 MiB: room for the 800 KiB package and a 600 KiB filler, not for the unpacked copy too.
    if (mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
      skipReason_ = std::string("can't mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    KTRootDir = mount_ + "/root";
    InitUser(&gUsers[0]);
    gUsers[0].email = kAnn;
    gUsers[0].userAcct = std::string(kAnn) + "/PC";
    gUserCount = 1;
    ASSERT_EQ(MakeAccountStore(KTRootDir, kAnn), 0);
    sandbox_.Enter();  // MakeAccountStore changed the current directory; the log stays here
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, int) {
      boxes_.push_back(caption + ": " + text);
      return KT_IDOK;
    });
  }
  void TearDown() override {
    SetMessageBoxHandler({});
    for (User& user : gUsers) InitUser(&user);
    gUserCount = 0;
    if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
    LoggedTest::TearDown();
  }

  // The received job 123 in "Inbox" as the clean-up leaves it: info, letter, package, marked as
  // not unpacked.
  std::string MakeInboxJob(const std::string& attachment) {
    const std::string dir = KTRootDir + "/" + kAnn + "/Inbox/123";
    EXPECT_EQ(KTMkDir(dir, 0755), 0);
    WriteFile(sandbox_.Path("letter"), "Hello");
    WriteFile(sandbox_.Path("big.bin"), attachment);
    std::vector<std::string> paths = {sandbox_.Path("letter"), sandbox_.Path("big.bin")};
    std::vector<int32_t> sizes = {5, static_cast<int32_t>(attachment.size())};
    EXPECT_GT(PackFiles(sandbox_.Path("data"), 2, paths.data(), sizes.data(), nullptr, nullptr, nullptr), 0);
    fs::copy_file(sandbox_.Path("data"), dir + "/data");
    WriteFile(dir + "/letter", "Hello");
    Job job;
    InitJob(&job);
    job.jobId = "123";
    job.senderEmail = "bob@example.org";
    job.stateFlags = kJobStateNotUnpacked;
    EXPECT_EQ(WriteJobInfo(&job, dir + "/info"), 0);
    FreeJob(&job);
    return dir;
  }

  std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }

  std::string mount_;
  bool mounted_ = false;
  std::string skipReason_;
  std::vector<std::string> boxes_;
};

TEST_F(InboxUnpackTest, FullDiskLeavesNoPartialFileAndIsRetriedWhenSpaceIsBack) {
  if (!mounted_) GTEST_SKIP() << skipReason_;
  const std::string attachment = Pattern(800 * 1024);
  const std::string dir = MakeInboxJob(attachment);
  WriteFile(mount_ + "/filler", std::string(600 * 1024, 'f'));

  EXPECT_EQ(UnpackReceivedJob(dir, "123"), KT_ERROR_DISK_FULL);
  // No file under the attachment's name, no temporary file left; the message says not unpacked.
  EXPECT_EQ(FilesIn(dir + "/files"), std::vector<std::string>{});
  EXPECT_TRUE(IsNotUnpacked(dir));
  EXPECT_EQ(fs::file_size(dir + "/data"), fs::file_size(sandbox_.Path("data")));
  EXPECT_EQ(boxes_, (std::vector<std::string>{
                        "Client Message: The attachments of job 123 could not be unpacked: the disk is full"}));

  // No room yet: the retry waits and says nothing.
  const int32_t changes = gMsgNumChanged.load();
  EXPECT_EQ(RetryPendingUnpacks(1000), 0);
  EXPECT_TRUE(IsNotUnpacked(dir));
  EXPECT_EQ(FilesIn(dir + "/files"), std::vector<std::string>{});

  // Space is back: the next pass (not before kUnpackRetrySeconds) unpacks it.
  fs::remove(mount_ + "/filler");
  EXPECT_EQ(RetryPendingUnpacks(1000 + kUnpackRetrySeconds - 1), 0);
  EXPECT_EQ(RetryPendingUnpacks(1000 + kUnpackRetrySeconds), 1);
  EXPECT_EQ(ReadFile(dir + "/files/big.bin"), attachment);
  EXPECT_EQ(FilesIn(dir + "/files"), std::vector<std::string>{"big.bin"});
  EXPECT_FALSE(Exists(dir + "/data"));
  EXPECT_FALSE(IsNotUnpacked(dir));
  EXPECT_EQ(ReadJobStateFlags(dir) & kJobStateNotUnpacked, 0u);
  EXPECT_EQ(gMsgNumChanged.load(), changes + 1);
  EXPECT_EQ(boxes_.size(), 1u);
  // Nothing waits any more.
  EXPECT_EQ(RetryPendingUnpacks(1000 + 3 * kUnpackRetrySeconds), 0);
}

TEST_F(InboxUnpackTest, StartUpFindsWhatACrashLeftPacked) {
  if (!mounted_) GTEST_SKIP() << skipReason_;
  // A crash between the move to "Inbox" and the end of the unpacking: the mark is on disk.
  const std::string attachment = Pattern(1000);
  const std::string dir = MakeInboxJob(attachment);
  fs::create_directories(dir + "/files");
  WriteFile(dir + "/files/.cargolane-part-1-0", attachment.substr(0, 10));
  NoteUnpackPending();
  EXPECT_EQ(RetryPendingUnpacks(5000), 1);
  EXPECT_EQ(ReadFile(dir + "/files/big.bin"), attachment);
  EXPECT_EQ(FilesIn(dir + "/files"), std::vector<std::string>{"big.bin"});
  EXPECT_FALSE(IsNotUnpacked(dir));
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(InboxUnpackTest, DamagedPackageIsToldOnceAndNotRetried) {
  if (!mounted_) GTEST_SKIP() << skipReason_;
  const std::string dir = MakeInboxJob(Pattern(5000));
  fs::resize_file(dir + "/data", fs::file_size(dir + "/data") - 100);  // an incomplete package
  EXPECT_EQ(UnpackReceivedJob(dir, "123"), KT_PKG_SHORT);
  EXPECT_EQ(boxes_, (std::vector<std::string>{
                        "Client Message: The attachments of job 123 could not be unpacked: the package is damaged"}));
  EXPECT_TRUE(IsNotUnpacked(dir));
  NoteUnpackPending();
  EXPECT_EQ(RetryPendingUnpacks(9000), 0);
  EXPECT_EQ(RetryPendingUnpacks(9000 + kUnpackRetrySeconds), 0);
  EXPECT_FALSE(Logged("unpacking [" + dir + "] failed again")) << "no retry of what room cannot cure";
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_TRUE(IsNotUnpacked(dir)) << "the package is kept for the user";

  // An expired job's partial package: not told (its expiry was).
  boxes_.clear();
  EXPECT_EQ(UnpackReceivedJob(dir, "123", false), KT_PKG_SHORT);
  EXPECT_TRUE(boxes_.empty());
}

}  // namespace
