// CFolderMapping: the folder map list ("Folder Maps") of one direction. It edits its own copy of
// the engine's list (taken when it opens); every way of closing saves the edit like OK, in one
// call that applies it to the maps as they are by then and hands them to the engine, so the
// folder sync threads follow at their next pass. Add and a double click open the map editor
// (MapItemDlg) on the copy; Remove and Help as frontend/folder_map_edit.h says.
//
// Threads: the user-interface thread; modal.
#pragma once

#include <QDialog>
#include <memory>

struct FolderMapList;
class QTreeWidget;
class QTreeWidgetItem;

class CFolderMapping : public QDialog {
  Q_OBJECT
 public:
  // direction: 1 incoming maps, 2 outgoing maps.
  CFolderMapping(QWidget* owner, int direction);
  ~CFolderMapping() override;

  void accept() override;
  void done(int result) override;
  void Add();
  void Remove();
  void Help();
  void Edit(QTreeWidgetItem* item);

 private:
  void Fill();

  int direction_;
  std::unique_ptr<FolderMapList> base_;  // the engine's list when the dialog opened
  std::unique_ptr<FolderMapList> list_;  // the copy the dialog edits
  QTreeWidget* view_;
  bool byButton_ = false;
};
