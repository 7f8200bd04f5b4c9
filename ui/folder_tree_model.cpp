/*
 * Presents a flat vector of nodes, each naming its parent by number, as a one-column Qt tree. Link
 * derives the child lists and row numbers from the parents, and index, parent and rowCount answer
 * from those tables. Every model index carries its node's position in the vector as internal id,
 * so the tables must match tree_ whenever a view asks.
 */
#include "ui/folder_tree_model.h"

#include "frontend/desktop_rules.h"

FolderTreeModel::FolderTreeModel(QObject* parent) : QAbstractItemModel(parent) {}

namespace {

bool SameShape(const FolderTree& a, const FolderTree& b) {
  if (a.nodes.size() != b.nodes.size()) return false;
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    if (a.nodes[i].parent != b.nodes[i].parent || a.nodes[i].id != b.nodes[i].id) return false;
  }
  return true;
}

}  // namespace

// A parent number outside 0 to n-1 makes the node a top one. Parents -1, 0, 0, -1 give tops_ {0,
// 3}, children_[0] {1, 2} and row_ {0, 0, 1, 1}.
void FolderTreeModel::Link() {
  const size_t n = tree_.nodes.size();
  children_.assign(n, {});
  row_.assign(n, 0);
  tops_.clear();
  for (size_t i = 0; i < n; ++i) {
    const int p = tree_.nodes[i].parent;
    std::vector<int>& siblings = p >= 0 && static_cast<size_t>(p) < n ? children_[p] : tops_;
    row_[i] = static_cast<int>(siblings.size());
    siblings.push_back(static_cast<int>(i));
  }
}

void FolderTreeModel::SetTree(FolderTree tree) {
  // Equal ids and parents in equal order leave children_ and row_ valid, so Link is not needed
  // here.
  if (SameShape(tree_, tree)) {
    tree_ = std::move(tree);
    for (size_t i = 0; i < tree_.nodes.size(); ++i) {
      const QModelIndex at = IndexOfNode(static_cast<int>(i));
      emit dataChanged(at, at, {Qt::DisplayRole});
    }
    return;
  }
  beginResetModel();
  tree_ = std::move(tree);
  Link();
  endResetModel();
}

QModelIndex FolderTreeModel::IndexOfNode(int node) const {
  if (node < 0 || static_cast<size_t>(node) >= tree_.nodes.size()) return {};
  return createIndex(row_[node], 0, static_cast<quintptr>(node));
}

int FolderTreeModel::NodeOf(const QModelIndex& index) const {
  if (!index.isValid()) return -1;
  return static_cast<int>(index.internalId());
}

QModelIndex FolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  const std::vector<int>& list = parent.isValid() ? children_[NodeOf(parent)] : tops_;
  if (static_cast<size_t>(row) >= list.size()) return {};
  return createIndex(row, 0, static_cast<quintptr>(list[row]));
}

QModelIndex FolderTreeModel::parent(const QModelIndex& child) const {
  const int node = NodeOf(child);
  if (node < 0) return {};
  // A top node's parent number is out of range, for which IndexOfNode gives the invalid index that
  // Qt takes as the root.
  return IndexOfNode(tree_.nodes[node].parent);
}

int FolderTreeModel::rowCount(const QModelIndex& parent) const {
  if (parent.column() > 0) return 0;
  if (!parent.isValid()) return static_cast<int>(tops_.size());
  return static_cast<int>(children_[NodeOf(parent)].size());
}

int FolderTreeModel::columnCount(const QModelIndex&) const { return 1; }

QVariant FolderTreeModel::data(const QModelIndex& index, int role) const {
  const int node = NodeOf(index);
  if (node < 0) return {};
  const FolderNode& n = tree_.nodes[node];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      return QString::fromStdString(n.label);
    case Qt::AccessibleDescriptionRole:
      return QString::fromStdString(UnreadText(n.unread));
    case kIdRole:
      return static_cast<qint64>(n.id);
    case kNodeIndexRole:
      return node;
    default:
      return {};
  }
}
