#include "ui/top_view.h"

#include <QHeaderView>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QScrollBar>

#include <algorithm>
#include <set>

#include "engine/message_box.h"
#include "frontend/delete_mail.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "store/mail_store.h"
#include "ui/desktop_hooks.h"
#include "ui/message_list_model.h"
#include "ui/progress_delegate.h"

CTopView::CTopView(PaneMemory* memory, QWidget* parent)
    : QTreeView(parent), memory_(memory), model_(new MessageListModel(this)) {
  setObjectName("topView");
  setAccessibleName(tr("Messages"));
  setModel(model_);
  setItemDelegate(new ProgressDelegate(this));
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setMouseTracking(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  header()->setSectionsClickable(true);
  header()->setSortIndicatorShown(false);
  header()->setStretchLastSection(false);
  connect(header(), &QHeaderView::sectionClicked, this, [this](int column) {
    if (column <= 0) return;
    model_->SortByColumn(column);
    header()->setSortIndicatorShown(true);
    header()->setSortIndicator(column, model_->Order().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    SelectAfterFill();
  });
  connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& at) { SelectRow(at.row(), false); });
  connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& at) { SelectRow(at.row(), true); });
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { SetColumnWidths(); });
}

void CTopView::SetColumnWidths() {
  if (model_->columnCount() == 0) return;
  setColumnHidden(0, true);
  // 100, the rest (at least 200) and 100 pixels, widened where this desktop's font needs more
  // room for an address or a date.
  const int width = viewport()->width();
  const QFontMetrics bold(model_->BoldFont());
  const int first = std::max(100, bold.horizontalAdvance("someone@example.com") + 12);
  const int last = std::max(100, bold.horizontalAdvance("00/00/0000 00:00") + 16);
  // "Incoming" has a fourth column, the sender, as wide as the first.
  const int from = model_->columnCount() > 4 ? first : 0;
  setColumnWidth(1, first);
  setColumnWidth(2, std::max(200, width - first - last - from));
  setColumnWidth(3, last);
  if (from > 0) setColumnWidth(4, from);
}

void CTopView::resizeEvent(QResizeEvent* event) {
  QTreeView::resizeEvent(event);
  SetColumnWidths();
}

void CTopView::ShowFolder(const std::string& email, const std::string& folder) {
  selected_ = -1;
  header()->setSortIndicatorShown(false);
  model_->SetFolder(email, folder);
  model_->Refill();
  SetColumnWidths();
  SelectAfterFill();
}

// Follows the message by its dirName, since a refill can shift row numbers. When it is found,
// MessageSelected is not emitted and the message view keeps its content; when it is gone,
// SelectAfterFill picks and announces another row.
void CTopView::Refill() {
  // The message shown stays selected when it is still listed.
  std::string shown = selected_ >= 0 && selected_ < model_->RowCount() ? model_->Row(selected_).dirName : "";
  // Read before the model is refilled, which can lose the scroll position.
  const int scroll = verticalScrollBar()->value();
  model_->Refill();
  verticalScrollBar()->setValue(scroll);
  for (int i = 0; !shown.empty() && i < model_->RowCount(); ++i) {
    if (model_->Row(i).dirName != shown) continue;
    selected_ = i;
    selectionModel()->setCurrentIndex(model_->index(i, 1), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    return;
  }
  SelectAfterFill();
}

void CTopView::RefreshProgress() { model_->RefreshProgress(); }

void CTopView::SelectAfterFill() {
  selected_ = -1;
  clearSelection();
  if (model_->RowCount() == 0) {
    memory_->row = -1;
    Emit(-1);
    return;
  }
  int row = memory_->row;
  if (row < 1) row = 0;
  row = std::min(row, model_->RowCount() - 1);
  SelectRow(row, false);
}

void CTopView::Emit(int row) {
  const QString dir = row >= 0 ? QString::fromStdString(model_->Row(row).dirName) : QString();
  emit MessageSelected(QString::fromStdString(model_->Email()), QString::fromStdString(model_->Folder()), dir);
}

void CTopView::SelectRow(int row, bool openWindow) {
  if (row < 0 || row >= model_->RowCount()) return;
  if (row == selected_ && !openWindow) return;
  selected_ = row;
  memory_->row = row;
  const QModelIndex at = model_->index(row, 1);
  if (!selectionModel()->isSelected(at)) {
    selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  } else {
    selectionModel()->setCurrentIndex(at, QItemSelectionModel::NoUpdate);
  }
  scrollTo(at);
  const MessageRow& r = model_->Row(row);
  if (openWindow) {
    OpenMessageInWindow(window(), model_->Email(), model_->Folder(), r.dirName, QString::fromStdString(r.column2));
    return;
  }
  Emit(row);
}

// The base class handles the key first, then the topmost selected row is shown: with rows 3 to 6
// selected, that is row 3.
void CTopView::keyReleaseEvent(QKeyEvent* event) {
  QTreeView::keyReleaseEvent(event);
  const QModelIndexList rows = selectionModel()->selectedRows(1);
  if (rows.isEmpty()) return;
  int first = rows.front().row();
  for (const QModelIndex& r : rows) first = std::min(first, r.row());
  SelectRow(first, false);
}

void CTopView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
    SelectRow(currentIndex().row(), true);
    return;
  }
  QTreeView::keyPressEvent(event);
}

int CTopView::DeleteMail() {
  const std::string folder = model_->Folder();
  const bool transfer = model_->IsTransferFolder();
  if (transfer) {
    const int answer = EngineAskBox("Do you really want to delete the transferring mails?", "Warning",
                                    KT_MB_YESNO | KT_MB_DEFBUTTON2);
    if (answer != KT_IDYES) {
      Log(30, "user cancelled deleting messages\n");
      return 0;
    }
    Log(30, "user insisst to remove mails which might be transferring\n");
  }
  std::set<int> rows;
  for (const QModelIndex& r : selectionModel()->selectedRows(0)) rows.insert(r.row());
  if (rows.empty()) return 0;
  const int lowest = *rows.begin();
  int deleted = 0;
  // Goes from the highest row down so that the numbers still to be handled stay valid: with rows 2
  // and 5 selected, removing 5 leaves row 2 in place.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const int rc = DeleteMessage(KTRootDir, model_->Email(), folder, model_->Row(*it).dirName);
    // Ends the loop, leaving this message and the selected ones above it in the list; those
    // already deleted still count in the result.
    if (rc == KT_ERROR_OPEN) {
      EngineMessageBox("Sorry, there was a problem reading your disk file", "Error", KT_MB_OK);
      break;
    }
    if (transfer && rc == kMailRemoved) Log(30, "no job thread, simply remove dir\n");
    ++deleted;
    model_->RemoveRowAt(*it);
  }
  selected_ = -1;
  clearSelection();
  // Selects the row that moved into the lowest deleted place, or the last one: deleting rows 7 and
  // 8 of nine leaves seven, so row 6 is selected.
  if (model_->RowCount() > 0) SelectRow(std::min(lowest, model_->RowCount() - 1), false);
  else Emit(-1);
  // Cancelled outgoing jobs whose directories still exist come back until their workers have
  // removed them.
  if (folder == kFolderOutgoing) Refill();
  return deleted;
}
