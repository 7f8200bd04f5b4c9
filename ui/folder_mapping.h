// CFolderMapping: the folder map list ("Folder Maps") of one direction, on the engine's own list,
// so the folder sync threads follow a change at their next pass. Add and a double click open the
// map editor (MapItemDlg); Remove and Help as frontend/folder_map_edit.h says; every way of closing
// saves the list like OK.
//
// Threads: the user-interface thread; modal.
#pragma once

#include <QDialog>

struct FolderMapList;
class QTreeWidget;
class QTreeWidgetItem;

class CFolderMapping : public QDialog {
  Q_OBJECT
 public:
  // direction: 1 incoming maps, 2 outgoing maps.
  CFolderMapping(QWidget* owner, int direction);

  void accept() override;
  void done(int result) override;
  void Add();
  void Remove();
  void Help();
  void Edit(QTreeWidgetItem* item);

 private:
  void Fill();

  int direction_;
  FolderMapList* list_;
  QTreeWidget* view_;
  bool byButton_ = false;
};
