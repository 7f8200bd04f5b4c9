// Cancelling a running transfer from either side. The transfer is slowed by the relay so that it
// is caught midway. With the engine stopped, the command-line client's delete marks the announced
// job for cancellation and the restarted engine's worker sends CancelJob instead of transferring;
// with the engine running, delete reaches it through its wake socket and the live worker cancels
// at once. The accepted cancellation removes the job directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "e2e/e2e_fixture.h"

namespace {

namespace fs = std::filesystem;
using e2e::WaitFor;

class CancelTest : public e2e::E2eTest {
 protected:
  void SetUp() override {
    StartAll(true);
    if (HasFatalFailure()) return;
    src_ = sandbox_.Path("cargo.bin");
    e2e::WriteNoise(src_, 1500000, 11);
    ASSERT_FALSE(Send({src_}).empty());
  }
  // Deletes a job of a transfer folder with the client's delete command.
  void Delete(e2e::Client* c, const std::string& folder, const std::string& jobId) {
    std::string out;
    std::string err;
    ASSERT_EQ(c->Run({"delete", "--yes", folder, jobId}, &out, &err), 0) << err;
    EXPECT_EQ(out, jobId + " marked for cancellation\n");
    EXPECT_EQ(e2e::InfoStatus(c->Folder(folder) + "/" + jobId), JOB_CANCEL_REQUESTED);
  }
  // The job's stored states at the server: "<job state>|<receiver state>".
  std::string States(const std::string& jobId) {
    return server_->Query(
        "SELECT j.state || '|' || r.state FROM jobs j JOIN receivers r USING (job_id) WHERE "
        "j.job_id = '" +
        jobId + "'");
  }
  std::string src_;
};

TEST_F(CancelTest, SenderCancelsFromOutgoingDuringTheUpload) {
  relay_->SetRate(60000);
  ASSERT_TRUE(sender_->StartEngine());
  ASSERT_TRUE(receiver_->StartEngine());
  const std::string jobId = WaitRegistered(20);
  ASSERT_FALSE(jobId.empty()) << Engines();
  const std::string jobDir = sender_->Folder("Outgoing") + "/" + jobId;
  ASSERT_TRUE(WaitFor([&] { return server_->HeldBytes(jobId) > 0; }, 20)) << Engines();
  EXPECT_EQ(sender_->StopEngine(), 0);
  const long held = server_->HeldBytes(jobId);
  ASSERT_LT(held, e2e::FileSize(jobDir + "/data")) << "the upload was not caught midway";
  EXPECT_EQ(States(jobId), "0|0");

  Delete(sender_.get(), "Outgoing", jobId);
  if (HasFatalFailure()) return;
  const size_t connections = relay_->Connections().size();
  ASSERT_TRUE(sender_->StartEngine());
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(jobDir); }, 20)) << Engines();
  // The server took the whole job back; the engine did not upload again before cancelling.
  EXPECT_EQ(States(jobId), "3|0");
  EXPECT_EQ(relay_->Connections().size(), connections);
  EXPECT_TRUE(sender_->Jobs("Outgoing").empty());
  EXPECT_TRUE(sender_->Jobs("Sent").empty());
  // Nothing reaches the receiver over a few more checks.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_TRUE(receiver_->Jobs("Incoming").empty());
  EXPECT_TRUE(receiver_->Jobs("Inbox").empty());
  EXPECT_EQ(sender_->StopEngine(), 0);
  EXPECT_EQ(receiver_->StopEngine(), 0);
}

TEST_F(CancelTest, ReceiverCancelsFromIncomingDuringTheDownload) {
  ASSERT_TRUE(sender_->StartEngine());
  const std::string jobId = WaitRegistered(20);
  ASSERT_FALSE(jobId.empty()) << Engines();
  ASSERT_TRUE(WaitFor([&] { return !OnlyJob(*sender_, "Sent").empty(); }, 30)) << Engines();
  EXPECT_EQ(States(jobId), "1|0");

  relay_->SetRate(60000);
  ASSERT_TRUE(receiver_->StartEngine());
  const std::string jobDir = receiver_->Folder("Incoming") + "/" + jobId;
  ASSERT_TRUE(WaitFor([&] { return e2e::FileSize(jobDir + "/data") > 0; }, 20)) << Engines();
  EXPECT_EQ(receiver_->StopEngine(), 0);
  ASSERT_LT(e2e::FileSize(jobDir + "/data"), e2e::FileSize(src_)) << "the download was not caught midway";

  Delete(receiver_.get(), "Incoming", jobId);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(receiver_->StartEngine());
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(jobDir); }, 20)) << Engines();
  // This receiver withdrew, which ends the job; it is not announced again.
  EXPECT_EQ(States(jobId), "2|2");
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_TRUE(receiver_->Jobs("Incoming").empty());
  EXPECT_TRUE(receiver_->Jobs("Inbox").empty());
  EXPECT_EQ(receiver_->StopEngine(), 0);
  EXPECT_EQ(sender_->StopEngine(), 0);
}

TEST_F(CancelTest, DeleteOfALiveDownloadCancelsItInTheRunningEngine) {
  ASSERT_TRUE(sender_->StartEngine());
  const std::string jobId = WaitRegistered(20);
  ASSERT_FALSE(jobId.empty()) << Engines();
  ASSERT_TRUE(WaitFor([&] { return !OnlyJob(*sender_, "Sent").empty(); }, 30)) << Engines();
  relay_->SetRate(60000);
  ASSERT_TRUE(receiver_->StartEngine());
  const std::string jobDir = receiver_->Folder("Incoming") + "/" + jobId;
  ASSERT_TRUE(WaitFor([&] { return e2e::FileSize(jobDir + "/data") > 0; }, 20)) << Engines();
  ASSERT_LT(e2e::FileSize(jobDir + "/data"), e2e::FileSize(src_)) << "the download was not caught midway";

  std::string out;
  std::string err;
  // The list shows the running engine's progress of the download.
  ASSERT_EQ(receiver_->Run({"list", "Incoming"}, &out, &err), 0) << err;
  EXPECT_TRUE(std::regex_search(out, std::regex(jobId + "\t[0-9,]+\t[0-9]+% [0-9.]+ [KM]?i?B of "))) << out;
  EXPECT_EQ(out.find("???"), std::string::npos) << out;
  ASSERT_EQ(receiver_->Run({"delete", "--yes", "Incoming", jobId}, &out, &err), 0) << err;
  EXPECT_EQ(out, jobId + " cancelled\n");
  // The running engine's worker told the service (this receiver withdrew, which ends the job)
  // and removed the directory; no restart was needed.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(jobDir); }, 15)) << Engines();
  EXPECT_TRUE(WaitFor([&] { return States(jobId) == "2|2"; }, 10)) << States(jobId);
  EXPECT_TRUE(receiver_->engine()->Running());
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_TRUE(receiver_->Jobs("Incoming").empty());
  EXPECT_TRUE(receiver_->Jobs("Inbox").empty());
  EXPECT_EQ(receiver_->StopEngine(), 0);
  EXPECT_EQ(sender_->StopEngine(), 0);
}

}  // namespace
