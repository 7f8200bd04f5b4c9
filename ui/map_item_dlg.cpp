/*
 * Builds the dialog that adds or edits one folder map and hands the typed values to ApplyMapEdit,
 * whose result decides whether it may close. The adding constructor lays out the widgets; the
 * editing one delegates to it and then records the original folder and accounts. Those two
 * optional originals are all that tells accept() an edit from an addition.
 */
#include "ui/map_item_dlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "frontend/folder_map_edit.h"
#include "ui/desktop_shell.h"

MapItemDlg::MapItemDlg(QWidget* owner, FolderMapList* list, int direction)
    : QDialog(owner), list_(list), direction_(direction) {
  setObjectName(QStringLiteral("mapItemDlg"));
  setWindowTitle(QString::fromStdString(MapEditorTitle(direction)));
  folder_ = new QLineEdit(this);
  folder_->setObjectName(QStringLiteral("folderEdit"));
  folder_->setAccessibleName(tr("Folder"));
  folder_->setMaxLength(1024);
  accounts_ = new QLineEdit(this);
  accounts_->setObjectName(QStringLiteral("accountsEdit"));
  // Any direction other than kMapIncoming is labelled as the receiving side.
  accounts_->setAccessibleName(direction == kMapIncoming ? tr("From") : tr("To"));
  accounts_->setPlaceholderText(tr("addresses separated by commas"));
  auto* locate = new QPushButton(tr("&Locate..."), this);
  locate->setObjectName(QStringLiteral("locateButton"));
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel(tr("Folder:"), this), 0, 0);
  grid->addWidget(folder_, 0, 1);
  grid->addWidget(locate, 0, 2);
  grid->addWidget(new QLabel(direction == kMapIncoming ? tr("From:") : tr("To:"), this), 1, 0);
  grid->addWidget(accounts_, 1, 1, 1, 2);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(buttons);
  connect(locate, &QPushButton::clicked, this, &MapItemDlg::Locate);
  connect(buttons, &QDialogButtonBox::accepted, this, &MapItemDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  resize(520, sizeHint().height());
}

// The delegated constructor runs first, so both edits exist when the body fills them. An empty
// original still counts as one: the optional is set, and accept() passes a non-null pointer.
MapItemDlg::MapItemDlg(QWidget* owner, FolderMapList* list, int direction, const QString& folder,
                       const QString& accounts)
    : MapItemDlg(owner, list, direction) {
  oldFolder_ = folder.toStdString();
  oldAccounts_ = accounts.toStdString();
  folder_->setText(folder);
  accounts_->setText(accounts);
}

void MapItemDlg::Locate() {
  QString chosen = ChooseFolder(this, tr("Please Choose a Folder"));
  // An empty result keeps the folder already typed.
  if (!chosen.isEmpty()) folder_->setText(chosen);
}

// Closes only when ApplyMapEdit returns 1; otherwise the dialog stays open with the typed text
// still in its fields.
void MapItemDlg::accept() {
  const std::string* oldFolder = oldFolder_ ? &*oldFolder_ : nullptr;
  const std::string* oldAccounts = oldAccounts_ ? &*oldAccounts_ : nullptr;
  if (ApplyMapEdit(list_, direction_, folder_->text().toStdString(), accounts_->text().toStdString(), oldFolder,
                   oldAccounts) == 1)
    QDialog::accept();
}
