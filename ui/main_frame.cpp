/*
 * Builds the client's main window and routes its commands. A folder selected in the navigation
 * pane fills the message pane, whose selection fills the detail pane. Two one-second timers do the
 * polling: one rebuilds the folder tree after message changes and refreshes command states, the
 * other watches the service and refreshes progress. The network, update and service checks go
 * through RunInBackground, whose second function takes the result. Closing the window does not
 * quit unless OnExit has set exiting_ first; only then is the placement written that the
 * constructor read.
 */
#include "ui/main_frame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QMovie>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdlib>
#include <ctime>

#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "frontend/arrival_notice.h"
#include "frontend/desktop_rules.h"
#include "frontend/folder_tree.h"
#include "frontend/main_window_rules.h"
#include "frontend/service_watch.h"
#include "frontend/network_check.h"
#include "frontend/proxy_setting.h"
#include "frontend/quota_check.h"
#include "log/log.h"
#include "model/globals.h"
#include "model/job.h"
#include "platform/file_layer.h"
#include "store/paths.h"
#include "store/protected_storage.h"
#include "store/time_text.h"
#include "transfer/probes.h"
#include "transfer/version_check.h"
#include "ui/background_task.h"
#include "ui/desktop_hooks.h"
#include "ui/desktop_notifier.h"
#include "ui/detail_view.h"
#include "ui/folder_tree_model.h"
#include "ui/icons.h"
#include "ui/lock_keys.h"
#include "ui/message_list_model.h"
#include "ui/nav_view.h"
#include "ui/system_tray.h"
#include "ui/top_view.h"

namespace {

uint32_t Now() { return static_cast<uint32_t>(std::time(nullptr)); }

constexpr char kUserHelpText[] = "Q&A and other information";

}  // namespace

CMainFrame::CMainFrame(QWidget* parent) : QMainWindow(parent) {
  setObjectName("CargolaneClass");
  setWindowTitle("Cargolane");
  setWindowIcon(AppIcon());
  busyUntil_ = Now();
  // The order matters: menus and tool bar fetch their actions through Action, which gives null for
  // an id not yet added. CreateToolBar also needs the toolbar toggle that CreateMenus adds, and
  // CreateTray needs its trayMenu_.
  CreateActions();
  CreateMenus();
  CreateToolBar();
  CreateStatusBar();
  CreatePanes();

  changeTimer_ = new QTimer(this);
  changeTimer_->setInterval(1000);
  connect(changeTimer_, &QTimer::timeout, this, &CMainFrame::OnChangeTimer);
  changeTimer_->start();

  CreateTray();

  progressTimer_ = new QTimer(this);
  progressTimer_->setInterval(1000);
  connect(progressTimer_, &QTimer::timeout, this, &CMainFrame::OnProgressTimer);
  progressTimer_->start();

  setAcceptDrops(true);
  resize(1000, 680);
  // Needs the panes, since it sets the splitters, and comes after resize so that a saved rectangle
  // replaces the default size.
  ReadPlacement();
  ConnectSheetEvents(
      this, [this] { RebuildFolderTree(); }, [this] { RefillMessageList(); });
  focusConnection_ = connect(qApp, &QApplication::focusChanged, this, [this] { UpdateCommandStates(); });
  RebuildFolderTree();
  nav_->setFocus();
  UpdateCommandStates();
}

CMainFrame::~CMainFrame() {
  // The panes give up the focus while they are destroyed, after this class is gone.
  disconnect(focusConnection_);
  qApp->removeEventFilter(this);
}

QAction* CMainFrame::AddAction(int id, const QString& text, const QIcon& icon) {
  auto* action = new QAction(icon, text, this);
  action->setData(id);
  actions_[id] = action;
  return action;
}

// Four ids are aliases that share another command's action, so enabling ID_SYNC_FOLDERS enables
// Send & Receive as well. An id that was never added gives null, which the callers here use
// unchecked: add an action before asking for it.
QAction* CMainFrame::Action(int commandId) const {
  if (commandId == ID_SYNC_FOLDERS) commandId = ID_SEND_RECEIVE;
  if (commandId == 32771) commandId = ID_NEW_MAIL;
  if (commandId == 32773) commandId = ID_ACCOUNT_LIST;
  if (commandId == 32776) commandId = ID_PROXY_SETTING;
  auto it = actions_.find(commandId);
  return it == actions_.end() ? nullptr : it->second;
}

