// CCargolaneApp: the application object of the desktop client. Start runs the start-up in the
// described order (one copy per desktop, the mail root and machine id settings, the log, the
// mail-store lock and its wake socket (runner/wake_socket.h), the accounts handed to the engine,
// the main window, the first-start network check, the command line, the engine thread); Exit
// stops the wake socket, tells the engine to shut down and gives it 2 seconds.
//
// Command line: [--config-dir DIR] [--mail-root DIR] then the described forms
// ("--start-minimized", "--launch" or a path to send). --config-dir names the settings directory
// (as cargolane-cli's does) and --mail-root the mail root for this run.
// Threads: the user-interface thread; the engine thread is started last and never joined.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class CMainFrame;
class SingleInstance;

class CCargolaneApp : public QObject {
  Q_OBJECT

 public:
  CCargolaneApp();
  ~CCargolaneApp() override;

  // Runs the start-up. Returns -1 when the message loop should run, else the exit status (0: a
  // copy already runs and took the command line; 1: a setting or the machine id failed; 2: the
  // mail store is in use by another engine).
  int Start(const QStringList& args);
  // After the message loop: logs "in ExitInstance", shuts the engine down and waits 2 seconds.
  int Exit(int code);

  static CCargolaneApp* Instance();
  CMainFrame* MainFrame() const { return frame_; }
  bool FirstStart() const { return firstStart_; }
  bool EngineStarted() const { return engineStarted_; }

  // Acts on a command line the way start-up does (path -> new message, "--launch" -> all
  // accounts checked at once); a second start's line also brings the window to the front.
  void ActOnCommandLine(const QString& line, bool fromSecondStart);

 private:
  void RunFirstStartCheck();

  CMainFrame* frame_ = nullptr;
  SingleInstance* instance_ = nullptr;
  bool firstStart_ = false;
  bool engineStarted_ = false;
  bool wakeServed_ = false;
};
