/*
 * Shows the contact file's rows and hands back or deletes the selected ones. A row's text is the
 * only link to its contact: DropPcSuffix turns it into the text that accept collects and
 * DeleteAddress passes to RemoveContact. Deleting acts on the file at once, so Cancel does not
 * bring a contact back.
 */
#include "ui/list_contact.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "frontend/contact_choice.h"
#include "model/globals.h"
#include "store/contacts.h"

ListContact::ListContact(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("listContact"));
  setWindowTitle(tr("Contact List"));
  list_ = new QListWidget(this);
  list_->setAccessibleName(tr("Contacts"));
  list_->setObjectName(QStringLiteral("contactList"));
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  QPushButton* del = buttons->addButton(tr("&Delete Address"), QDialogButtonBox::ActionRole);
  del->setObjectName(QStringLiteral("deleteAddressButton"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(tr("Accounts"), this));
  layout->addWidget(list_);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &ListContact::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &ListContact::reject);
  connect(del, &QPushButton::clicked, this, &ListContact::DeleteAddress);
  // A double click takes the whole selection, not just the row under the pointer, since accept
  // reads the selected rows.
  connect(list_, &QListWidget::itemDoubleClicked, this, &ListContact::accept);
  Fill();
}

void ListContact::Fill() {
  list_->clear();
  ContactListPtr contacts = LoadContacts(KTRootDir.c_str(), kContactFileName);
  if (!contacts) return;
  for (int i = 0; i < contacts->count; ++i)
    list_->addItem(QString::fromStdString(ContactRowText(*contacts->contacts[i])));
  FreeContactList(contacts);
}

namespace {
// The selected rows, last first.
std::vector<int> SelectedRowsLastFirst(QListWidget* list) {
  std::vector<int> rows;
  for (QListWidgetItem* item : list->selectedItems()) rows.push_back(list->row(item));
  // Descending order lets DeleteAddress take rows out without moving those still to come: with
  // rows 1 and 3 selected, 3 goes first and row 1 keeps its number.
  std::sort(rows.rbegin(), rows.rend());
  return rows;
}
}  // namespace

void ListContact::DeleteAddress() {
  for (int row : SelectedRowsLastFirst(list_)) {
    const std::string text = DropPcSuffix(list_->item(row)->text().toStdString());
    RemoveContact(KTRootDir.c_str(), kContactFileName, text.c_str());
    // takeItem only detaches the row and passes its ownership to the caller, hence the delete.
    delete list_->takeItem(row);
  }
}

void ListContact::accept() {
  chosen_.clear();
  for (int row : SelectedRowsLastFirst(list_))
    chosen_ << QString::fromStdString(DropPcSuffix(list_->item(row)->text().toStdString()));
  QDialog::accept();
}