void CMainFrame::CreateActions() {
  QAction* a = AddAction(ID_NEW_MAIL, "&New Mail", ThemedIcon("mail-message-new", "new_mail"));
  a->setShortcut(QKeySequence::New);
  a->setToolTip("New Mail");
  connect(a, &QAction::triggered, this, [this] { OpenNewMail(this, {}); });

  a = AddAction(ID_SEND_RECEIVE, "&Send && Receive", ThemedIcon("mail-send-receive", "send_receive"));
  a->setShortcuts({QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_M)});
  a->setToolTip("Send & Receive");
  connect(a, &QAction::triggered, this, &CMainFrame::OnSendReceive);

  a = AddAction(ID_DELETE_MAIL, "&Delete Mail", ThemedIcon("edit-delete", "delete_mail"));
  // The shortcut spans the window, but UpdateCommandStates keeps the action disabled while the
  // focus is outside top_, so a Delete typed in another pane is not taken away from it.
  a->setShortcut(QKeySequence::Delete);
  a->setShortcutContext(Qt::WindowShortcut);
  a->setToolTip("Delete Mail");
  connect(a, &QAction::triggered, this, [this] {
    if (top_->hasFocus()) top_->DeleteMail();
  });

  a = AddAction(ID_ACCOUNT_LIST, "Account &List...", ThemedIcon("system-users", "accounts"));
  a->setToolTip("Manage Accounts");
  connect(a, &QAction::triggered, this, [this] {
    if (RunAccountsDialog(this, false)) RebuildFolderTree();
  });

  a = AddAction(ID_CHANGE_PASSWORD, "Change &Password...");
  connect(a, &QAction::triggered, this, [this] { RunChangePasswordDialog(this); });
  a = AddAction(ID_DETECT_NETWORK, "&Detect Network Settings");
  connect(a, &QAction::triggered, this, &CMainFrame::OnDetectNetwork);
  a = AddAction(ID_PROXY_SETTING, "Pro&xy Setting...");
  connect(a, &QAction::triggered, this, &CMainFrame::OnProxySetting);
  a = AddAction(ID_CHECK_UPDATES, "Check for &Updates");
  connect(a, &QAction::triggered, this, &CMainFrame::OnCheckUpdates);
  a = AddAction(ID_CHECK_QUOTA, "Check &Quota");
  connect(a, &QAction::triggered, this, &CMainFrame::OnCheckQuota);
  a = AddAction(ID_INCOMING_FOLDERS, "Config &Incoming Folders...");
  connect(a, &QAction::triggered, this, [this] { RunFolderMapDialog(this, 1); });
  a = AddAction(ID_OUTGOING_FOLDERS, "Config &Outgoing Folders...");
  connect(a, &QAction::triggered, this, [this] { RunFolderMapDialog(this, 2); });

  a = AddAction(ID_APP_ABOUT, "&About Cargolane...", AppIcon());
  connect(a, &QAction::triggered, this, &CMainFrame::OnAbout);
  a = AddAction(ID_USER_HELP, "User &Help", ThemedIcon("help-contents", "help"));
  a->setShortcut(QKeySequence::HelpContents);
  a->setToolTip(kUserHelpText);
  a->setStatusTip(kUserHelpText);
  connect(a, &QAction::triggered, this, &CMainFrame::OnUserHelp);

  a = AddAction(ID_MAXIMIZE, "Ma&ximize");
  connect(a, &QAction::triggered, this, [this] {
    ShowFromTray();
    // The tray menu's default entry is the opposite of what was just done: Minimize after showing
    // the window, Maximize after hiding it.
    if (tray_) tray_->SetDefaultMenuItem(Action(ID_MINIMIZE));
  });
  a = AddAction(ID_MINIMIZE, "Mi&nimize");
  connect(a, &QAction::triggered, this, [this] {
    tray_->HideWindowToTray(this);
    tray_->SetDefaultMenuItem(Action(ID_MAXIMIZE));
  });
  a = AddAction(ID_APP_EXIT, "E&xit", ThemedIcon("application-exit", "cargolane"));
  a->setShortcut(QKeySequence::Quit);
  a->setMenuRole(QAction::QuitRole);
  connect(a, &QAction::triggered, this, &CMainFrame::OnExit);
}

