// CTopView: the top right pane, the messages of the folder the tree selected. Each row is one
// job directory; unread rows are bold and dark blue; "Incoming" and "Outgoing" show their live
// progress, refreshed every second from the engine's snapshot. A click shows the message in the
// message view, a double click or Enter opens it in a window of its own, a header click sorts,
// Delete Mail removes the selected messages (asking first in the transfer folders and cancelling
// live transfers).
//
// Threads: the user-interface thread only; it never takes the engine's job lock.
#pragma once

#include <QTreeView>
#include <string>

#include "ui/pane_memory.h"

class MessageListModel;

class CTopView : public QTreeView {
  Q_OBJECT

 public:
  // memory (the remembered row) must outlive the view.
  explicit CTopView(PaneMemory* memory, QWidget* parent = nullptr);

  MessageListModel* Model() const { return model_; }

  // The folder the tree selected (email empty for Drafts and the root; folder empty for an
  // account node or the root): refills and selects the remembered row.
  void ShowFolder(const std::string& email, const std::string& folder);
  // Update with hint 100: reads the folder again in place, keeping the sort order, the scroll
  // position and the selected message where it is still listed.
  void Refill();
  // The one-second progress refresh.
  void RefreshProgress();
  // Makes row the current message; with openWindow it opens in a window of its own.
  void SelectRow(int row, bool openWindow);
  // The Delete Mail command. Returns how many messages were deleted or had their cancel asked.
  int DeleteMail();
  // The index of the selected row, -1 for none.
  int SelectedRow() const { return selected_; }

 signals:
  // The message to show in the message view (dirName empty: none).
  void MessageSelected(const QString& email, const QString& folder, const QString& dirName);

 protected:
  void keyReleaseEvent(QKeyEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void SetColumnWidths();
  void SelectAfterFill();
  void Emit(int row);

  PaneMemory* memory_;
  MessageListModel* model_;
  int selected_ = -1;
};
