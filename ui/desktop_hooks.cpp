#include "ui/desktop_hooks.h"

#include "ui/accounts_dlg.h"
#include "ui/change_passwd_dlg.h"
#include "ui/details.h"
#include "ui/folder_mapping.h"
#include "ui/proxy_info.h"
#include "ui/ui_events.h"

QWidget* CreatePaneSheet(QWidget* parent) { return new CDetails(CDetails::Use::View, parent); }

void ShowInPaneSheet(QWidget* sheet, const std::string& email, const std::string& folder,
                     const std::string& dirName) {
  // The cast gives null for a widget that is not a CDetails, and the call then does nothing.
  if (auto* details = qobject_cast<CDetails*>(sheet)) details->Load(email, folder, dirName);
}

void OpenNewMail(QWidget* owner, const QStringList& attachments) { OpenNewMessageWindow(owner, attachments); }

void OpenNewMailForPath(QWidget* owner, const QString& path) { OpenNewMessageWindowForPath(owner, path); }

void OpenMessageInWindow(QWidget* owner, const std::string& email, const std::string& folder,
                         const std::string& dirName, const QString& title) {
  OpenMessageWindow(owner, title, email, folder, dirName);
}

bool RunAccountsDialog(QWidget* owner, bool firstStart) {
  CAccountsDlg dialog(owner, firstStart);
  return dialog.exec() == QDialog::Accepted;
}

void RunChangePasswordDialog(QWidget* owner) { RunChangePassword(owner); }

void RunFolderMapDialog(QWidget* owner, int direction) {
  CFolderMapping dialog(owner, direction);
  dialog.exec();
}

bool RunProxyDialog(QWidget* owner, ProxyFields* fields) {
  ProxyInfo dialog(owner);
  dialog.setValues(QString::fromStdString(fields->host), QString::fromStdString(fields->port), fields->use);
  dialog.setUser(QString::fromStdString(fields->user));
  if (dialog.exec() != QDialog::Accepted) return false;
  fields->host = dialog.host().toStdString();
  fields->port = dialog.portText().toStdString();
  fields->use = dialog.useProxy() ? 1 : 0;
  fields->user = dialog.user().toStdString();
  fields->password = dialog.password().toStdString();
  return true;
}

// The receiver is the connections' context, so they end with it; a second call would make each
// callback run twice per signal.
void ConnectSheetEvents(QObject* receiver, const std::function<void()>& rebuildTree,
                        const std::function<void()>& refillList) {
  QObject::connect(UiEvents(), &CUiEvents::folderTreeChanged, receiver, rebuildTree);
  QObject::connect(UiEvents(), &CUiEvents::messageListRefill, receiver, refillList);
}
