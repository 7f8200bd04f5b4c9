#include "ui/change_passwd_dlg.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "frontend/password_change.h"
#include "model/globals.h"
#include "store/accounts.h"
#include "ui/background_task.h"

namespace {
// The limit of 32 counts UTF-16 units, while toStdString gives UTF-8, so 32 two-byte letters come
// out as 64 bytes.
QLineEdit* PasswordField(QWidget* parent, const char* name) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromUtf8(name));
  edit->setMaxLength(32);
  edit->setEchoMode(QLineEdit::Password);
  return edit;
}
}  // namespace

CChangePasswdDlg::CChangePasswdDlg(const AccountList* list, QWidget* parent) : QDialog(parent), list_(list) {
  setObjectName(QStringLiteral("changePasswdDlg"));
  setWindowTitle(tr("Change Password"));
  account_ = new QComboBox(this);
  account_->setObjectName(QStringLiteral("accountCombo"));
  for (int i = 0; list && i < list->count; ++i) account_->addItem(QString::fromStdString(list->accounts[i]->email));
  // A null or empty list leaves the index at -1, which accountIndex() then returns.
  account_->setCurrentIndex(account_->count() > 0 ? 0 : -1);
  old_ = PasswordField(this, "oldPasswordEdit");
  new_ = PasswordField(this, "newPasswordEdit");
  repeat_ = PasswordField(this, "repeatPasswordEdit");
  auto* form = new QFormLayout;
  form->addRow(tr("Account:"), account_);
  form->addRow(tr("Old Password:"), old_);
  form->addRow(tr("New Password:"), new_);
  form->addRow(tr("Repeat Password:"), repeat_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &CChangePasswdDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

int CChangePasswdDlg::accountIndex() const { return account_->currentIndex(); }
std::string CChangePasswdDlg::oldPassword() const { return old_->text().toStdString(); }
std::string CChangePasswdDlg::newPassword() const { return new_->text().toStdString(); }

void CChangePasswdDlg::accept() {
  int rc = ValidatePasswordChange(list_, accountIndex(), oldPassword(), newPassword(), repeat_->text().toStdString());
  if (rc == 2) QDialog::reject();
  if (rc != 0) return;
  if (!changeList_) {
    QDialog::accept();
    return;
  }
  AccountList* raw = changeList_;
  const int index = accountIndex();
  const std::string oldPassword = this->oldPassword();
  const std::string newPassword = this->newPassword();
  setEnabled(false);
  QPointer<CChangePasswdDlg> self(this);
  const int changed = RunWithProgress(
      this, [=](ProgressFn, void*) { return ApplyPasswordChange(raw, index, oldPassword, newPassword); }, nullptr,
      ProgressShow::None);
  if (!self) return;
  setEnabled(true);
  if (PasswordDialogCloses(changed)) {
    QDialog::accept();
    return;
  }
  // Refused: everything stays as typed; the old password is the field to correct.
  old_->setFocus();
  old_->selectAll();
}

void RunChangePassword(QWidget* parent) {
  AccountListPtr list = LoadAccounts(KTRootDir.c_str(), kAccountFileName);
  if (!CanChangePassword(list.get())) {
    FreeAccountList(list);
    return;
  }
  {
    CChangePasswdDlg dialog(list.get(), parent);
    dialog.ChangeOnOk(list.get());
    dialog.exec();
  }
  FreeAccountList(list);
}
