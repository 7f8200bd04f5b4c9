#include "ui/desktop_hooks.h"

#include <QMessageBox>
#include <QTextBrowser>

#include "engine/message_box.h"
#include "log/log.h"
#include "model/globals.h"
#include "model/job.h"
#include "platform/file_layer.h"
#include "store/job_info.h"
#include "store/letter.h"
#include "store/paths.h"

#if __has_include("ui/details.h")
#include "ui/details.h"
#define CARGOLANE_HAS_SHEET 1
#endif
#if __has_include("ui/accounts_dlg.h")
#include "ui/accounts_dlg.h"
#define CARGOLANE_HAS_ACCOUNTS 1
#endif
#if __has_include("ui/change_passwd_dlg.h")
#include "ui/change_passwd_dlg.h"
#define CARGOLANE_HAS_PASSWORD 1
#endif
#if __has_include("ui/folder_mapping.h")
#include "ui/folder_mapping.h"
#define CARGOLANE_HAS_MAPS 1
#endif
#if __has_include("ui/proxy_info.h")
#include "ui/proxy_info.h"
#define CARGOLANE_HAS_PROXY 1
#endif
#if __has_include("ui/ui_events.h")
#include "ui/ui_events.h"
#define CARGOLANE_HAS_EVENTS 1
#endif

namespace {

[[maybe_unused]] void Missing(QWidget* owner, const char* what) {
  QMessageBox::information(owner, "Cargolane", QString("%1 is not part of this build.").arg(what));
}

#ifndef CARGOLANE_HAS_SHEET
// The read-only view of a message: sender, receivers, subject and text.
QString Escaped(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

void ShowReadOnly(QTextBrowser* view, const std::string& email, const std::string& folder,
                  const std::string& dirName) {
  view->clear();
  if (dirName.empty()) return;
  std::string dir, info, letter;
  if (MakeJobPath(KTRootDir, email, folder, dirName, dir) != 0) return;
  if (JoinPath(dir, kJobInfoFile, info) != 0 || JoinPath(dir, kJobLetterFile, letter) != 0) return;
  Job job;
  InitJob(&job);
  if (getJobFromFile(info, &job) == 0) {
    ReadLetter(letter, &job);
    QString to;
    for (int i = 0; i < job.nReceivers && i < kMaxReceivers; ++i) {
      if (i) to += ", ";
      to += Escaped(job.receiverEmail[i]);
    }
    QString html = "<table>";
    html += "<tr><td><b>From:</b></td><td>" + Escaped(job.senderEmail) + "</td></tr>";
    html += "<tr><td><b>To:</b></td><td>" + to + "</td></tr>";
    html += "<tr><td><b>Subject:</b></td><td>" + Escaped(job.subject.value_or("")) + "</td></tr>";
    html += "</table><hr/><p style='white-space:pre-wrap'>" + Escaped(job.body.value_or("")) + "</p>";
    view->setHtml(html);
  }
  FreeJob(&job);
}
#endif

}  // namespace

QWidget* CreatePaneSheet(QWidget* parent) {
#ifdef CARGOLANE_HAS_SHEET
  return new CDetails(CDetails::Use::View, parent);
#else
  auto* view = new QTextBrowser(parent);
  view->setObjectName("messageSheet");
  return view;
#endif
}

void ShowInPaneSheet(QWidget* sheet, const std::string& email, const std::string& folder,
                     const std::string& dirName) {
#ifdef CARGOLANE_HAS_SHEET
  if (auto* details = qobject_cast<CDetails*>(sheet)) details->Load(email, folder, dirName);
#else
  if (auto* view = qobject_cast<QTextBrowser*>(sheet)) ShowReadOnly(view, email, folder, dirName);
#endif
}

void OpenNewMail(QWidget* owner, const QStringList& attachments) {
#ifdef CARGOLANE_HAS_SHEET
  OpenNewMessageWindow(owner, attachments);
#else
  (void)attachments;
  Missing(owner, "The message editor");
#endif
}

void OpenNewMailForPath(QWidget* owner, const QString& path) {
#ifdef CARGOLANE_HAS_SHEET
  OpenNewMessageWindowForPath(owner, path);
#else
  KTStatInfo st;
  if (KTStat(path.toStdString(), &st) != 0) {
    Log(40, "can't open [%s]\n", path.toStdString().c_str());
    EngineMessageBox("Can't open this file", "Cargolane", KT_MB_OK);
    return;
  }
  OpenNewMail(owner, {path});
#endif
}

void OpenMessageInWindow(QWidget* owner, const std::string& email, const std::string& folder,
                         const std::string& dirName, const QString& title) {
#ifdef CARGOLANE_HAS_SHEET
  OpenMessageWindow(owner, title, email, folder, dirName);
#else
  auto* view = new QTextBrowser(owner);
  view->setWindowFlag(Qt::Window);
  view->setAttribute(Qt::WA_DeleteOnClose);
  view->setWindowTitle(title);
  ShowReadOnly(view, email, folder, dirName);
  view->resize(640, 480);
  view->show();
#endif
}

bool RunAccountsDialog(QWidget* owner, bool firstStart) {
#ifdef CARGOLANE_HAS_ACCOUNTS
  CAccountsDlg dialog(owner, firstStart);
  return dialog.exec() == QDialog::Accepted;
#else
  (void)firstStart;
  Missing(owner, "The Accounts dialog");
  return false;
#endif
}

void RunChangePasswordDialog(QWidget* owner) {
#ifdef CARGOLANE_HAS_PASSWORD
  RunChangePassword(owner);
#else
  Missing(owner, "Change Password");
#endif
}

void RunFolderMapDialog(QWidget* owner, int direction) {
#ifdef CARGOLANE_HAS_MAPS
  CFolderMapping dialog(owner, direction);
  dialog.exec();
#else
  (void)direction;
  Missing(owner, "The folder map list");
#endif
}

bool RunProxyDialog(QWidget* owner, std::string* host, std::string* port, int* useProxy) {
#ifdef CARGOLANE_HAS_PROXY
  ProxyInfo dialog(owner);
  dialog.setValues(QString::fromStdString(*host), QString::fromStdString(*port), *useProxy);
  if (dialog.exec() != QDialog::Accepted) return false;
  *host = dialog.host().toStdString();
  *port = dialog.portText().toStdString();
  *useProxy = dialog.useProxy() ? 1 : 0;
  return true;
#else
  (void)host;
  (void)port;
  (void)useProxy;
  Missing(owner, "The proxy dialog");
  return false;
#endif
}

void ConnectSheetEvents(QObject* receiver, const std::function<void()>& rebuildTree,
                        const std::function<void()>& refillList) {
#ifdef CARGOLANE_HAS_EVENTS
  QObject::connect(UiEvents(), &CUiEvents::folderTreeChanged, receiver, rebuildTree);
  QObject::connect(UiEvents(), &CUiEvents::messageListRefill, receiver, refillList);
#else
  (void)receiver;
  (void)rebuildTree;
  (void)refillList;
#endif
}
