// MapItemDlg: the map editor ("Folder Sync") for one folder map of either direction: the folder
// (Locate chooses it) and the addresses. OK runs frontend/folder_map_edit.h's checks and changes
// the list it is given (the folder map list's own copy) in place.
//
// Threads: the user-interface thread; modal.
#pragma once

#include <QDialog>
#include <QString>
#include <optional>

struct FolderMapList;
class QLineEdit;

class MapItemDlg : public QDialog {
  Q_OBJECT
 public:
  // A new map.
  MapItemDlg(QWidget* owner, FolderMapList* list, int direction);
  // Edits the map with these folder and accounts.
  MapItemDlg(QWidget* owner, FolderMapList* list, int direction, const QString& folder, const QString& accounts);

  void accept() override;
  void Locate();

 private:
  FolderMapList* list_;
  int direction_;
  std::optional<std::string> oldFolder_;
  std::optional<std::string> oldAccounts_;
  QLineEdit* folder_;
  QLineEdit* accounts_;
};