void CMainFrame::CreateMenus() {
  QMenu* file = menuBar()->addMenu("&File");
  file->addAction(Action(ID_NEW_MAIL));
  file->addSeparator();
  file->addAction(Action(ID_APP_EXIT));

  // Edit: the focused text field's own undo, cut, copy and paste.
  QMenu* edit = menuBar()->addMenu("&Edit");
  struct EditCommand {
    const char* text;
    const char* slot;
    QList<QKeySequence> keys;
  } editCommands[] = {
      {"&Undo", "undo", {QKeySequence::Undo, QKeySequence(Qt::ALT | Qt::Key_Backspace)}},
      {"Cu&t", "cut", {QKeySequence::Cut, QKeySequence(Qt::SHIFT | Qt::Key_Delete)}},
      {"&Copy", "copy", {QKeySequence::Copy, QKeySequence(Qt::CTRL | Qt::Key_Insert)}},
      {"&Paste", "paste", {QKeySequence::Paste, QKeySequence(Qt::SHIFT | Qt::Key_Insert)}},
  };
  // The slot is looked up by name at run time, so whichever focused widget has an undo, cut, copy
  // or paste slot answers. On a widget without one the call fails and changes nothing.
  for (const EditCommand& c : editCommands) {
    QAction* a = edit->addAction(c.text);
    a->setShortcuts(c.keys);
    a->setShortcutContext(Qt::ApplicationShortcut);
    const QByteArray slot = c.slot;
    connect(a, &QAction::triggered, this, [slot] {
      if (QWidget* w = QApplication::focusWidget()) QMetaObject::invokeMethod(w, slot.constData());
    });
  }
  edit->addSeparator();
  QAction* next = edit->addAction("Next Pane");
  next->setShortcut(QKeySequence(Qt::Key_F6));
  QAction* previous = edit->addAction("Previous Pane");
  previous->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F6));
  // Finds the pane that holds the focus, itself or through a child, and steps from there. Adding 3
  // keeps the remainder from going negative: back from pane 0 is (0 - 1 + 3) % 3 = 2, on from pane
  // 2 is (2 + 1 + 3) % 3 = 0. With the focus elsewhere the count starts at pane 0.
  auto cycle = [this](int step) {
    QWidget* panes[] = {nav_, top_, detail_};
    int at = 0;
    for (int i = 0; i < 3; ++i) {
      if (panes[i]->isAncestorOf(QApplication::focusWidget()) || panes[i] == QApplication::focusWidget()) at = i;
    }
    panes[(at + step + 3) % 3]->setFocus(Qt::ShortcutFocusReason);
  };
  connect(next, &QAction::triggered, this, [cycle] { cycle(1); });
  connect(previous, &QAction::triggered, this, [cycle] { cycle(-1); });

  QMenu* view = menuBar()->addMenu("&View");
  // Its toggled signal is connected in CreateToolBar, because toolBar_ does not exist yet at this
  // point.
  QAction* toolbar = AddAction(ID_VIEW_TOOLBAR, "&Toolbar");
  toolbar->setCheckable(true);
  toolbar->setChecked(true);
  view->addAction(toolbar);
  QAction* status = AddAction(ID_VIEW_STATUS_BAR, "&Status Bar");
  status->setCheckable(true);
  status->setChecked(true);
  connect(status, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
  view->addAction(status);

  QMenu* mail = menuBar()->addMenu("&Mail");
  mail->addAction(Action(ID_NEW_MAIL));
  mail->addAction(Action(ID_SEND_RECEIVE));
  mail->addAction(Action(ID_DELETE_MAIL));

  QMenu* account = menuBar()->addMenu("&Account");
  account->addAction(Action(ID_ACCOUNT_LIST));
  account->addAction(Action(ID_CHANGE_PASSWORD));

  QMenu* tools = menuBar()->addMenu("&Tools");
  tools->addAction(Action(ID_DETECT_NETWORK));
  tools->addAction(Action(ID_PROXY_SETTING));
  tools->addAction(Action(ID_CHECK_UPDATES));
  tools->addAction(Action(ID_CHECK_QUOTA));

  QMenu* sync = menuBar()->addMenu("Folder&Sync");
  sync->addAction(Action(ID_INCOMING_FOLDERS));
  sync->addAction(Action(ID_OUTGOING_FOLDERS));

  QMenu* help = menuBar()->addMenu("&Help");
  help->addAction(Action(ID_USER_HELP));
  help->addAction(Action(ID_APP_ABOUT));

  // The tray menu: About, Sync Folders, Maximize, Minimize, Exit.
  trayMenu_ = new QMenu(this);
  trayMenu_->addAction(Action(ID_APP_ABOUT));
  trayMenu_->addSeparator();
  // A separate action because its text differs from Send & Receive. It triggers that action and
  // copies its enabled state at every change, so both are greyed together during the busy time.
  QAction* syncFolders = trayMenu_->addAction("&Sync Folders");
  connect(syncFolders, &QAction::triggered, Action(ID_SEND_RECEIVE), &QAction::trigger);
  connect(Action(ID_SEND_RECEIVE), &QAction::changed, syncFolders,
          [this, syncFolders] { syncFolders->setEnabled(Action(ID_SEND_RECEIVE)->isEnabled()); });
  trayMenu_->addSeparator();
  trayMenu_->addAction(Action(ID_MAXIMIZE));
  trayMenu_->addAction(Action(ID_MINIMIZE));
  trayMenu_->addSeparator();
  trayMenu_->addAction(Action(ID_APP_EXIT));
}

