#include "ui/details.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

#include <atomic>
#include <memory>

#include "frontend/attachment_open.h"
#include "frontend/close_question.h"
#include "frontend/desktop_rules.h"
#include "frontend/extract.h"
#include "frontend/page_actions.h"
#include "frontend/reply_forward.h"
#include "frontend/save_attachments.h"
#include "model/globals.h"
#include "ui/background_task.h"
#include "ui/desktop_shell.h"
#include "ui/msg_page.h"
#include "ui/ui_events.h"

namespace {

// The window flag makes a widget with a parent top-level, so it still goes away with its owner. It
// also deletes itself on closing, so callers must not keep the returned pointer beyond that.
CDetails* NewWindow(QWidget* owner, CDetails::Use use, const QString& title) {
  auto* window = new CDetails(use, owner);
  window->setWindowFlag(Qt::Window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(title);
  window->resize(720, 560);
  return window;
}

}  // namespace

CDetails::CDetails(Use use, QWidget* parent) : QWidget(parent), use_(use), sheet_(std::make_shared<MessageSheet>()) {
  setObjectName(QStringLiteral("details"));
  setAcceptDrops(true);
  InitJob(&sheet_->job);
  page_ = new CMsgPage(this);
  connect(page_, &CMsgPage::saveRequested, this, &CDetails::Save);
  connect(page_, &CMsgPage::sendRequested, this, &CDetails::Send);
  connect(page_, &CMsgPage::saveAttachmentsRequested, this, &CDetails::SaveAttachments);
  connect(page_, &CMsgPage::replyForwardRequested, this, &CDetails::ReplyForward);
  connect(page_, &CMsgPage::openAttachmentRequested, this,
          [this](const QString& rowName) { OpenAttachment(rowName.toStdString()); });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(use == Use::View ? 0 : 6, use == Use::View ? 0 : 6, use == Use::View ? 0 : 6,
                             use == Use::View ? 0 : 6);
  layout->addWidget(page_);
  readQtTimer_.setSingleShot(true);
  readQtTimer_.setTimerType(Qt::PreciseTimer);
  connect(&readQtTimer_, &QTimer::timeout, this, &CDetails::OnReadTimer);
  clock_.start();
  page_->Fill(*sheet_);
}

CDetails::~CDetails() {
  // A send still packing holds its own reference to the sheet; it is told to stop.
  if (sending_) sheet_->cancel = -1;
}

// The read timer is stopped first, or a timeout meant for the previous message would act on the
// new draft. The leading :: picks the free function, which this method's own name would hide.
void CDetails::NewDraft() {
  StopReadTimer(&readTimer_);
  readQtTimer_.stop();
  ::NewDraft(sheet_.get());
  page_->Fill(*sheet_);
  page_->FocusFirstField();
}

void CDetails::NewDraftWithContent(const DraftContent& content) {
  StopReadTimer(&readTimer_);
  readQtTimer_.stop();
  ::NewDraftWithContent(sheet_.get(), content);
  page_->Fill(*sheet_);
  page_->FocusFirstField();
}

void CDetails::Load(const std::string& account, const std::string& folder, const std::string& jobDir) {
  // The worker is using the sheet during a send, so a request to show another message is dropped.
  if (sending_) return;
  StopReadTimer(&readTimer_);
  readQtTimer_.stop();
  if (jobDir.empty()) {
    // A fresh sheet is made instead of clearing the old one, so nothing of the previous message
    // remains.
    sheet_ = std::make_shared<MessageSheet>();
    InitJob(&sheet_->job);
    page_->Fill(*sheet_);
    return;
  }
  LoadMessage(sheet_.get(), KTRootDir, account, folder, jobDir, Standalone());
  page_->Fill(*sheet_);
  if (StartReadTimer(&readTimer_, *sheet_, clock_.elapsed()) == 1) readQtTimer_.start(static_cast<int>(kReadTimerMs));
}

// The Qt timer only wakes the sheet; ReadTimerTick decides by clock_ whether the time is up. If it
// is not and 3 ms remain, the timer is started again for 3 ms; with nothing left it stays stopped.
void CDetails::OnReadTimer() {
  if (ReadTimerTick(&readTimer_, sheet_.get(), KTRootDir, clock_.elapsed()) == 1) {
    emit UiEvents()->folderTreeChanged();
    return;
  }
  int64_t left = ReadTimerRemainingMs(readTimer_, clock_.elapsed());
  if (left > 0) readQtTimer_.start(static_cast<int>(left));
}

void CDetails::AddDroppedFiles(const QStringList& paths) { page_->AddPaths(paths); }

void CDetails::Save() {
  if (sending_ || !page_->composeMode()) return;
  const DraftFields fields = page_->TakeOver(sheet_.get());
  if (SaveFromPage(sheet_.get(), KTRootDir, fields) == 0) emit UiEvents()->folderTreeChanged();
}

// RunWithProgress returns only with the result, but windows keep answering meanwhile, so this
// sheet may be closed or destroyed before the next line runs.
void CDetails::Send() {
  if (sending_ || !page_->composeMode()) return;
  const DraftFields fields = page_->TakeOver(sheet_.get());
  sending_ = true;
  // Clears a -1 left by an earlier cancelled send, which would otherwise still be in the word
  // handed to this one.
  sheet_->cancel = 0;
  page_->SetBusy(true);
  QPointer<CDetails> self(this);
  // This reference, and the copy in the lambda, keep the sheet and its cancel word alive even if
  // the widget is destroyed.
  std::shared_ptr<MessageSheet> sheet = sheet_;
  const std::string root = KTRootDir;
  int rc = RunWithProgress(
      this,
      [sheet, root, fields](ProgressFn progress, void* ctx) {
        return SendFromPage(sheet.get(), root, fields, progress, ctx);
      },
      &sheet->cancel, ProgressShow::OnProgress);
  // The tree is refreshed whatever the result, and before the check of self because this touches
  // no member.
  emit UiEvents()->folderTreeChanged();
  if (!self) return;
  sending_ = false;
  page_->SetBusy(false);
  emit sendFinished(rc);
  if (rc == 0) {
    TellDelivery(sheet_->job);
    if (!self) return;
    emit UiEvents()->messageListRefill();
    page_->Fill(*sheet_);
    if (use_ != Use::View) close();
    return;
  }
  // Finishes a close that closeEvent put off; sending_ is false by now, so this time the window
  // can go.
  if (closeAfterSend_) close();
}

void CDetails::SaveAttachments() {
  const MessageSheet& s = *sheet_;
  if (!CheckDataPath(KTRootDir, s.account, s.folder, s.jobDir)) return;
  QString target = ChooseFolder(this, tr("Please Choose a Destination Folder"));
  if (target.isEmpty()) return;
  const std::string root = KTRootDir, account = s.account, folder = s.folder, jobDir = s.jobDir;
  const std::string dest = target.toStdString();
  // The progress window's Cancel stops the writing (RunWithProgress returns only after the work).
  auto cancel = std::make_shared<std::atomic<int32_t>>(0);
  int rc = RunWithProgress(
      this,
      [=](ProgressFn progress, void* ctx) {
        return ExtractAttachments(root, account, folder, jobDir, dest, progress, ctx, nullptr, cancel.get());
      },
      cancel.get(), ProgressShow::AtOnce);
  TellExtractResult(rc);
}

void CDetails::OpenAttachment(const std::string& rowName) {
  if (sheet_->folder != "Inbox") return;
  AttachmentPlace place;
  if (AttachmentPlaceOf(KTRootDir, sheet_->account, sheet_->folder, sheet_->jobDir, &place) != 0) return;
  bool failed = false;
  // A package still packed is unpacked first on a worker. A negative result does not end the call:
  // AttachmentPathToOpen is told of the failure and decides, an empty path meaning there is
  // nothing to open.
  if (PackageStillPacked(place)) {
    TellUnpackFirst();
    int rc = RunWithProgress(
        this, [place](ProgressFn progress, void* ctx) { return UnpackForOpening(place, progress, ctx); }, nullptr,
        ProgressShow::AtOnce);
    failed = rc < 0;
  }
  std::string path = AttachmentPathToOpen(place, rowName, failed);
  if (path.empty()) return;
  if (!OpenWithDesktop(QString::fromStdString(path))) TellNoApplication();
}

// Gives a reply the same owner as this window rather than the window itself, because ReplyForward
// closes an OwnWindow sheet and a child window would be destroyed with it.
QWidget* CDetails::Owner() {
  if (use_ == Use::View) return window();
  return parentWidget();
}

void CDetails::ReplyForward(int kind) {
  DraftContent content;
  if (BuildReplyForward(*sheet_, KTRootDir, kind, &content) != 0) return;
  CDetails* window = NewWindow(Owner(), Use::NewMessage, QString::fromStdString(ReplyForwardPrefix(kind)));
  window->NewDraftWithContent(content);
  window->show();
  if (use_ == Use::OwnWindow) close();
}

void CDetails::closeEvent(QCloseEvent* event) {
  if (sending_) {
    // Closing while packing stops the packing and asks nothing; the window goes once it stopped.
    sheet_->cancel = -1;
    closeAfterSend_ = true;
    event->ignore();
    return;
  }
  if (use_ != Use::View && page_->composeMode() && !closeAfterSend_) {
    const DraftFields fields = page_->TakeOver(sheet_.get());
    const int closed = CloseSheet(sheet_.get(), KTRootDir, fields);
    if (closed == kCloseKeepOpen) {
      event->ignore();
      return;
    }
    if (closed == kCloseSaved) emit UiEvents()->folderTreeChanged();
  }
  StopReadTimer(&readTimer_);
  readQtTimer_.stop();
  event->accept();
}

namespace {

QStringList AttachablePaths(const QMimeData* data) {
  std::vector<std::string> local;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) local.push_back(url.toLocalFile().toStdString());
  QStringList out;
  for (const std::string& path : DroppedAttachments(local)) out << QString::fromStdString(path);
  return out;
}

}  // namespace

