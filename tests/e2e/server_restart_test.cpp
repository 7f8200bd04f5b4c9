// The service killed (SIGKILL) and started again on its data directory and ports in the middle of
// the upload and again in the middle of the download: both engines ride it out and the package
// arrives whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/e2e_fixture.h"

namespace {

using e2e::WaitFor;

class ServerRestartTest : public e2e::E2eTest {};

TEST_F(ServerRestartTest, TransferCompletesAcrossRestartsDuringUploadAndDownload) {
  StartAll(true);
  if (HasFatalFailure()) return;
  const std::string src = sandbox_.Path("cargo.bin");
  e2e::WriteNoise(src, 1200000, 5);
  ASSERT_FALSE(Send({src}).empty());
  relay_->SetRate(150000);

  ASSERT_TRUE(sender_->StartEngine());
  const std::string jobId = WaitRegistered(20);
  ASSERT_FALSE(jobId.empty()) << Engines();
  const long size = e2e::FileSize(sender_->Folder("Outgoing") + "/" + jobId + "/data");
  ASSERT_TRUE(WaitFor([&] { return server_->HeldBytes(jobId) > 100000; }, 20)) << Engines();
  server_->Kill();
  const long heldAtCrash = server_->HeldBytes(jobId);
  ASSERT_LT(heldAtCrash, size) << "the upload was not caught midway";
  relay_->CutAll();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(server_->Start()) << server_->Output();

  // The download starts only after the upload has been reported; catch it midway too.
  ASSERT_TRUE(receiver_->StartEngine());
  const std::string incoming = receiver_->Folder("Incoming") + "/" + jobId + "/data";
  ASSERT_TRUE(WaitFor([&] { return e2e::FileSize(incoming) > 100000; }, 40)) << Engines();
  server_->Kill();
  ASSERT_LT(e2e::FileSize(incoming), size) << "the download was not caught midway";
  relay_->CutAll();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(server_->Start()) << server_->Output();
  relay_->SetRate(0);

  const bool arrived = WaitFor(
      [&] {
        return OnlyJob(*receiver_, "Inbox") == jobId && OnlyJob(*sender_, "Sent") == jobId &&
               e2e::InfoStatus(receiver_->Folder("Inbox") + "/" + jobId) == JOB_REPORTED;
      },
      30);
  EXPECT_EQ(sender_->StopEngine(), 0);
  EXPECT_EQ(receiver_->StopEngine(), 0);
  ASSERT_TRUE(arrived) << Engines();
  EXPECT_EQ(e2e::Slurp(receiver_->Folder("Inbox") + "/" + jobId + "/files/cargo.bin"), e2e::Slurp(src));
  EXPECT_EQ(e2e::InfoStatus(sender_->Folder("Sent") + "/" + jobId), JOB_REPORTED);
}

}  // namespace