void CMainFrame::CreateToolBar() {
  toolBar_ = addToolBar("Toolbar");
  toolBar_->setObjectName("toolBar");
  toolBar_->setMovable(true);
  toolBar_->setIconSize(QSize(36, 36));
  toolBar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  for (int id : {ID_NEW_MAIL, ID_SEND_RECEIVE, ID_DELETE_MAIL, ID_ACCOUNT_LIST, ID_USER_HELP}) {
    toolBar_->addAction(Action(id));
    if (QWidget* button = toolBar_->widgetForAction(Action(id))) button->setMinimumWidth(56);
  }
  connect(Action(ID_VIEW_TOOLBAR), &QAction::toggled, toolBar_, &QToolBar::setVisible);

  // The logo at the right end of the tool bar; a click is User Help.
  auto* spacer = new QWidget(toolBar_);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolBar_->addWidget(spacer);
  // A flat push button: the tool bar would give a tool button its own icon size.
  auto* logo = new QPushButton(toolBar_);
  logo->setObjectName("logoButton");
  logo->setFlat(true);
  logo->setCursor(Qt::PointingHandCursor);
  logo->setFocusPolicy(Qt::NoFocus);
  const QIcon picture(":/icons/logo.svg");
  if (picture.isNull()) {
    EngineMessageBox("Failed to load image files", "Cargolane", KT_MB_OK);
  } else {
    logo->setIcon(picture);
    logo->setIconSize(QSize(196, 39));
  }
  logo->setAccessibleName(tr("Cargolane help"));
  logo->setToolTip(kUserHelpText);
  logo->setStatusTip(kUserHelpText);
  connect(logo, &QPushButton::clicked, Action(ID_USER_HELP), &QAction::trigger);
  toolBar_->addWidget(logo);
}

void CMainFrame::CreateStatusBar() {
  prompt_ = new QLabel("Ready", this);
  prompt_->setObjectName("promptPane");
  statusBar()->addWidget(prompt_, 1);
  animation_ = new QLabel(this);
  animation_->setObjectName("animationPane");
  animation_->setMinimumWidth(fontMetrics().horizontalAdvance(QString(39, ' ')));
  animation_->setAlignment(Qt::AlignCenter);
  statusBar()->addPermanentWidget(animation_);
  servicePane_ = new QLabel(this);
  servicePane_->setObjectName("servicePane");
  servicePane_->setAccessibleName(tr("Service"));
  servicePane_->setVisible(false);
  statusBar()->addPermanentWidget(servicePane_);
  counts_ = new QLabel(this);
  counts_->setObjectName("countsPane");
  counts_->setMinimumWidth(fontMetrics().horizontalAdvance("000 Message(s), 000 unread") + 8);
  statusBar()->addPermanentWidget(counts_);
  // "CAP", "NUM", "SCRL": shown lit, blank when off; left out where the platform does not tell.
  const char* lockNames[] = {"CAP", "NUM", "SCRL"};
  for (int i = 0; i < 3; ++i) {
    locks_[i] = new QLabel(this);
    locks_[i]->setObjectName(QString("lockPane%1").arg(i));
    locks_[i]->setMinimumWidth(fontMetrics().horizontalAdvance("SCRL") + 10);
    locks_[i]->setAlignment(Qt::AlignCenter);
    // The label goes blank while its lock is off, so the name is kept as a property from which
    // UpdateLockPanes restores it.
    locks_[i]->setProperty("lockName", lockNames[i]);
    statusBar()->addPermanentWidget(locks_[i]);
  }
  UpdateLockPanes();
  // Installed on the application rather than this window, so that lock keys released in the
  // client's dialogs are noticed too. A change made while another program has the keyboard is
  // picked up by OnChangeTimer within about a second.
  qApp->installEventFilter(this);
  // Status tips (menu items, the logo) show in pane 0 while the pointer is over them.
  connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString& text) {
    prompt_->setVisible(text.isEmpty());
  });
}