void CDetails::dragEnterEvent(QDragEnterEvent* event) {
  if (page_->composeMode() && !AttachablePaths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void CDetails::dropEvent(QDropEvent* event) {
  const QStringList paths = AttachablePaths(event->mimeData());
  if (!page_->composeMode() || paths.isEmpty()) return;
  AddDroppedFiles(paths);
  event->acceptProposedAction();
}

CDetails* OpenNewMessageWindow(QWidget* owner, const QStringList& attachments) {
  CDetails* window = NewWindow(owner, CDetails::Use::NewMessage, QStringLiteral("New Message"));
  // The draft comes before the files, since NewDraft refills the page from the sheet.
  window->NewDraft();
  if (!attachments.isEmpty()) window->AddDroppedFiles(attachments);
  window->show();
  return window;
}

CDetails* OpenNewMessageWindowForPath(QWidget* owner, const QString& path) {
  CDetails* window = NewWindow(owner, CDetails::Use::NewMessage, QStringLiteral("New Message"));
  DraftContent content;
  DraftContentForPath(path.toStdString(), &content);
  window->NewDraftWithContent(content);
  window->show();
  return window;
}

CDetails* OpenMessageWindow(QWidget* owner, const QString& title, const std::string& account,
                            const std::string& folder, const std::string& jobDir) {
  CDetails* window = NewWindow(owner, CDetails::Use::OwnWindow, title);
  window->Load(account, folder, jobDir);
  window->show();
  return window;
}
