// The windows that the main frame opens but does not draw itself: the message sheet (in the
// message view pane and in windows of their own) and the dialogs, each the class of its own file
// (details.h, accounts_dlg.h, change_passwd_dlg.h, folder_mapping.h, proxy_info.h); the main
// window reaches them only through these calls.
//
// Threads: the user-interface thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <string>

#include "frontend/proxy_setting.h"

// A message sheet for the message view pane, a child of parent.
QWidget* CreatePaneSheet(QWidget* parent);
// Shows the job email/folder/dirName in a sheet made by CreatePaneSheet (email empty for Drafts);
// an empty dirName leaves it empty.
void ShowInPaneSheet(QWidget* sheet, const std::string& email, const std::string& folder,
                     const std::string& dirName);

// A top-level "New Message" window owned by owner with a new draft holding attachments (files or
// folders; may be empty).
void OpenNewMail(QWidget* owner, const QStringList& attachments);
// The same for a path from the command line; a path that does not exist gives "Can't open this
// file" and an empty message window.
void OpenNewMailForPath(QWidget* owner, const QString& path);
// A top-level window titled title showing the job (double click in the message list).
void OpenMessageInWindow(QWidget* owner, const std::string& email, const std::string& folder,
                         const std::string& dirName, const QString& title);

// The Accounts dialog; true when the folder tree must be rebuilt (closed with OK).
bool RunAccountsDialog(QWidget* owner, bool firstStart);
void RunChangePasswordDialog(QWidget* owner);
// The folder map list: direction 1 incoming, 2 outgoing.
void RunFolderMapDialog(QWidget* owner, int direction);
// The proxy dialog with host, port text, the use flag and the proxy's user name (a new password
// when one was typed); true on OK with the edited values.
bool RunProxyDialog(QWidget* owner, ProxyFields* fields);

// Connects the sheets' and dialogs' requests to the main window: rebuild the folder tree, refill
// the message list.
void ConnectSheetEvents(QObject* receiver, const std::function<void()>& rebuildTree,
                        const std::function<void()>& refillList);