void CMainFrame::CreatePanes() {
  outer_ = new QSplitter(Qt::Horizontal, this);
  outer_->setObjectName("outerSplitter");
  nav_ = new CNavView(&memory_, outer_);
  inner_ = new QSplitter(Qt::Vertical, outer_);
  inner_->setObjectName("innerSplitter");
  top_ = new CTopView(&memory_, inner_);
  // The model gets a pointer to the same service_ that WatchService updates, so the message pane
  // has to be refreshed after a probe.
  top_->Model()->SetServiceWatch(&service_);
  detail_ = new CDetailView(inner_);
  outer_->addWidget(nav_);
  outer_->addWidget(inner_);
  inner_->addWidget(top_);
  inner_->addWidget(detail_);
  outer_->setChildrenCollapsible(false);
  inner_->setChildrenCollapsible(false);
  // Qt sends splitterMoved for a dragged handle, not for setSizes, so the flag marks a layout the
  // user chose and resizeEvent can tell it from one set here.
  for (QSplitter* splitter : {outer_, inner_})
    connect(splitter, &QSplitter::splitterMoved, this, [this] { splitterMoved_ = true; });
  setCentralWidget(outer_);
  setTabOrder(nav_, top_);
  setTabOrder(top_, detail_);

  connect(nav_, &CNavView::FolderSelected, this, &CMainFrame::OnFolderSelected);
  connect(top_, &CTopView::MessageSelected, this, [this](const QString& email, const QString& folder, const QString& dir) {
    detail_->ShowMessage(email.toStdString(), folder.toStdString(), dir.toStdString());
  });
}

void CMainFrame::CreateTray() {
  tray_ = new CSystemTray(this);
  // Mend: without a notification area the window is still made; its close box then minimises.
  tray_->Create(this, trayMenu_, "Cargolane");
  tray_->SetDefaultMenuItem(nullptr);
}

// State 3 shows CAP and NUM and blanks SCRL. The sign has to be tested before the bits: -1 has
// every bit set and would otherwise count as all three locks lit.
void CMainFrame::UpdateLockPanes() {
  const int state = LockKeyState();
  const int bits[] = {kLockCaps, kLockNum, kLockScroll};
  for (int i = 0; i < 3; ++i) {
    locks_[i]->setVisible(state >= 0);
    locks_[i]->setText(state >= 0 && (state & bits[i]) ? locks_[i]->property("lockName").toString() : QString());
  }
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyRelease) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_CapsLock || key == Qt::Key_NumLock || key == Qt::Key_ScrollLock) UpdateLockPanes();
  }
  // The filter only watches; the base class's answer lets the key event travel on to its receiver.
  return QMainWindow::eventFilter(watched, event);
}

void CMainFrame::SetPrompt(const QString& text) { prompt_->setText(text); }
QString CMainFrame::Prompt() const { return prompt_->text(); }
QString CMainFrame::CountsText() const { return counts_->text(); }

void CMainFrame::OnFolderSelected(const QString& email, const QString& folder, int messages, int unread) {
  messages_ = messages;
  unread_ = unread;
  counts_->setText(QString::fromStdString(StatusCountsText(messages, unread)));
  // The folder already shown (a rebuild of the tree) is read again in place: its sort order,
  // scroll position and selected message stay.
  if (top_->Model()->Email() == email.toStdString() && top_->Model()->Folder() == folder.toStdString() &&
      !folder.isEmpty()) {
    top_->Refill();
  } else {
    top_->ShowFolder(email.toStdString(), folder.toStdString());
  }
  UpdateCommandStates();
}

void CMainFrame::RebuildFolderTree() {
  // The rebuild must come first, because NotifyArrivals counts the unread messages in the tree
  // that nav_ holds afterwards.
  nav_->Rebuild();
  NotifyArrivals();
}

void CMainFrame::NotifyArrivals() {
  std::map<std::string, int> now = InboxUnread(nav_->Model()->Tree());
  ArrivalNotice notice;
  if (MakeArrivalNotice(ArrivalTexts(inboxUnread_, now), &notice)) {
    const QString title = QString::fromStdString(notice.title), body = QString::fromStdString(notice.body);
    switch (ChooseArrivalChannel(tray_->Shown(), QSystemTrayIcon::supportsMessages(), desktop_notifier::Available())) {
      case ArrivalChannel::kTrayBalloon:
        tray_->ShowBalloon(title, body);
        break;
      case ArrivalChannel::kDesktopNotification:
        desktop_notifier::Notify(title, body);
        break;
      case ArrivalChannel::kNone:
        break;
    }
  }
  // The new counts replace the old ones whether or not a notice went out, so the next rebuild
  // compares with this one and does not start again from older figures.
  inboxUnread_ = std::move(now);
  if (inboxUnread_.empty()) inboxUnread_[""] = 0;  // later arrivals count from here
}

void CMainFrame::RefillMessageList() { top_->Refill(); }

