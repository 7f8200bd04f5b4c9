// Delete Mail of a running download in the desktop client, against a real cargolane-server: the
// question is answered Yes, the engine of this process cancels the live job, its worker tells the
// service (the receiver withdraws: the job ends at the server) and removes the job directory.
// The sender is cargolane-cli; the download is slowed by a relay so that it is caught midway.
#include <QApplication>
#include <QDir>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "e2e/e2e_fixture.h"
#include "frontend/settings.h"
#include "model/codes.h"
#include "runner/engine_thread.h"
#include "store/accounts.h"
#include "store/protected_storage.h"
#include "engine/engine_ops.h"
#include "engine/job_snapshot.h"
#include "ui/main_frame.h"
#include "ui/message_list_model.h"
#include "ui/nav_view.h"
#include "ui/top_view.h"
#include "ui/ui_test_env.h"

namespace {

namespace fs = std::filesystem;

class LiveCancelTest : public e2e::E2eTest {
 protected:
  // The job's stored states at the server: "<job state>|<receiver state>".
  std::string States(const std::string& jobId) {
    return server_->Query("SELECT j.state || '|' || r.state FROM jobs j JOIN receivers r USING (job_id) WHERE "
                          "j.job_id = '" + jobId + "'");
  }
};

TEST_F(LiveCancelTest, DeleteInIncomingCancelsTheRunningDownloadAndTheServerHearsIt) {
  StartAll(true);
  if (HasFatalFailure()) return;
  const std::string src = sandbox_.Path("cargo.bin");
  e2e::WriteNoise(src, 1500000, 7);
  ASSERT_FALSE(Send({src}).empty());
  ASSERT_TRUE(sender_->StartEngine());
  const std::string jobId = WaitRegistered(20);
  ASSERT_FALSE(jobId.empty()) << Engines();
  ASSERT_TRUE(e2e::WaitFor([&] { return !OnlyJob(*sender_, "Sent").empty(); }, 30)) << Engines();
  EXPECT_EQ(sender_->StopEngine(), 0);

  // Bob's client in this process: his settings, his mail root, his engine thread.
  relay_->SetRate(60000);
  ui_test::BoxRecorder boxes;
  gSettingsDir = sandbox_.Path("bob") + "/config";
  gPasswordKeyFile = gSettingsDir + "/passwords.key";
  bool first = false;
  ASSERT_EQ(StartFrontend("", &first), 0);
  ASSERT_EQ(KTRootDir, receiver_->MailRoot());
  {
    AccountListPtr list = LoadAccounts(KTRootDir.c_str(), kAccountFileName);
    ASSERT_TRUE(list);
    LoadUsers(list.get());
  }
  gLaunchFlag = 1;
  CMainFrame frame;
  frame.show();
  QApplication::setActiveWindow(&frame);
  std::thread(EngineThread).detach();

  // The announced job appears in "Receiving" and its download runs: the row shows a bar.
  ASSERT_TRUE(frame.NavView()->SelectId(103));
  CTopView* top = frame.TopView();
  MessageListModel* list = top->Model();
  auto rowOf = [&] {
    for (int r = 0; r < list->RowCount(); ++r) {
      if (list->Row(r).dirName == jobId) return r;
    }
    return -1;
  };
  const std::string jobDir = receiver_->Folder("Incoming") + "/" + jobId;
  ASSERT_TRUE(ui_test::WaitUntil(
      [&] {
        const int r = rowOf();
        return r >= 0 && list->index(r, 2).data(MessageListModel::kPercentRole).toInt() >= 0 &&
               e2e::FileSize(jobDir + "/data") > 0;
      },
      40))
      << "rows " << list->RowCount() << ", Incoming " << receiver_->Jobs("Incoming").size() << ", Inbox "
      << receiver_->Jobs("Inbox").size() << "\nlog:\n"
      << e2e::Slurp(KTRootDir + "/log1.dat") << Engines();
  ASSERT_LT(e2e::FileSize(jobDir + "/data"), e2e::FileSize(src)) << "the download was not caught midway";
  // The bar as drawn (kept beside the screenshots for a person to look at).
  ui_test::WaitUntil([] { return false; }, 2);
  QDir().mkpath(QString::fromStdString(e2e::BinaryDir() + "/tests/ui/screenshots"));
  frame.grab().save(QString::fromStdString(e2e::BinaryDir() + "/tests/ui/screenshots/transfer_progress.png"));

  top->selectionModel()->select(list->index(rowOf(), 1), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  top->setFocus();
  boxes.Answer(KT_IDYES);
  EXPECT_EQ(top->DeleteMail(), 1);
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].text, "Do you really want to delete the transferring mails?");

  // The worker ends: the engine no longer holds the job, the directory is gone, and the service
  // heard the withdrawal (job and receiver state 2).
  EXPECT_TRUE(ui_test::WaitUntil(
      [&] {
        JobSnapshot s;
        return SnapshotJob(receiver_->email(), jobId, &s) == 0 && !fs::exists(jobDir);
      },
      30))
      << Engines();
  EXPECT_TRUE(ui_test::WaitUntil([&] { return States(jobId) == "2|2"; }, 10)) << States(jobId);
  EXPECT_TRUE(receiver_->Jobs("Inbox").empty());

  // The engine thread is never joined (it ends the process itself); end here with the verdict,
  // so that no static destructor runs under it. No destructor of this test runs either: stop the
  // service and the relay and remove the scratch folder first, so that nothing outlives the test.
  const bool failed = HasFailure();
  sender_.reset();
  receiver_.reset();
  server_.reset();
  relay_.reset();
  std::error_code ec;
  for (int i = 0; i < 5 && fs::exists(sandbox_.path()); ++i) {
    fs::remove_all(sandbox_.path(), ec);  // the engine thread may still be writing its log
    if (fs::exists(sandbox_.path())) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::_Exit(failed ? 1 : 0);
}

}  // namespace
