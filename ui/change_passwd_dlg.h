// CChangePasswdDlg and the Change Password command: the account (drop-down list, the first one
// chosen), the old password and the new one twice. OK checks the fields (frontend/
// password_change.h); the command's dialog then asks the service while it stays open and, once it
// accepted, gives the engine and the account file the new password and closes. A refusal (a wrong
// old password) leaves the dialog open with the fields as typed.
//
// Threads: the user-interface thread; the exchange runs on a worker thread.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

struct AccountList;
class QComboBox;
class QLineEdit;

class CChangePasswdDlg : public QDialog {
  Q_OBJECT
 public:
  CChangePasswdDlg(const AccountList* list, QWidget* parent);

  // OK also changes the password of list's chosen account with the service, and closes only once
  // it was changed.
  void ChangeOnOk(AccountList* list) { changeList_ = list; }

  void accept() override;
  int accountIndex() const;
  std::string oldPassword() const;
  std::string newPassword() const;

 private:
  const AccountList* list_;
  AccountList* changeList_ = nullptr;
  QComboBox* account_;
  QLineEdit* old_;
  QLineEdit* new_;
  QLineEdit* repeat_;
};

// The Account menu's Change Password: loads the accounts, shows the dialog, changes the password.
void RunChangePassword(QWidget* parent);