void CMainFrame::OnChangeTimer() {
  // The counter is read and cleared without a lock; a change counted in between is absorbed by
  // the same rebuild.
  if (gMsgNumChanged.load() > 0) {
    // Cleared before the rebuild, so that a change counted while the tree is being read is still
    // there at the next tick. Five changes within one second cost a single rebuild.
    gMsgNumChanged = 0;
    RebuildFolderTree();
  }
  // Run at every tick because the end of the Send & Receive busy time is a matter of the clock and
  // raises no event of its own.
  UpdateCommandStates();
  UpdateLockPanes();
}

void CMainFrame::OnProgressTimer() {
  WatchService();
  top_->RefreshProgress();
}

void CMainFrame::WatchService() {
  // Put together from the current settings at each tick, so a changed host, port or proxy reaches
  // ServiceProbeDue within about a second.
  const ProbeTarget target =
      ServiceProbeTarget(gCtrlHost, gCtrlPort.load(), gNeedTunneling.load() != 0, GetProxyHost(), gProxyPort.load());
  if (!ServiceProbeDue(service_, target, Now())) return;
  StartServiceProbe(&service_, target);
  // The worker gets its own copy of target and does not touch the globals or service_. The second
  // function changes service_ and widgets, so it has to run on the user-interface thread.
  RunInBackground(
      this, [target] { return ProbeService(target); },
      [this](int reached) {
        // Back after an outage: what was queued meanwhile is announced now.
        if (NoteServiceProbe(&service_, reached == 1, Now(), static_cast<uint32_t>(std::rand()))) RequestJobScanNow();
        const QString text = QString::fromStdString(ServiceStatusText(service_));
        servicePane_->setText(text);
        servicePane_->setVisible(!text.isEmpty());
        top_->RefreshProgress();
      });
}

void CMainFrame::UpdateCommandStates() {
  const bool sendReceive = SendReceiveEnabled(Now(), busyUntil_);
  Action(ID_SEND_RECEIVE)->setEnabled(sendReceive);
  // This is where the busy animation ends. The label lets go of the movie before it is deleted,
  // and movie_ has to be null again because OnSendReceive starts a new one only then.
  if (sendReceive && movie_) {
    movie_->stop();
    animation_->clear();
    delete movie_;
    movie_ = nullptr;
  }
  QWidget* focus = QApplication::focusWidget();
  Action(ID_DELETE_MAIL)->setEnabled(focus == top_ || (focus && top_->isAncestorOf(focus)));
  // Qt counts a minimised window as visible, so both tests are needed. Exactly one of Maximize and
  // Minimize is enabled at a time.
  const bool shown = isVisible() && !isMinimized();
  Action(ID_MAXIMIZE)->setEnabled(!shown);
  Action(ID_MINIMIZE)->setEnabled(shown);
}

void CMainFrame::OnSendReceive() {
  if (!SendReceiveEnabled(Now(), busyUntil_)) return;
  // A picture in the working directory takes precedence over the compiled-in one.
  QString gif = QDir::current().filePath("animated_progress.gif");
  if (!QFileInfo::exists(gif)) gif = ":/animated_progress.gif";
  // A movie that cannot be read is not shown but stays in movie_ until UpdateCommandStates deletes
  // it with the end of the busy time.
  if (!movie_) {
    movie_ = new QMovie(gif, QByteArray(), this);
    if (movie_->isValid()) {
      animation_->setMovie(movie_);
      movie_->start();
    }
  }
  // The busy time is set and the action disabled before CheckNow, so that a second request
  // arriving meanwhile is turned away by the test at the top.
  busyUntil_ = SendReceiveBusyUntil(Now());
  Action(ID_SEND_RECEIVE)->setEnabled(false);
  CheckNow();
  top_->Refill();
  // Now counts whole seconds, so the wait is one second and 50 ms longer than the busy time to
  // land safely past its end. If kSendReceiveBusySeconds were 10, the timer would fire after 11050
  // ms.
  QTimer::singleShot((kSendReceiveBusySeconds + 1) * 1000 + 50, this, [this] { UpdateCommandStates(); });
}

void CMainFrame::OnProxySetting() {
  ProxyFields fields = LoadProxyFields(KTRootDir);
  // The dialog edits the local copy, so cancelling leaves the stored setting as it was.
  if (!RunProxyDialog(this, &fields)) return;
  ApplyProxyFields(KTRootDir, fields);
  WipeText(fields.password);
}

