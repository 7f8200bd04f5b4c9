// CMsgPage: the one page of every message sheet, the form in which a message is written (compose
// mode: From, To, Subject, text, the attachment rows with Add File, Add Folder, Remove, and Send
// and Save) and in which a stored message is shown (display mode: sender, receivers, subject and
// text read-only, the attached files, Save Attachments, Extract, Reply and Forward).
//
// The page draws and routes: what it shows comes from MessagePageView, what it hands to Save and
// Send from TakeOverFields, the attachment limits from AddAttachmentRows (frontend/). The buttons
// raise the page's request signals; the sheet (CDetails) connects them and runs the flows.
//
// Threads: the user-interface thread.
#pragma once

#include <QStringList>
#include <QWidget>
#include <string>
#include <vector>

#include "frontend/message_page.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class CMsgPage : public QWidget {
  Q_OBJECT
 public:
  explicit CMsgPage(QWidget* parent);

  // Shows the sheet's message in the mode its editable flag chooses.
  void Fill(const MessageSheet& sheet);
  // The compose fields as Save and Send take them (marks the sheet modified).
  DraftFields TakeOver(MessageSheet* sheet) const;
  // Adds files or folders as attachment rows within the limits (compose mode only).
  void AddPaths(const QStringList& paths);
  // A contact chosen in the Contact List: put in front of the To text followed by ", ".
  void PrependReceiver(const QString& address);
  bool composeMode() const { return compose_; }
  QString toText() const;
  // Puts the keyboard focus where writing starts: To when it is empty, else the text.
  void FocusFirstField();
  // Enables or disables every control (while the sheet sends).
  void SetBusy(bool busy);

 signals:
  // The buttons and keys: Save, Send, Save Attachments (also Extract), Reply (kReply) or Forward
  // (kForward), and opening the attachment row named rowName.
  void saveRequested();
  void sendRequested();
  void saveAttachmentsRequested();
  void replyForwardRequested(int kind);
  void openAttachmentRequested(const QString& rowName);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // Drops of files and folders on the compose page's fields attach them (the fields would take
  // their names as text).
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void LayOut();
  void ShowRows();
  void OnTo();
  void OnAddFile();
  void OnAddFolder();
  void OnRemove();
  void OnOpenAttachment(QTreeWidgetItem* item);

  bool compose_ = false;
  PageView view_;
  std::vector<AttachmentRow> rows_;  // compose mode: the authority for the draft's attachments

  QLabel* fromLabel_;
  QComboBox* fromCombo_;
  QLabel* senderLabel_;
  QPushButton* toButton_;
  QLabel* receiverCaption_;
  QLineEdit* toEdit_;
  QLabel* receiverLabel_;
  QLineEdit* subjectEdit_;
  QLabel* attachLabel_;
  QTreeWidget* attachList_;
  QTreeWidget* filesList_;
  QPlainTextEdit* bodyEdit_;
  QPushButton* sendButton_;
  QPushButton* saveButton_;
  QPushButton* addFileButton_;
  QPushButton* addFolderButton_;
  QPushButton* removeButton_;
  QPushButton* extractButton_;
  QPushButton* saveAttachmentsButton_;
  QPushButton* replyButton_;
  QPushButton* forwardButton_;
};
