#include "ui/cargolane_app.h"

#include <QApplication>
#include <QCursor>
#include <QDir>

#include <chrono>
#include <thread>

#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "frontend/main_window_rules.h"
#include "frontend/network_check.h"
#include "frontend/settings.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "runner/engine_thread.h"
#include "runner/wake_socket.h"
#include "store/accounts.h"
#include "store/protected_storage.h"
#include "store/store_lock.h"
#include "transfer/probes.h"
#include "ui/background_task.h"
#include "ui/desktop_hooks.h"
#include "ui/icons.h"
#include "ui/main_frame.h"
#include "ui/single_instance.h"
#include "ui/ui_message_box.h"

namespace {

CCargolaneApp* gApp = nullptr;

}  // namespace

CCargolaneApp::CCargolaneApp() { gApp = this; }

CCargolaneApp::~CCargolaneApp() {
  // Only the registered instance clears the pointer, so destroying an older object does not
  // unregister a newer one.
  if (gApp == this) gApp = nullptr;
}

CCargolaneApp* CCargolaneApp::Instance() { return gApp; }

int CCargolaneApp::Start(const QStringList& argsIn) {
  QStringList args = argsIn;
  QString settingsDir, mailRoot;
  while (args.size() >= 2 && (args[0] == "--config-dir" || args[0] == "--mail-root")) {
    const QString dir = QDir(args[1]).absolutePath();
    (args[0] == "--config-dir" ? settingsDir : mailRoot) = dir;
    args.remove(0, 2);
  }
  if (!settingsDir.isEmpty()) {
    // The stored passwords' key lives beside the settings, as cargolane-cli keeps it.
    gSettingsDir = settingsDir.toStdString();
    gPasswordKeyFile = gSettingsDir + "/passwords.key";
  }
  std::vector<std::string> words;
  for (const QString& a : args) words.push_back(a.toStdString());
  const std::string line = JoinCommandLine(words);

  // 1. One copy per desktop.
  instance_ = new SingleInstance(settingsDir, this);
  if (instance_->HandOver(QString::fromStdString(line))) return 0;
  instance_->Listen();
  connect(instance_, &SingleInstance::CommandLineReceived, this,
          [this](const QString& received) { ActOnCommandLine(received, true); });

  InitUiResources();
  InstallUiMessageBoxes();
  QApplication::setWindowIcon(AppIcon());

  // 3.-7. The mail root (chosen on the first start), the log, the machine id, the service.
  bool first = false;
  if (StartFrontend(mailRoot.toStdString(), &first) != 0) return 1;
  firstStart_ = first && mailRoot.isEmpty();

  // One engine per mail store.
  StoreLockHolder holder;
  if (gStoreLock.Acquire(KTRootDir, "cargolane", &holder) == KT_ERROR_STORE_LOCKED) {
    EngineMessageBox("The mail store " + KTRootDir + " is in use by " + StoreLockHolderText(holder) + ".",
                     "Cargolane", KT_MB_OK);
    return 2;
  }

  // As the lock holder, the client serves the store's wake socket, so that cargolane-cli
  // commands beside it (send, delete, map, ...) reach its engine at once.
  if (StartWakeServer(KTRootDir) != 0) Log(40, "the wake socket could not be served; other commands wait for a scan\n");
  wakeServed_ = true;

  // 8. The accounts, handed to the engine.
  {
    AccountListPtr list = LoadAccounts(KTRootDir.c_str(), kAccountFileName);
    LoadUsers(list.get());
    FreeAccountList(list);
  }

  // 9.-11. The main window, minimised when so asked.
  const DesktopCommandLine command = ParseDesktopCommandLine(line);
  frame_ = new CMainFrame();
  if (command.startMinimized) {
    Log(30, "cmdline is [%s]\n", line.c_str());
    frame_->showMinimized();
  } else {
    frame_->show();
  }

  // 12. First start: the network check, then the Accounts dialog.
  if (firstStart_) RunFirstStartCheck();

  // 13. The command line.
  if (command.launch) gLaunchFlag = 1;
  if (!command.path.empty()) OpenNewMailForPath(frame_, QString::fromStdString(command.path));

  // 14. The engine thread, last.
  std::thread(EngineThread).detach();
  engineStarted_ = true;
  return -1;
}

void CCargolaneApp::RunFirstStartCheck() {
  frame_->SetPrompt("Checking firewall settings, please wait...");
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const int verdict = RunWithProgress(
      frame_, [](ProgressFn, void*) { return CheckFireWallSettings(); }, nullptr, ProgressShow::None);
  frame_->SetPrompt("Ready");
  QApplication::restoreOverrideCursor();
  const std::string text = NetworkVerdictText(verdict, NetCheckAsk::FirstStart);
  if (!text.empty()) EngineMessageBox(text, "Information", KT_MB_OK);
  if (FirstStartOpensAccounts(verdict) && RunAccountsDialog(frame_, true)) frame_->RebuildFolderTree();
}

void CCargolaneApp::ActOnCommandLine(const QString& received, bool fromSecondStart) {
  const std::string text = received.toStdString();
  if (fromSecondStart) Log(30, "command line from a second start [%s]\n", text.c_str());
  const DesktopCommandLine command = ParseDesktopCommandLine(text);
  // Listening begins before the main window is created, so a second start's line can arrive while
  // there is no frame. It is then logged and otherwise dropped.
  if (!frame_) return;
  // A second start brings the window forward unless it asked to be minimised.
  if (fromSecondStart && !command.startMinimized) frame_->ShowFromTray();
  if (command.launch) CheckNow();
  if (!command.path.empty()) OpenNewMailForPath(frame_, QString::fromStdString(command.path));
}

int CCargolaneApp::Exit(int code) {
  Log(30, "in ExitInstance\n");
  if (wakeServed_) StopWakeServer();
  if (engineStarted_) {
    ClientNotifyShutdown();
    // The engine looks at the flag once a second and ends the process itself.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  return code;
}
