// CRegistrationDlg: signs a new account up with the service, or adds an existing one. OK runs
// frontend/registration.h (checks in order, Register, outcome); the exchange runs off the
// user-interface thread so the windows keep answering. The dialog closes only when the account
// was added to the given list (and to the engine).
//
// Threads: the user-interface thread; modal.
#pragma once

#include <QDialog>

struct AccountList;
class QLineEdit;

class CRegistrationDlg : public QDialog {
  Q_OBJECT
 public:
  CRegistrationDlg(AccountList* list, QWidget* parent);

  void accept() override;

 private:
  AccountList* list_;
  QLineEdit* email_;
  QLineEdit* password_;
  QLineEdit* repeat_;
  QLineEdit* first_;
  QLineEdit* last_;
};
