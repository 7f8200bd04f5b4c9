#include "ui/nav_view.h"

#include <QHeaderView>
#include <QItemSelectionModel>

#include "model/globals.h"
#include "ui/folder_tree_model.h"

CNavView::CNavView(PaneMemory* memory, QWidget* parent)
    : QTreeView(parent), memory_(memory), model_(new FolderTreeModel(this)) {
  setObjectName("navView");
  setAccessibleName(tr("Folders"));
  setModel(model_);
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setUniformRowHeights(true);
  setMouseTracking(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current, const QModelIndex&) { OnCurrentChanged(current); });
}

void CNavView::Rebuild() {
  FolderTree tree;
  BuildFolderTree(KTRootDir, memory_->folderId, &tree);
  const int selected = tree.selected;
  rebuilding_ = true;
  model_->SetTree(std::move(tree));
  expandAll();
  const QModelIndex target = model_->IndexOfNode(selected);
  if (target.isValid()) {
    selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect);
  }
  rebuilding_ = false;
  // A rebuild shows the selected folder anew (its counts and rows may have changed).
  OnCurrentChanged(currentIndex());
}

FolderSelection CNavView::Selection() const { return SelectionOf(model_->Tree(), model_->NodeOf(currentIndex())); }

bool CNavView::SelectId(uint32_t id) {
  const FolderTree& tree = model_->Tree();
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    if (tree.nodes[i].id != id) continue;
    // If the folder is already current, Qt reports no change, so nothing is emitted though the
    // result is true.
    selectionModel()->setCurrentIndex(model_->IndexOfNode(static_cast<int>(i)), QItemSelectionModel::ClearAndSelect);
    return true;
  }
  return false;
}

void CNavView::OnCurrentChanged(const QModelIndex& current) {
  if (rebuilding_) return;
  const int node = model_->NodeOf(current);
  if (node < 0) return;
  memory_->folderId = model_->Tree().nodes[node].id;
  const FolderSelection s = SelectionOf(model_->Tree(), node);
  emit FolderSelected(QString::fromStdString(s.email), QString::fromStdString(s.folder), s.messages, s.unread);
}
