// CNavView: the left pane, the tree of the drafts folder and of every account with its four
// folders, labelled with their unread counts. Selecting a node tells the message list which
// folder to show and the main window the folder's counts; the selection is remembered as a node
// id in the main window's PaneMemory and kept across rebuilds.
//
// Threads: the user-interface thread only.
#pragma once

#include <QTreeView>
#include <string>

#include "frontend/folder_tree.h"
#include "ui/pane_memory.h"

class FolderTreeModel;

class CNavView : public QTreeView {
  Q_OBJECT

 public:
  // memory must outlive the view.
  explicit CNavView(PaneMemory* memory, QWidget* parent = nullptr);

  // Reads the account file and the mail store again and selects the remembered node.
  void Rebuild();
  FolderTreeModel* Model() const { return model_; }
  // What the selected node shows (counts -1 for the root and account nodes).
  FolderSelection Selection() const;
  // Selects the node with this id (as a click would); false when there is none.
  bool SelectId(uint32_t id);

 signals:
  // The selected folder changed or was shown anew: the list shows email/folder, the status bar
  // the counts.
  void FolderSelected(const QString& email, const QString& folder, int messages, int unread);

 private:
  void OnCurrentChanged(const QModelIndex& current);

  PaneMemory* memory_;
  FolderTreeModel* model_;
  bool rebuilding_ = false;
};