void CMainFrame::OnDetectNetwork() {
  // Override cursors stack up, so each one set needs one restore. Disabling the action keeps a
  // second check from starting, and from stacking another cursor, before the first reports.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  Action(ID_DETECT_NETWORK)->setEnabled(false);
  RunInBackground(
      this, [] { return CheckFireWallSettings(); },
      [this](int verdict) {
        QApplication::restoreOverrideCursor();
        Action(ID_DETECT_NETWORK)->setEnabled(true);
        const std::string text = NetworkVerdictText(verdict, NetCheckAsk::Menu);
        // An empty text means there is nothing to tell, and no box appears.
        if (!text.empty()) EngineMessageBox(text, "Information", KT_MB_OK);
      });
}

void CMainFrame::OnCheckUpdates() {
  Action(ID_CHECK_UPDATES)->setEnabled(false);
  RunInBackground(
      this, [] { return CheckNewVersion(0); },
      [this](int result) {
        Action(ID_CHECK_UPDATES)->setEnabled(true);
        // OnExit rather than close, which without exiting_ would only put the window away and
        // leave the program running.
        if (result == 11) OnExit();  // the installer of a newer version was started
      });
}

void CMainFrame::OnCheckQuota() {
  std::string text;
  if (QuotaTextNow(&text)) {
    EngineMessageBox(text, "Remaining Quota", KT_MB_OK);
    return;
  }
  // No figure yet: every account was asked; look again after the wait, without freezing.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The action stays disabled through both waits, the wait cursor only through the first. The box
  // therefore comes kQuotaCursorMs plus kQuotaLookAgainMs after the command, and the window can be
  // used in between.
  Action(ID_CHECK_QUOTA)->setEnabled(false);
  QTimer::singleShot(kQuotaCursorMs, this, [this] {
    QApplication::restoreOverrideCursor();
    QTimer::singleShot(kQuotaLookAgainMs, this, [this] {
      Action(ID_CHECK_QUOTA)->setEnabled(true);
      EngineMessageBox(QuotaTextAfterWait(), "Remaining Quota", KT_MB_OK);
    });
  });
}

void CMainFrame::OnAbout() {
  QDialog about(this);
  about.setWindowTitle("About Cargolane");
  auto* layout = new QVBoxLayout(&about);
  auto* row = new QHBoxLayout();
  auto* icon = new QLabel(&about);
  icon->setPixmap(AppIcon().pixmap(48, 48));
  row->addWidget(icon);
  row->addWidget(new QLabel("Cargolane Version ", &about));
  auto* version = new QLineEdit(&about);
  version->setObjectName("versionField");
  version->setAccessibleName(tr("Cargolane Version"));
  version->setReadOnly(true);
  version->setText(QString("%1.%2").arg(kClientVersion).arg(BuildDateCode("Nov 16 2006")));
  row->addWidget(version);
  layout->addLayout(row);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &about);
  connect(buttons, &QDialogButtonBox::accepted, &about, &QDialog::accept);
  layout->addWidget(buttons);
  about.exec();
}

void CMainFrame::OnUserHelp() {
  // Port 80 is the HTTP default and is left out; 8080 would be added as ":8080" before the closing
  // slash.
  EngineOpenAddress("http://" + gWebHost + (gWebPort.load() == 80 ? "" : ":" + std::to_string(gWebPort.load())) +
                    "/");
}

void CMainFrame::OnExit() {
  tray_->RemoveIcon();
  // Must be set before close, which calls closeEvent at once; with the flag still false the window
  // would be put away instead of ending the program.
  exiting_ = true;
  close();
}

void CMainFrame::ShowFromTray() {
  tray_->ShowWindowFromTray(this);
  UpdateCommandStates();
}

bool CMainFrame::PutAway() {
  const CloseBoxAction action =
      CloseBoxActionFor(tray_->Shown(), HasTaskBar(QGuiApplication::platformName().toStdString(),
                                                   std::getenv("XDG_CURRENT_DESKTOP"), std::getenv("DESKTOP_SESSION")));
  if (action == CloseBoxAction::kStay) {
    // Neither a notification area nor a task bar would bring the window back.
    SetPrompt(tr("This desktop has no notification area or task bar to keep Cargolane in: the window stays. "
                 "File > Exit quits."));
    return false;
  }
  // The same call serves the notification area and the task bar, so every answer but kStay ends
  // here.
  tray_->HideWindowToTray(this);
  tray_->SetDefaultMenuItem(Action(ID_MAXIMIZE));
  UpdateCommandStates();
  return true;
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  if (!exiting_) {
    // The close box puts the window away (the notification area, else the task bar); the client
    // goes on transferring.
    event->ignore();
    PutAway();
    return;
  }
  // Written only on a real exit, while the window and its splitters still have their sizes.
  WritePlacement();
  event->accept();
  // Exit can be chosen from the tray menu while the window is hidden, so the event loop is ended
  // explicitly and not left to the closing of a last visible window.
  QApplication::quit();
}

