// The transfer worker against the real data router on loopback: an upload to "Sent", and a
// download whose first package arrives damaged (the router's stored copy has one byte flipped
// until the worker's retry wait), downloaded again and unpacked into "Inbox". Only the control
// commands and the clock are fakes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "package/package_writer.h"
#include "runner/worker.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "transfer/router_fixture.h"

namespace {

using router_fixture::Bytes;
using router_fixture::Checksum;
using router_fixture::FillJob;
using router_fixture::RouterHarness;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// What the fakes record and share with the running test. They are free functions with no state of
// their own, so they reach it through gRec.
struct Recorder {
  std::vector<std::string> calls;
  int sleeps = 0;
  std::string routerPackage;  // restored into routerPath at the first sleep
  std::string routerPath;
};
// Set in SetUp and cleared in TearDown. The fakes dereference it unchecked, so the worker may run
// only between the two.
Recorder* gRec = nullptr;

// Records the subject beside the job id, which lets the test check what the worker took from the
// letter. The OK answer ends the reporting at the first attempt.
int Uploaded(const std::string&, const std::string&, const std::string& jobId, const std::string& subject,
             const std::string&) {
  gRec->calls.push_back("uploaded " + jobId + " " + subject);
  return KT_SVR_RET_OK;
}
int Received(const std::string&, const std::string&, const std::string& jobId) {
  gRec->calls.push_back("received " + jobId);
  return KT_SVR_RET_OK;
}
int Cancelled(const std::string&, const std::string&, const std::string& jobId, bool) {
  gRec->calls.push_back("cancel " + jobId);
  return KT_SVR_RET_OK;
}
// Returns at once, so a wait costs no real time. The repair hangs on the first sleep the recorder
// counts: an upload that had to wait would use it up and leave the later damage in place. With an
// empty routerPath nothing is written.
void Sleep() {
  if (++gRec->sleeps == 1 && !gRec->routerPath.empty()) WriteFile(gRec->routerPath, gRec->routerPackage);
}

class WorkerRouterTest : public router_fixture::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    gRec = &rec_;
    SetUser(0, router_fixture::kSender, "uidA");
    SetUser(1, router_fixture::kReceiver, "uidB");
    gUserCount = 2;
    // The defaults come first: assigning the whole table after the fakes would put the real
    // control commands back.
    gWorkerOps = DefaultWorkerOps();
    gWorkerOps.fileUploaded = Uploaded;
    gWorkerOps.fileReceived = Received;
    gWorkerOps.cancelJob = Cancelled;
    gWorkerOps.sleepOneSecond = Sleep;
    // The handler captures this, so TearDown has to replace it before the fixture goes away.
    SetMessageBoxHandler([this](const std::string& text, const std::string&, int) {
      boxes_.push_back(text);
      return KT_IDOK;
    });
  }
  // The globals outlive the fixture, so the fakes, the handler and the user slots are reset here;
  // otherwise a later test could reach a destroyed recorder.
  void TearDown() override {
    gWorkerOps = DefaultWorkerOps();
    SetMessageBoxHandler({});
    for (User& user : gUsers) InitUser(&user);
    gUserCount = 0;
    gRec = nullptr;
    TransferTest::TearDown();
  }

  void SetUser(int slot, const std::string& account, const std::string& uid) {
    User& user = gUsers[slot];
    InitUser(&user);
    user.userAcct = account;
    // The email is the account up to the slash; an account without one is taken whole, because
    // substr accepts npos as a length.
    user.email = account.substr(0, account.find('/'));
    user.uid = uid;
    user.password = "pw";
    ASSERT_EQ(MakeAccountStore(KTRootDir, user.email), 0);
  }

  // The job in slot 0 of the user, with its directory and info file.
  Job* LoadSlot(int user, const std::string& jobId, int port, const std::string& checksum, int32_t size) {
    User& u = gUsers[user];
    // The slot number picks the direction: user 0 sends from Outgoing and passes -1 to FillJob,
    // user 1 receives into Incoming and passes 1.
    const std::string dir = KTRootDir + "/" + u.email + (user == 0 ? "/Outgoing/" : "/Incoming/") + jobId;
    EXPECT_EQ(KTMkDir(dir, 0755), 0);
    Job* job = &u.jobs[0];
    FillJob(*job, jobId, user == 0 ? -1 : 1, dir, port, checksum, size);
    // Set before the info file is written, so that disk and memory agree when the worker starts.
    job->status = JOB_TRANSFER;
    EXPECT_EQ(WriteJobInfo(job, dir + "/info"), 0);
    return job;
  }

  Recorder rec_;
  std::vector<std::string> boxes_;
};

TEST_F(WorkerRouterTest, UploadThenDamagedDownloadIsFetchedAgain) {
  RouterHarness router(Dir("router"));
  const std::string src = Dir("src");
  WriteFile(src + "/letter", "Plans\nsee attached\n");
  const std::string attachment = Bytes(200000, 7);
  WriteFile(src + "/plans.bin", attachment);
  std::string paths[2] = {src + "/letter", src + "/plans.bin"};
  int32_t sizes[2] = {0, 0};
  ASSERT_GT(PackFiles(src + "/package", 2, paths, sizes, nullptr, nullptr, nullptr), 0);
  const std::string package = ReadFile(src + "/package");
  const std::string checksum = Checksum(src + "/package");
  const auto size = static_cast<int32_t>(package.size());
  const std::string jobId = router.AddJob(size, checksum);

  Job* up = LoadSlot(0, jobId, router.port(), checksum, size);
  WriteFile(up->jobDir + "/data", package);
  WriteFile(up->jobDir + "/letter", "Plans\nsee attached\n");
  WorkerThreadFunc(up);
  ASSERT_EQ(rec_.calls, std::vector<std::string>{"uploaded " + jobId + " Plans"});
  // No wait during the upload also keeps the sleep count at 0, which the repair in Sleep relies
  // on.
  EXPECT_EQ(rec_.sleeps, 0);
  const std::string sent = KTRootDir + "/alice@a.example/Sent/" + jobId;
  EXPECT_TRUE(Exists(sent + "/info"));
  EXPECT_FALSE(Exists(sent + "/data"));
  router.MarkUploaded(jobId);

  // The router's copy is damaged until the worker's first retry wait.
  rec_.routerPath = router.PackagePath(jobId);
  rec_.routerPackage = ReadFile(rec_.routerPath);
  // The stored copy must be whole before it is damaged, or a failed upload could pass for the
  // damage under test.
  ASSERT_EQ(rec_.routerPackage.size(), package.size());
  std::string damaged = rec_.routerPackage;
  // Flips one bit and keeps the length, so a comparison of sizes alone could not notice the
  // damage.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x04);
  WriteFile(rec_.routerPath, damaged);

  rec_.calls.clear();
  Job* down = LoadSlot(1, jobId, router.port(), checksum, size);
  WorkerThreadFunc(down);
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"received " + jobId})
      << "reported once, after the good copy";
  // One full retry wait takes 61 one-second sleeps, so this count means a single retry.
  EXPECT_EQ(rec_.sleeps, 61);
  const std::string inbox = KTRootDir + "/bob@b.example/Inbox/" + jobId;
  EXPECT_EQ(ReadFile(inbox + "/files/plans.bin"), attachment);
  EXPECT_EQ(ReadFile(inbox + "/letter"), "Plans\nsee attached\n");
  EXPECT_FALSE(Exists(KTRootDir + "/bob@b.example/Incoming/" + jobId));
  EXPECT_TRUE(boxes_.empty());
}

}  // namespace
