#include "ui/folder_mapping.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "engine/message_box.h"
#include "frontend/folder_map_edit.h"
#include "store/folder_maps.h"
#include "ui/map_item_dlg.h"

CFolderMapping::CFolderMapping(QWidget* owner, int direction) : QDialog(owner), direction_(direction) {
  setObjectName(QStringLiteral("folderMapping"));
  setWindowTitle(QString::fromStdString(FolderMapListTitle(direction)));
  base_ = FolderMapsForEdit(direction);
  list_ = FolderMapsForEdit(direction);
  view_ = new QTreeWidget(this);
  view_->setObjectName(QStringLiteral("mapList"));
  view_->setAccessibleName(tr("Folder Maps"));
  view_->setHeaderLabels({tr("Folder"), QString::fromStdString(FolderMapAccountsColumn(direction))});
  view_->setRootIsDecorated(false);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->header()->setSectionResizeMode(QHeaderView::Stretch);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  QPushButton* add = buttons->addButton(tr("&Add..."), QDialogButtonBox::ActionRole);
  add->setObjectName(QStringLiteral("addButton"));
  QPushButton* remove = buttons->addButton(tr("&Remove"), QDialogButtonBox::ActionRole);
  remove->setObjectName(QStringLiteral("removeButton"));
  QPushButton* help = buttons->addButton(QDialogButtonBox::Help);
  help->setObjectName(QStringLiteral("helpButton"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(view_);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &CFolderMapping::accept);
  connect(add, &QPushButton::clicked, this, &CFolderMapping::Add);
  connect(remove, &QPushButton::clicked, this, &CFolderMapping::Remove);
  connect(help, &QPushButton::clicked, this, &CFolderMapping::Help);
  connect(view_, &QTreeWidget::itemDoubleClicked, this, &CFolderMapping::Edit);
  resize(560, 320);
  Fill();
}

CFolderMapping::~CFolderMapping() = default;

// Clearing deletes the items, so item pointers and the selection from before are gone afterwards.
// A null list shows no rows.
void CFolderMapping::Fill() {
  view_->clear();
  if (!list_) return;
  for (int i = 0; i < list_->count; ++i) {
    const FolderMap& map = *list_->maps[i];
    new QTreeWidgetItem(view_, {QString::fromStdString(map.folder), QString::fromStdString(map.accounts)});
  }
}

void CFolderMapping::Add() {
  MapItemDlg editor(this, list_.get(), direction_);
  if (editor.exec() == QDialog::Accepted) Fill();
}

void CFolderMapping::Edit(QTreeWidgetItem* item) {
  if (!item) return;
  view_->setCurrentItem(item);
  MapItemDlg editor(this, list_.get(), direction_, item->text(0), item->text(1));
  if (editor.exec() == QDialog::Accepted) Fill();
}

void CFolderMapping::Remove() {
  QList<QTreeWidgetItem*> selected = view_->selectedItems();
  std::string folder, accounts;
  if (!selected.isEmpty()) {
    folder = selected.first()->text(0).toStdString();
    accounts = selected.first()->text(1).toStdString();
  }
  if (RemoveMapRow(list_.get(), folder, accounts) == 1) delete selected.first();
}

void CFolderMapping::Help() {
  EngineMessageBox(FolderMapHelpText(direction_), "Help", KT_MB_OK);
}

void CFolderMapping::accept() {
  // Must be set before QDialog::accept, which calls done() at once.
  byButton_ = true;
  QDialog::accept();
}

void CFolderMapping::done(int) {
  CloseFolderMapList(direction_, *base_, *list_, byButton_);
  QDialog::done(QDialog::Accepted);
}