void CMainFrame::SetProportions() {
  const PaneSizes p = ProportionalPanes(outer_->width(), outer_->height());
  outer_->setSizes({p.treeWidth, p.rightWidth});
  inner_->setSizes({p.listHeight, p.viewHeight});
}

void CMainFrame::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // Until ReadPlacement has run, placementValues_ says nothing about the file and there is no pane
  // rule to apply. Afterwards the choice depends on how many values were read and on whether the
  // user has dragged a handle.
  if (!placementRead_) return;
  switch (PaneResizeFor(placementValues_, splitterMoved_)) {
    case PaneResize::kProportions:
      SetProportions();
      break;
    case PaneResize::kSavedSizes:
      SetSavedPanes();
      break;
    case PaneResize::kKeep:
      break;
  }
}

void CMainFrame::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Minimising and restoring arrive here, hiding and showing in the two handlers below; together
  // they keep Maximize and Minimize in step with the window.
  if (event->type() == QEvent::WindowStateChange) UpdateCommandStates();
}

void CMainFrame::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  UpdateCommandStates();
}

void CMainFrame::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  UpdateCommandStates();
}

void CMainFrame::ReadPlacement() {
  Placement p;
  const int n = ReadPlacementFile(KTRootDir.empty() ? "." : KTRootDir, &p);
  placementRead_ = true;
  placementValues_ = n;
  // n is the number of values read. Below 4 the default size stays and the panes are set by
  // proportion; from 4 to 7 only the window rectangle is taken; from 8 on the pane sizes are used
  // as well.
  if (n < 4) {
    SetProportions();
    return;
  }
  // Values are taken unchecked, as written.
  setGeometry(p.left, p.top, p.right - p.left, p.bottom - p.top);
  if (n >= 8) {
    // The stored minimum wins over a smaller size: a tree width of 0 with a minimum of 10 gives
    // 10, so the pane does not come back collapsed.
    savedTree_ = std::max(p.treeWidth, p.treeMin);
    savedList_ = std::max(p.listHeight, p.listMin);
    SetSavedPanes();
  }
}

void CMainFrame::SetSavedPanes() {
  // The second pane gets what the first and the handle leave, but at least 10. With a width of
  // 1000, a handle of 5 and a saved tree of 200 that is 795; with a width of 150 the rest would be
  // -55 and becomes 10.
  outer_->setSizes({savedTree_, std::max(10, outer_->width() - outer_->handleWidth() - savedTree_)});
  inner_->setSizes({savedList_, std::max(10, inner_->height() - inner_->handleWidth() - savedList_)});
}

void CMainFrame::WritePlacement() {
  // normalGeometry is the rectangle the window returns to from the maximised state, so that size
  // is saved and not the full screen. Where Qt has none, the current geometry serves.
  const QRect r = normalGeometry().isValid() ? normalGeometry() : geometry();
  Placement p;
  p.left = r.left();
  p.top = r.top();
  // Left plus width, not QRect::right(), which is one less. Left 100 and width 1000 are stored as
  // 100 and 1100, and ReadPlacement's subtraction gives 1000 again; with 1099 the window would
  // shrink by one pixel at each start.
  p.right = r.left() + r.width();
  p.bottom = r.top() + r.height();
  const QList<int> columns = outer_->sizes();
  const QList<int> rows = inner_->sizes();
  p.treeWidth = columns.value(0);
  p.treeMin = 10;
  p.listHeight = rows.value(0);
  p.listMin = 10;
  if (!KTRootDir.empty()) WritePlacementFile(KTRootDir, p);
}

namespace {

// The files and folders of a drop that a new message can attach.
QStringList DroppedFiles(const QMimeData* data) {
  // Links to anything but local files are dropped before DroppedAttachments chooses. An empty
  // result makes both drag handlers below refuse.
  std::vector<std::string> local;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) local.push_back(url.toLocalFile().toStdString());
  QStringList out;
  for (const std::string& path : DroppedAttachments(local)) out << QString::fromStdString(path);
  return out;
}

}  // namespace

void CMainFrame::dragEnterEvent(QDragEnterEvent* event) {
  // Qt delivers a drop only if the drag was accepted on entering, so a drag with nothing to attach
  // shows as refused from the start.
  if (!DroppedFiles(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void CMainFrame::dropEvent(QDropEvent* event) {
  const QStringList files = DroppedFiles(event->mimeData());
  if (files.isEmpty()) return;
  event->acceptProposedAction();
  // The same call as the New Mail command, which passes an empty list instead of files.
  OpenNewMail(this, files);
}
