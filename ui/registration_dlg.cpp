/*
 * Collects five text fields and submits them when OK is pressed. The OK button is wired to the
 * overridden accept, which copies the fields, disables the dialog and hands the submission to
 * RunWithProgress. Only a result of 1 reaches QDialog::accept and closes the dialog; after any
 * other the dialog is enabled again with its entries intact for another try.
 */
#include "ui/registration_dlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "frontend/registration.h"
#include "ui/background_task.h"

namespace {
QLineEdit* Field(QWidget* parent, const char* name, int length, bool hidden) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromUtf8(name));
  edit->setMaxLength(length);
  if (hidden) edit->setEchoMode(QLineEdit::Password);
  return edit;
}
}  // namespace

CRegistrationDlg::CRegistrationDlg(AccountList* list, QWidget* parent) : QDialog(parent), list_(list) {
  setObjectName(QStringLiteral("registrationDlg"));
  setWindowTitle(tr("Registration"));
  email_ = Field(this, "emailEdit", 64, false);
  password_ = Field(this, "passwordEdit", 32, true);
  repeat_ = Field(this, "repeatEdit", 32, true);
  first_ = Field(this, "firstNameEdit", 32, false);
  last_ = Field(this, "lastNameEdit", 32, false);
  auto* form = new QFormLayout;
  form->addRow(tr("* Valid email:"), email_);
  form->addRow(tr("* Pick a password"), password_);
  form->addRow(tr("* Repeat password:"), repeat_);
  form->addRow(tr("* First name:"), first_);
  form->addRow(tr("* Last name:"), last_);
  auto* note = new QLabel(tr("Note: You need to use a valid existing email address(e.g. ann.lee@example.net) as "
                             "your account otherwise your account couldn't be verified."),
                          this);
  note->setWordWrap(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(note);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &CRegistrationDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  resize(460, sizeHint().height());
}

void CRegistrationDlg::accept() {
  RegistrationFields fields;
  fields.email = email_->text().toStdString();
  fields.password = password_->text().toStdString();
  fields.repeat = repeat_->text().toStdString();
  fields.firstName = first_->text().toStdString();
  fields.lastName = last_->text().toStdString();
  // The task captures a copy of the fields and this pointer, so it touches no widget off the
  // user-interface thread. The list itself is shared and must outlive the call.
  AccountList* list = list_;
  // If the dialog is destroyed while RunWithProgress runs, this pointer turns null and the check
  // below returns before any member is used.
  QPointer<CRegistrationDlg> self(this);
  // Keeps a second OK from starting another submission meanwhile.
  setEnabled(false);
  int added = RunWithProgress(
      this, [fields, list](ProgressFn, void*) { return SubmitRegistration(fields, list); }, nullptr,
      ProgressShow::None);
  if (!self) return;
  setEnabled(true);
  if (added == 1) QDialog::accept();
}
