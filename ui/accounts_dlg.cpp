/*
 * Shows the account list and commits the changes once, when the dialog closes. The constructor
 * loads the list; SignUp and Remove change it and then have Fill rebuild the rows from it.
 * Removals gather in removed_ until done passes them to CloseAccounts, and closed_ tells the
 * destructor whether that has happened.
 */
#include "ui/accounts_dlg.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "frontend/account_removal.h"
#include "model/globals.h"
#include "ui/registration_dlg.h"

CAccountsDlg::CAccountsDlg(QWidget* parent, bool firstStart) : QDialog(parent), firstStart_(firstStart) {
  setObjectName(QStringLiteral("accountsDlg"));
  setWindowTitle(tr("Accounts"));
  list_ = LoadAccounts(KTRootDir.c_str(), kAccountFileName);
  view_ = new QTreeWidget(this);
  view_->setObjectName(QStringLiteral("accountList"));
  view_->setAccessibleName(tr("Accounts"));
  view_->setHeaderLabels({tr("Email")});
  view_->setRootIsDecorated(false);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  // ActionRole keeps this button and Remove from emitting accepted, so the dialog stays open after
  // either is clicked.
  QPushButton* signUp = buttons->addButton(tr("&Sign up"), QDialogButtonBox::ActionRole);
  signUp->setObjectName(QStringLiteral("signUpButton"));
  QPushButton* remove = buttons->addButton(tr("&Remove"), QDialogButtonBox::ActionRole);
  remove->setObjectName(QStringLiteral("removeButton"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(view_);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(signUp, &QPushButton::clicked, this, &CAccountsDlg::SignUp);
  connect(remove, &QPushButton::clicked, this, &CAccountsDlg::Remove);
  resize(420, 300);
  Fill();
}

CAccountsDlg::~CAccountsDlg() {
  // Covers a dialog destroyed without done having run, for example together with its parent.
  if (!closed_ && list_) CloseAccounts(list_.get(), KTRootDir, removed_);
  FreeAccountList(list_);
}

void CAccountsDlg::Fill() {
  view_->clear();
  if (!list_) return;
  for (int i = 0; i < list_->count; ++i)
    new QTreeWidgetItem(view_, {QString::fromStdString(list_->accounts[i]->email)});
}

void CAccountsDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (firstStart_) {
    firstStart_ = false;
    // The zero timer puts Sign up off until control is back in the event loop; called directly,
    // its exec would run a nested modal loop inside the show event.
    QTimer::singleShot(0, this, &CAccountsDlg::SignUp);
  }
}

void CAccountsDlg::SignUp() {
  if (!list_ || !CanSignUp(view_->topLevelItemCount())) return;
  CRegistrationDlg dialog(list_.get(), this);
  if (dialog.exec() == QDialog::Accepted) Fill();
}

void CAccountsDlg::Remove() {
  QList<QTreeWidgetItem*> selected = view_->selectedItems();
  if (selected.isEmpty() || !list_) return;
  const std::string email = selected.first()->text(0).toStdString();
  if (AskRemoveAccount(list_.get(), email, &removed_) == 1) Fill();
}

// OK, Escape and the window's close button all arrive here, and the result passed in is ignored.
// closed_ is set before CloseAccounts runs, so a repeated call cannot commit the list again.
void CAccountsDlg::done(int) {
  if (!closed_) {
    closed_ = true;
    if (list_) CloseAccounts(list_.get(), KTRootDir, removed_);
  }
  QDialog::done(QDialog::Accepted);
}
