// CDetailView: the bottom right pane, the message view. It holds one message sheet (the message
// page in display mode) and shows in it the message the list selected.
//
// Threads: the user-interface thread only.
#pragma once

#include <QWidget>
#include <string>

class CDetailView : public QWidget {
  Q_OBJECT

 public:
  explicit CDetailView(QWidget* parent = nullptr);

  // Shows the job (email empty for Drafts); an empty dirName leaves the sheet empty.
  void ShowMessage(const std::string& email, const std::string& folder, const std::string& dirName);
  QWidget* Sheet() const { return sheet_; }
  // The job shown, "" for none.
  const std::string& ShownDir() const { return dir_; }

 private:
  QWidget* sheet_;
  std::string dir_;
};
