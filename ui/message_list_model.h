// The message list's item model: the rows of one folder (frontend/message_list.h) with the
// folder's columns, sorted by the chosen column, and the live progress of "Incoming" and
// "Outgoing" from the engine's job snapshot. Refills keep rows that are still there in place
// (dataChanged), so the view keeps its selection and scroll position; only a change of the set of
// rows resets the model.
//
// Column 0 holds the job directory's name (the view hides it), columns 1 to 3 the folder's.
// Threads: the user-interface thread only; the snapshot is a copy taken under the engine's leaf
// lock, never the engine's job lock.
#pragma once

#include <QAbstractItemModel>
#include <QFont>
#include <map>
#include <string>
#include <vector>

#include "frontend/list_sort.h"
#include "frontend/message_list.h"
#include "frontend/service_watch.h"
#include "frontend/transfer_progress.h"

class MessageListModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  enum Role {
    kPercentRole = Qt::UserRole + 1,  // 0..100 for a live transfer's "Processed" cell, else -1
    kCaptionRole,                     // the progress bar's text
    kUnreadRole,                      // true for a row not marked read
    kCaptionsRole,                    // the bar's text, longest to shortest form (QStringList)
  };

  explicit MessageListModel(QObject* parent = nullptr);

  // The folder shown: the account's address (empty for Drafts and the root) and the folder's
  // directory name (empty for an account node or the root). Resets the sort order and the rows.
  void SetFolder(const std::string& email, const std::string& folder);
  const std::string& Email() const { return email_; }
  const std::string& Folder() const { return folder_; }
  bool IsTransferFolder() const;

  // The service's state that the waiting rows give as their reason (null: none given).
  void SetServiceWatch(const ServiceWatch* watch) { service_ = watch; }

  // Reads the folder again, sorted by the current order.
  void Refill();
  // The live progress of every row of a transfer folder (nothing for other folders).
  void RefreshProgress();
  // A click on a header: a new column sorts ascending, the same column flips; then refills.
  void SortByColumn(int column);
  const ListSortOrder& Order() const { return order_; }

  const MessageRow& Row(int row) const { return rows_[row]; }
  // The unread rows' font: "Arial", 14 pixels, weight 900.
  const QFont& BoldFont() const { return bold_; }
  int RowCount() const { return static_cast<int>(rows_.size()); }
  // Takes one row out (after its message was deleted).
  void RemoveRowAt(int row);

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  std::string email_;
  std::string folder_;
  std::vector<std::string> columns_;
  std::vector<MessageRow> rows_;
  std::map<std::string, TransferProgress> progress_;  // by job directory name
  ListSortOrder order_;
  const ServiceWatch* service_ = nullptr;
  QFont bold_;
};
