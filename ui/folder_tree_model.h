// The folder tree's item model: the nodes of a FolderTree (frontend/folder_tree.h), rebuilt in
// place. A rebuild with the same shape only changes labels (dataChanged), so the view keeps its
// selection, expansion and scroll position; a different shape resets the model.
//
// Threads: the user-interface thread only.
#pragma once

#include <QAbstractItemModel>

#include "frontend/folder_tree.h"

class FolderTreeModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  // Data roles beside the label (Qt::DisplayRole).
  enum Role { kIdRole = Qt::UserRole + 1, kNodeIndexRole };

  explicit FolderTreeModel(QObject* parent = nullptr);

  // Takes tree as the new content.
  void SetTree(FolderTree tree);
  const FolderTree& Tree() const { return tree_; }
  // The model index of node i of the tree (invalid for -1).
  QModelIndex IndexOfNode(int node) const;
  // The node index behind a model index, -1 for an invalid one.
  int NodeOf(const QModelIndex& index) const;

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  void Link();

  FolderTree tree_;
  std::vector<std::vector<int>> children_;  // per node, its children's node indexes; [n] = n's
  std::vector<int> row_;                    // each node's row under its parent
  std::vector<int> tops_;                   // nodes without a parent
};
