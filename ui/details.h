// CDetails: the message sheet. It holds one message (a frontend MessageSheet: the job and the
// place of its job directory) and shows it through its one page, CMsgPage. The same sheet serves
// three uses: the message view pane of the main window, "New Message" windows (New Mail, dropped
// files, a path on the command line, Reply and Forward) and a message opened in a window of its own
// by a double click.
//
// The sheet runs the flows and the page draws: Save and Send call frontend/page_actions.h (the
// send runs on a worker thread behind the progress window, so the windows keep answering and the
// sheet can be closed, which cancels the packing); the read timer is frontend/read_timer.h on a
// QTimer; closing asks frontend/close_question.h; Reply and Forward, opening an attachment and
// Save Attachments call their frontend rules.
//
// Threads: the user-interface thread. The MessageSheet is shared with the send's worker (held by
// both until the worker ends); the user-interface thread touches only its cancel word meanwhile.
#pragma once

#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <string>

#include "frontend/draft_content.h"
#include "frontend/read_timer.h"
#include "frontend/send_message.h"

class CMsgPage;

class CDetails : public QWidget {
  Q_OBJECT
 public:
  // View: the message view pane (standalone 1: a draft is shown read-only). NewMessage: a top-level
  // "New Message" window (standalone 1). OwnWindow: a message opened by double click (standalone
  // 0: a draft can be edited and sent there).
  enum class Use { View, NewMessage, OwnWindow };
  explicit CDetails(Use use, QWidget* parent = nullptr);
  ~CDetails() override;

  void NewDraft();
  void NewDraftWithContent(const DraftContent& content);
  // Shows the stored message (account empty for "Drafts"); an empty jobDir clears the sheet.
  void Load(const std::string& account, const std::string& folder, const std::string& jobDir);
  // Files dropped on the sheet are handed to its page.
  void AddDroppedFiles(const QStringList& paths);

  CMsgPage* page() const { return page_; }
  const MessageSheet& sheet() const { return *sheet_; }
  bool sending() const { return sending_; }

  // The page's buttons.
  void Save();
  void Send();
  void SaveAttachments();
  void ReplyForward(int kind);
  void OpenAttachment(const std::string& rowName);

 signals:
  // A send ended (rc as SendFromPage returns it); the window may be gone right after.
  void sendFinished(int rc);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  int Standalone() const { return use_ == Use::OwnWindow ? 0 : 1; }
  void OnReadTimer();
  QWidget* Owner();

  Use use_;
  std::shared_ptr<MessageSheet> sheet_;
  CMsgPage* page_;
  ReadTimer readTimer_;
  QTimer readQtTimer_;
  QElapsedTimer clock_;
  bool sending_ = false;
  bool closeAfterSend_ = false;
};

// A top-level "New Message" window (deletes itself when closed) with a new draft holding the
// given files or folders as attachments (within the page's limits).
CDetails* OpenNewMessageWindow(QWidget* owner, const QStringList& attachments = {});
// The same for a path of the command line: a path that does not exist is told ("Can't open this
// file") and the empty window stays.
CDetails* OpenNewMessageWindowForPath(QWidget* owner, const QString& path);
// A stored message in a window of its own (double click in the message list).
CDetails* OpenMessageWindow(QWidget* owner, const QString& title, const std::string& account,
                            const std::string& folder, const std::string& jobDir);
