/*
 * Serves the rows of one folder to a view as a flat table and lays live transfer progress over
 * them. SetFolder leaves the table empty until Refill reads and sorts the folder; Refill ends with
 * RefreshProgress, which can also run alone to update just the progress cells. rows_ holds the
 * listing and progress_ the last progress shown, and the two are joined by job directory name, so
 * progress does not depend on a row's position.
 */
#include "ui/message_list_model.h"

#include <QColor>

#include "engine/job_snapshot.h"
#include "frontend/desktop_rules.h"
#include "model/globals.h"
#include "store/mail_store.h"

MessageListModel::MessageListModel(QObject* parent) : QAbstractItemModel(parent), bold_("Arial") {
  bold_.setPixelSize(14);
  bold_.setWeight(QFont::Black);
  bold_.setStyleHint(QFont::SansSerif);
}

bool MessageListModel::IsTransferFolder() const {
  return folder_ == kFolderIncoming || folder_ == kFolderOutgoing;
}

// The columns change inside the reset because columnCount() is derived from them. The rows are not
// read here; a Refill has to follow.
void MessageListModel::SetFolder(const std::string& email, const std::string& folder) {
  beginResetModel();
  email_ = email;
  folder_ = folder;
  columns_ = ListColumns(folder);
  rows_.clear();
  progress_.clear();
  order_ = ListSortOrder{};
  endResetModel();
}

void MessageListModel::Refill() {
  std::vector<MessageRow> fresh;
  // Without columns the folder is not read, so rows left from before are dropped.
  if (!columns_.empty()) ListMessages(KTRootDir, email_, folder_, &fresh);
  SortMessageRows(&fresh, order_);
  // Names are compared position by position, so the same rows in another order also count as a
  // change: A, B turning into B, A resets the model.
  bool same = fresh.size() == rows_.size();
  for (size_t i = 0; same && i < fresh.size(); ++i) same = fresh[i].dirName == rows_[i].dirName;
  if (same) {
    rows_ = std::move(fresh);
    if (!rows_.empty()) emit dataChanged(index(0, 0), index(RowCount() - 1, columnCount() - 1));
  } else {
    beginResetModel();
    rows_ = std::move(fresh);
    endResetModel();
  }
  progress_.clear();  // the fresh rows carry the listing's cells: every one is set again
  RefreshProgress();
}

void MessageListModel::RefreshProgress() {
  if (!IsTransferFolder() || rows_.empty()) return;
  for (int i = 0; i < RowCount(); ++i) {
    JobSnapshot live;
    const bool found = SnapshotJob(email_, rows_[i].dirName, &live) == 1;
    TransferProgress p = ProgressOf(found ? &live : nullptr);
    // Without a service watch a waiting row keeps the text that ProgressOf gave it. The search for
    // Q starts at position 0 and can only match there, so it tests the first character of the
    // name.
    if (!p.live && service_) {
      // Why it waits, in place of a bare "???".
      p.cell = WaitingCell(TransferWaitReason(*service_, false, rows_[i].dirName.rfind('Q', 0) == 0));
      p.caption = p.cell;
    }
    TransferProgress& old = progress_[rows_[i].dirName];
    // An unchanged row emits nothing, which spares the view a repaint on each call. old refers
    // into progress_, so the assignment below also stores the new state for the next comparison.
    if (old.caption == p.caption && old.percent == p.percent && old.live == p.live) continue;
    old = p;
    rows_[i].column2 = p.cell;
    emit dataChanged(index(i, 2), index(i, 2));
  }
}

// The new order is worked out from the current one, so order_ must still hold the previous click.
// Refill then reads the folder again instead of sorting the rows in memory.
void MessageListModel::SortByColumn(int column) {
  order_ = NextSortOrder(order_, column);
  Refill();
}

void MessageListModel::RemoveRowAt(int row) {
  if (row < 0 || row >= RowCount()) return;
  beginRemoveRows({}, row, row);
  // The progress entry goes first, because its key is read from the row that the next line
  // destroys.
  progress_.erase(rows_[row].dirName);
  rows_.erase(rows_.begin() + row);
  endRemoveRows();
}

// The table has no tree levels: a valid parent has no children, and a position out of range gives
// an invalid index.
QModelIndex MessageListModel::index(int row, int column, const QModelIndex& parent) const {
  if (parent.isValid() || row < 0 || row >= RowCount() || column < 0 || column >= columnCount()) return {};
  return createIndex(row, column);
}

QModelIndex MessageListModel::parent(const QModelIndex&) const { return {}; }

int MessageListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : RowCount(); }

int MessageListModel::columnCount(const QModelIndex&) const {
  // One more than the folder's own columns, for column 0: three columns give 4.
  return columns_.empty() ? 0 : static_cast<int>(columns_.size()) + 1;
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= RowCount()) return {};
  const MessageRow& row = rows_[index.row()];
  const bool unread = RowIsUnread(folder_, row);
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      if (role == Qt::ToolTipRole && index.column() == 2 && IsTransferFolder()) {
        auto it = progress_.find(row.dirName);
        if (it != progress_.end()) return QString::fromStdString(it->second.caption);
      }
      return QString::fromStdString(RowCell(row, index.column()));
    case Qt::AccessibleTextRole:
      return QString::fromStdString(RowCell(row, index.column()));
    case Qt::AccessibleDescriptionRole:
      // Read out with each cell: bold and colour are lost on a screen reader.
      return QString::fromStdString(UnreadText(unread ? -1 : 0));
    case Qt::FontRole:
      if (unread) return bold_;
      return {};
    case Qt::ForegroundRole:
      if (unread) return QColor(0, 0, 192);
      return {};
    case Qt::TextAlignmentRole:
      if (IsTransferFolder() && (index.column() == 1 || index.column() == 2))
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
      return {};
    case kPercentRole: {
      if (!IsTransferFolder() || index.column() != 2) return -1;
      auto it = progress_.find(row.dirName);
      // A row whose transfer is not live gives -1 even when a percentage is stored for it.
      return it != progress_.end() && it->second.live ? it->second.percent : -1;
    }
    case kCaptionRole: {
      auto it = progress_.find(row.dirName);
      return it != progress_.end() ? QString::fromStdString(it->second.caption) : QString();
    }
    case kUnreadRole:
      return unread;
    case kCaptionsRole: {
      QStringList out;
      auto it = progress_.find(row.dirName);
      if (it != progress_.end())
        for (const std::string& c : it->second.captions) out << QString::fromStdString(c);
      return out;
    }
    default:
      return {};
  }
}

QVariant MessageListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // Column 0, hidden, holds the job directory's name.
  if (section == 0 && !columns_.empty()) return QStringLiteral("Job");
  if (section <= 0 || section > static_cast<int>(columns_.size())) return QString();
  // Shifted by one because column 0 is not in columns_: section 3 reads columns_[2].
  return QString::fromStdString(columns_[section - 1]);
}
