// CMainFrame: the client's main window. Menu, tool bar with the logo button, status bar (prompt,
// Send & Receive animation, message counts), and three panes: the folder tree (CNavView) on the
// left, the message list (CTopView) at the top right and the message view (CDetailView) below
// it. Two one-second timers keep the panes in step with the engine (the store-change counter
// rebuilds the tree; the list refreshes its transfers). The placement is kept in
// "Cargolane.ini" in the mail root (saved pane sizes are kept over resizes); files dropped on the
// window start a new message; the close box hides the window into the notification area
// (minimises it onto the task bar where there is none, and leaves it where the desktop has
// neither) and Exit quits.
//
// Commands are QActions shared by menu, tool bar and tray menu, found by their command ids.
// Threads: the user-interface thread only.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <cstdint>
#include <map>

#include "frontend/service_watch.h"
#include "ui/pane_memory.h"

class QAction;
class QLabel;
class QMenu;
class QMovie;
class QSplitter;
class QTimer;
class QToolBar;
class CDetailView;
class CNavView;
class CSystemTray;
class CTopView;

// Command ids.
enum : int {
  ID_NEW_MAIL = 32786,
  ID_SEND_RECEIVE = 32796,
  ID_SYNC_FOLDERS = 32772,
  ID_DELETE_MAIL = 32787,
  ID_ACCOUNT_LIST = 32784,
  ID_CHANGE_PASSWORD = 32800,
  ID_DETECT_NETWORK = 32805,
  ID_PROXY_SETTING = 32785,
  ID_CHECK_UPDATES = 32791,
  ID_CHECK_QUOTA = 32806,
  ID_INCOMING_FOLDERS = 32809,
  ID_OUTGOING_FOLDERS = 32811,
  ID_APP_ABOUT = 57664,
  ID_USER_HELP = 32777,
  ID_MAXIMIZE = 32792,
  ID_MINIMIZE = 32793,
  ID_APP_EXIT = 57665,
  ID_VIEW_TOOLBAR = 59392,
  ID_VIEW_STATUS_BAR = 59393,
};

class CMainFrame : public QMainWindow {
  Q_OBJECT

 public:
  explicit CMainFrame(QWidget* parent = nullptr);
  ~CMainFrame() override;

  CNavView* NavView() const { return nav_; }
  CTopView* TopView() const { return top_; }
  CDetailView* DetailView() const { return detail_; }
  CSystemTray* Tray() const { return tray_; }
  QMenu* TrayMenu() const { return trayMenu_; }
  // The action of a command id (both ids of a doubled command give the same action); null if none.
  QAction* Action(int commandId) const;

  // Status pane 0; "Ready" when idle.
  void SetPrompt(const QString& text);
  QString Prompt() const;
  // Status pane 2.
  QString CountsText() const;
  // The folder tree read again (tree counts, then the list of the selected folder).
  void RebuildFolderTree();
  // The message list read again (update hint 100).
  void RefillMessageList();
  // Restores the window from the notification area or the task bar, raised and active.
  void ShowFromTray();
  // The one-second timers' work, callable by tests.
  void OnChangeTimer();
  void OnProgressTimer();
  // Whether the service can be reached (the status bar's service pane, the rows' wait reasons).
  const ServiceWatch& Service() const { return service_; }
  // Send & Receive's busy-until time (seconds since 1970).
  uint32_t BusyUntil() const { return busyUntil_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QAction* AddAction(int id, const QString& text, const QIcon& icon = QIcon());
  void CreateActions();
  void CreateMenus();
  void CreateToolBar();
  void CreateStatusBar();
  void CreatePanes();
  void CreateTray();
  void ReadPlacement();
  void WritePlacement();
  void SetProportions();
  void SetSavedPanes();  // the tree's width and the list's height read from Cargolane.ini
  void UpdateCommandStates();
  // The close box: into the notification area, else onto the task bar; where the desktop has
  // neither the window stays (and the status bar says so). True when put away.
  bool PutAway();
  void NotifyArrivals();
  void WatchService();  // a probe when one is due, on a worker thread
  void UpdateLockPanes();

  void OnSendReceive();
  void OnProxySetting();
  void OnDetectNetwork();
  void OnCheckUpdates();
  void OnCheckQuota();
  void OnAbout();
  void OnUserHelp();
  void OnExit();
  void OnFolderSelected(const QString& email, const QString& folder, int messages, int unread);

  QMetaObject::Connection focusConnection_;
  PaneMemory memory_;  // the panes keep a pointer to it
  std::map<int, QAction*> actions_;
  QMenu* trayMenu_ = nullptr;
  QToolBar* toolBar_ = nullptr;
  QLabel* prompt_ = nullptr;
  QLabel* animation_ = nullptr;
  QMovie* movie_ = nullptr;
  QLabel* counts_ = nullptr;
  QLabel* servicePane_ = nullptr;
  ServiceWatch service_;
  QLabel* locks_[3] = {};
  QSplitter* outer_ = nullptr;
  QSplitter* inner_ = nullptr;
  CNavView* nav_ = nullptr;
  CTopView* top_ = nullptr;
  CDetailView* detail_ = nullptr;
  CSystemTray* tray_ = nullptr;
  QTimer* changeTimer_ = nullptr;
  QTimer* progressTimer_ = nullptr;
  uint32_t busyUntil_ = 0;
  bool exiting_ = false;
  bool placementRead_ = false;
  int placementValues_ = 0;     // values read from Cargolane.ini
  int savedTree_ = 0;           // the tree's width and the list's height read from it
  int savedList_ = 0;
  bool splitterMoved_ = false;  // the user moved a splitter
  int messages_ = 0;
  int unread_ = 0;
  std::map<std::string, int> inboxUnread_;  // per account, for the arrival balloon
};
