// What the commands show of the messages in "Inbox": an entry set aside there is no message, a
// message whose attachments are not unpacked says so, and names from other people cannot reorder
// the terminal's text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "package/inbox_unpack.h"
#include "package/package_writer.h"
#include "store/job_info.h"
#include "store/letter.h"

namespace {

namespace fs = std::filesystem;

class InboxViewTest : public e2e::E2eTest {};

// A link planted where the message goes is renamed aside to "<job>.aside" when the message
// arrives; the run that delivered it ends well and names no other message.
TEST_F(InboxViewTest, AnEntrySetAsideInInboxIsNoMessage) {
  StartAll(false);
  if (HasFatalFailure()) return;
  const std::string src = sandbox_.Path("cargo.bin");
  e2e::WriteNoise(src, 20000, 7);
  ASSERT_FALSE(Send({src}).empty());
  std::string out, err;
  ASSERT_EQ(sender_->Run({"run", "--until-idle", "--launch"}, &out, &err), 0) << out << err;
  const std::string jobId = OnlyJob(*sender_, "Sent");
  ASSERT_FALSE(jobId.empty());
  fs::create_directories(sandbox_.Path("elsewhere"));
  fs::create_directory_symlink(sandbox_.Path("elsewhere"), receiver_->Folder("Inbox") + "/" + jobId);

  EXPECT_EQ(receiver_->Run({"run", "--until-idle", "--check-every", "3"}, &out, &err), 0) << out << err;
  EXPECT_NE(out.find("received into"), std::string::npos) << out;
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_symlink(receiver_->Folder("Inbox") + "/" + jobId + ".aside"));
  EXPECT_EQ(e2e::Slurp(receiver_->Folder("Inbox") + "/" + jobId + "/files/cargo.bin"), e2e::Slurp(src));
  EXPECT_TRUE(fs::is_empty(sandbox_.Path("elsewhere")));
}

// U+202E, right-to-left override, as UTF-8.
const std::string kOverride = "\xE2\x80\xAE";
const std::string kIsolate = "\xE2\x81\xA6";  // U+2066, left-to-right isolate

TEST_F(InboxViewTest, ShowSaysNotUnpackedAndEscapesDirectionControls) {
  StartAll(false);
  if (HasFatalFailure()) return;
  // A received message whose unpacking failed: its package kept, the mark set.
  const std::string dir = receiver_->Folder("Inbox") + "/555";
  fs::create_directories(dir);
  const std::string attachment = sandbox_.Path("photo" + kOverride + "gpj.exe");
  std::ofstream(attachment) << "picture";
  std::ofstream(sandbox_.Path("letter")) << "x";
  std::vector<std::string> paths = {sandbox_.Path("letter"), attachment};
  std::vector<int32_t> sizes = {1, 7};
  ASSERT_GT(PackFiles(dir + "/data", 2, paths.data(), sizes.data(), nullptr, nullptr, nullptr), 0);
  Job job;
  InitJob(&job);
  job.jobId = "555";
  job.senderEmail = "mallory" + kIsolate + "@example.com";
  job.senderAcct = job.senderEmail + "/PC";
  job.stateFlags = kJobStateNotUnpacked;
  NewAttachmentList(&job);
  job.attachments->count = 1;
  job.attachments->names[0] = "photo" + kOverride + "gpj.exe";
  job.attachments->sizes[0] = 7;
  ASSERT_EQ(WriteJobInfo(&job, dir + "/info"), 0);
  FreeJob(&job);
  ASSERT_EQ(WriteLetter(std::string("invoice" + kOverride + "fdp.exe"), std::string("see"), dir + "/letter"), 0);

  std::string out, err;
  ASSERT_EQ(receiver_->Run({"show", "Inbox", "555"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("\nUnpacked: no"), std::string::npos) << out;
  EXPECT_NE(out.find("Subject:  invoice?fdp.exe\n"), std::string::npos) << out;
  EXPECT_NE(out.find("From:     mallory?@example.com\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Attach:   photo?gpj.exe"), std::string::npos) << out;
  ASSERT_EQ(receiver_->Run({"list", "Inbox"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("invoice?fdp.exe"), std::string::npos) << out;
  for (const std::string& control : {kOverride, kIsolate}) {
    SCOPED_TRACE("a direction control printed raw");
    ASSERT_EQ(receiver_->Run({"show", "Inbox", "555"}, &out, &err), 0);
    EXPECT_EQ(out.find(control), std::string::npos) << out;
    ASSERT_EQ(receiver_->Run({"list", "Inbox"}, &out, &err), 0);
    EXPECT_EQ(out.find(control), std::string::npos) << out;
  }
  // Unpacked, the line goes.
  ASSERT_EQ(receiver_->Run({"extract", "--to", sandbox_.Path("out"), "Inbox", "555"}, &out, &err), 0) << err;
  ASSERT_EQ(UnpackInboxJob(dir, nullptr), 0);
  ASSERT_EQ(receiver_->Run({"show", "Inbox", "555"}, &out, &err), 0) << err;
  EXPECT_EQ(out.find("Unpacked:"), std::string::npos) << out;
}

// extract of a message whose package names an entry that climbs out of the target: that entry
// is named and left out, everything else is written, and the command says it failed.
TEST_F(InboxViewTest, ExtractNamesARefusedEntryAndWritesTheRest) {
  StartAll(false);
  if (HasFatalFailure()) return;
  const std::string dir = receiver_->Folder("Inbox") + "/556";
  fs::create_directories(dir);
  fs::create_directories(sandbox_.Path("src/D"));
  std::ofstream(sandbox_.Path("src/D/good.txt")) << "good";
  std::ofstream(sandbox_.Path("src/D/aaaaaaaaaa")) << "evil";
  std::ofstream(sandbox_.Path("src/after.txt")) << "after";
  std::ofstream(sandbox_.Path("letter")) << "x";
  std::vector<std::string> paths = {sandbox_.Path("letter"), sandbox_.Path("src/D"), sandbox_.Path("src/after.txt")};
  std::vector<int32_t> sizes = {1, 8, 5};
  ASSERT_GT(PackFiles(sandbox_.Path("package"), 3, paths.data(), sizes.data(), nullptr, nullptr, nullptr), 0);
  // The name as a hostile sender would write it, of the same length.
  std::string package = e2e::Slurp(sandbox_.Path("package"));
  const size_t at = package.find("D\\aaaaaaaaaa");
  ASSERT_NE(at, std::string::npos);
  package.replace(at, 12, "D\\..\\..\\evil");
  std::ofstream(dir + "/data", std::ios::binary) << package;
  Job job;
  InitJob(&job);
  job.jobId = "556";
  job.senderEmail = "mallory@example.com";
  ASSERT_EQ(WriteJobInfo(&job, dir + "/info"), 0);
  FreeJob(&job);

  fs::create_directories(sandbox_.Path("deep/out"));
  std::string out, err;
  EXPECT_EQ(receiver_->Run({"extract", "--to", sandbox_.Path("deep/out"), "Inbox", "556"}, &out, &err), 1) << out;
  EXPECT_NE(err.find("left out, their names may not be written: D\\..\\..\\evil"), std::string::npos) << err;
  EXPECT_EQ(e2e::Slurp(sandbox_.Path("deep/out/D/good.txt")), "good");
  EXPECT_EQ(e2e::Slurp(sandbox_.Path("deep/out/after.txt")), "after");
  EXPECT_FALSE(fs::exists(sandbox_.Path("evil")));
  EXPECT_FALSE(fs::exists(sandbox_.Path("deep/evil")));
}

}  // namespace
