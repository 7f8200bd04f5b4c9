// CAccountsDlg: the Accounts dialog (list of the accounts, Sign up, Remove, OK). Removing asks
// first, because the account's store is deleted with every message in it when the dialog closes
// (frontend/account_removal.h). Every way of closing counts as OK: the list is saved and the
// caller rebuilds the folder tree.
//
// Threads: the user-interface thread; modal.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "store/accounts.h"

class QTreeWidget;

class CAccountsDlg : public QDialog {
  Q_OBJECT
 public:
  // firstStart: the dialog runs Sign up by itself the first time it is shown.
  explicit CAccountsDlg(QWidget* parent, bool firstStart = false);
  ~CAccountsDlg() override;

  void done(int result) override;
  void SignUp();
  void Remove();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Fill();

  AccountListPtr list_;
  std::vector<std::string> removed_;
  QTreeWidget* view_;
  bool firstStart_;
  bool closed_ = false;
};
