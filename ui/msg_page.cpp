/*
 * Shows one message on a single set of widgets, either as an editable draft or for reading, and
 * LayOut switches between the two by visibility. Fill turns a MessageSheet into view_, compose_
 * and rows_ and loads the widgets; TakeOver passes the edited values back towards a sheet. While
 * composing, rows_ is the record of the attachments: buttons and drops change it, then ShowRows
 * rebuilds the visible list and LayOut fits its height. Sending, saving, replying and opening an
 * attachment are only emitted as signals, for whoever is connected to carry out.
 */
#include "ui/msg_page.h"

#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QTreeWidget>

#include <algorithm>
#include <memory>
#include <utility>
#include <QUrl>

#include "frontend/attachment_rows.h"
#include "frontend/desktop_rules.h"
#include "frontend/reply_forward.h"
#include "model/globals.h"
#include "platform/file_layer.h"
#include "store/text_utils.h"
#include "ui/desktop_shell.h"
#include "ui/list_contact.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Clamps to the unsigned 32-bit range before the cast, so nothing wraps: a negative size is
// formatted as 0, and 5,000,000,000 as 4,294,967,295 instead of 705,032,704.
QString SizeText(int64_t size) {
  return Q(FormatSize(static_cast<uint32_t>(size < 0 ? 0 : (size > UINT32_MAX ? UINT32_MAX : size))));
}

QPushButton* Button(const char* text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setObjectName(QString::fromUtf8(name));
  return b;
}

// The name a display row shows: a folder's leading backslash and a sender's path are dropped.
QString DisplayName(const std::string& name) {
  // For example, \photos becomes photos and /home/work/report.txt becomes report.txt. A name that
  // ends in a slash is not cut, since nothing would be left to show.
  std::string shown = name;
  while (!shown.empty() && shown[0] == '\\') shown.erase(0, 1);
  size_t slash = shown.find_last_of('/');
  if (slash != std::string::npos && slash + 1 < shown.size()) shown = shown.substr(slash + 1);
  return Q(shown);
}

// The style's standard icon is the fallback for a desktop theme that lacks the named one.
QIcon RowIcon(QWidget* w, bool folder) {
  if (folder) return QIcon::fromTheme(QStringLiteral("folder"), w->style()->standardIcon(QStyle::SP_DirIcon));
  return QIcon::fromTheme(QStringLiteral("text-x-generic"), w->style()->standardIcon(QStyle::SP_FileIcon));
}

}  // namespace

CMsgPage::CMsgPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("msgPage"));
  setAcceptDrops(true);
  fromLabel_ = new QLabel(tr("From:"), this);
  fromCombo_ = new QComboBox(this);
  fromCombo_->setObjectName(QStringLiteral("fromCombo"));
  fromCombo_->setAccessibleName(tr("From"));
  senderLabel_ = new QLabel(this);
  senderLabel_->setObjectName(QStringLiteral("senderLabel"));
  senderLabel_->setAccessibleName(tr("Sender"));
  senderLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  toButton_ = Button("To...", "toButton", this);
  receiverCaption_ = new QLabel(tr("Receiver:"), this);
  toEdit_ = new QLineEdit(this);
  toEdit_->setObjectName(QStringLiteral("toEdit"));
  toEdit_->setAccessibleName(tr("To"));
  toEdit_->setMaxLength(30000);
  receiverLabel_ = new QLabel(this);
  receiverLabel_->setObjectName(QStringLiteral("receiverLabel"));
  receiverLabel_->setAccessibleName(tr("Receiver"));
  receiverLabel_->setWordWrap(true);
  receiverLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  subjectEdit_ = new QLineEdit(this);
  subjectEdit_->setObjectName(QStringLiteral("subjectEdit"));
  subjectEdit_->setAccessibleName(tr("Subject"));
  subjectEdit_->setMaxLength(512);
  attachLabel_ = new QLabel(tr("Attach:"), this);

  attachList_ = new QTreeWidget(this);
  attachList_->setObjectName(QStringLiteral("attachList"));
  attachList_->setAccessibleName(tr("Attachments"));
  attachList_->setHeaderLabels({tr("Name"), tr("Size")});
  attachList_->setRootIsDecorated(false);
  attachList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  attachList_->header()->setStretchLastSection(false);
  attachList_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  attachList_->header()->resizeSection(1, 90);

  filesList_ = new QTreeWidget(this);
  filesList_->setObjectName(QStringLiteral("filesList"));
  filesList_->setAccessibleName(tr("Attachments"));
  filesList_->setHeaderLabels({tr("File"), tr("Size")});
  filesList_->setHeaderHidden(true);
  filesList_->setRootIsDecorated(false);
  filesList_->setSelectionBehavior(QAbstractItemView::SelectRows);
  filesList_->header()->setStretchLastSection(false);
  filesList_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  filesList_->header()->resizeSection(1, 90);

  bodyEdit_ = new QPlainTextEdit(this);
  bodyEdit_->setObjectName(QStringLiteral("bodyEdit"));
  bodyEdit_->setAccessibleName(tr("Message text"));
  // The message text's limit: what a paste or a key brings beyond it is taken out again where it
  // went in, so the text already there stays. The cut waits for textChanged, the end of the edit.
  auto lastEdit = std::make_shared<std::pair<int, int>>(0, 0);  // where the last edit added, how much
  // Both handlers share the pair through the shared pointer, which keeps it alive as long as
  // either connection exists. The number of removed characters is not needed and is ignored.
  connect(bodyEdit_->document(), &QTextDocument::contentsChange, this,
          [lastEdit](int at, int, int added) { *lastEdit = {at, added}; });
  connect(bodyEdit_, &QPlainTextEdit::textChanged, this, [this, lastEdit] {
    QTextDocument* doc = bodyEdit_->document();
    // characterCount() includes the closing paragraph separator, hence the minus one. With a limit
    // of 100, pasting 5 characters at position 10 into a text of 98 gives an excess of 3: the end
    // is 15, positions 12 to 15 are cut, and the first two pasted characters stay.
    const int excess = doc->characterCount() - 1 - static_cast<int>(kMaxMessageTextChars);
    if (excess <= 0) return;
    const auto [at, added] = *lastEdit;
    // Capped at the last valid cursor position, because setPosition does not move to one beyond
    // the document.
    const int end = std::min(at + added, doc->characterCount() - 1);
    QTextCursor cut(doc);
    cut.setPosition(std::max(0, end - excess));
    cut.setPosition(end, QTextCursor::KeepAnchor);
    // The removal changes the text again and so re-enters this handler, which returns at the
    // excess test once the text fits.
    cut.removeSelectedText();
    QApplication::beep();
  });

  sendButton_ = Button("&Send", "sendButton", this);
  saveButton_ = Button("Sa&ve", "saveButton", this);
  addFileButton_ = Button("Add &File...", "addFileButton", this);
  addFolderButton_ = Button("Add F&older...", "addFolderButton", this);
  removeButton_ = Button("&Remove", "removeButton", this);
  extractButton_ = Button("E&xtract...", "extractButton", this);
  saveAttachmentsButton_ = Button("Save &Attachments...", "saveAttachmentsButton", this);
  replyButton_ = Button("R&eply", "replyButton", this);
  forwardButton_ = Button("For&ward", "forwardButton", this);

  auto* grid = new QGridLayout(this);
  // The editing and the reading widget of a pair share one grid cell, for example fromCombo_ and
  // senderLabel_. LayOut must hide one of each pair, or they would be drawn over each other.
  grid->addWidget(fromLabel_, 0, 0);
  grid->addWidget(fromCombo_, 0, 1);
  grid->addWidget(senderLabel_, 0, 1);
  grid->addWidget(toButton_, 1, 0);
  grid->addWidget(receiverCaption_, 1, 0);
  grid->addWidget(toEdit_, 1, 1);
  grid->addWidget(receiverLabel_, 1, 1);
  grid->addWidget(new QLabel(tr("Subject:"), this), 2, 0);
  grid->addWidget(subjectEdit_, 2, 1);
  grid->addWidget(attachLabel_, 3, 0, Qt::AlignTop);
  grid->addWidget(attachList_, 3, 1);
  grid->addWidget(filesList_, 3, 1);
  grid->addWidget(bodyEdit_, 4, 0, 1, 2);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {sendButton_, saveButton_, addFileButton_, addFolderButton_, removeButton_, extractButton_,
                         saveAttachmentsButton_, replyButton_, forwardButton_})
    buttons->addWidget(b);
  buttons->addStretch(1);
  grid->addLayout(buttons, 5, 0, 1, 2);
  grid->setRowStretch(4, 1);
  grid->setColumnStretch(1, 1);

  // Keys: Ctrl+Return sends and Ctrl+S saves a draft; Ctrl+S saves the attachments of a message.
  auto* sendKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
  // The shortcut belongs to the page and not to the Send button, so hiding the button does not
  // switch it off; the mode has to be tested here.
  connect(sendKey, &QShortcut::activated, this, [this] {
    if (compose_) emit sendRequested();
  });
  auto* saveKey = new QShortcut(QKeySequence::Save, this);
  connect(saveKey, &QShortcut::activated, this, [this] {
    if (compose_) {
      emit saveRequested();
    } else if (view_.showSaveAttachments || view_.extractEnabled) {
      emit saveAttachmentsRequested();
    }
  });
  connect(toButton_, &QPushButton::clicked, this, &CMsgPage::OnTo);
  connect(addFileButton_, &QPushButton::clicked, this, &CMsgPage::OnAddFile);
  connect(addFolderButton_, &QPushButton::clicked, this, &CMsgPage::OnAddFolder);
  connect(removeButton_, &QPushButton::clicked, this, &CMsgPage::OnRemove);
  connect(saveButton_, &QPushButton::clicked, this, &CMsgPage::saveRequested);
  connect(sendButton_, &QPushButton::clicked, this, &CMsgPage::sendRequested);
  connect(saveAttachmentsButton_, &QPushButton::clicked, this, &CMsgPage::saveAttachmentsRequested);
  connect(extractButton_, &QPushButton::clicked, this, &CMsgPage::saveAttachmentsRequested);
  connect(replyButton_, &QPushButton::clicked, this, [this] { emit replyForwardRequested(kReply); });
  connect(forwardButton_, &QPushButton::clicked, this, [this] { emit replyForwardRequested(kForward); });
  // A double click or Return activates a row once (a double click also reports itemDoubleClicked,
  // which would open it a second time).
  connect(filesList_, &QTreeWidget::itemActivated, this, &CMsgPage::OnOpenAttachment);
  // These fields handle drags themselves, so the page filters their events to get at dropped files
  // first. The scrolling widgets receive drag events on their viewport, which is why the filter is
  // installed there.
  for (QWidget* field : {static_cast<QWidget*>(toEdit_), static_cast<QWidget*>(subjectEdit_), bodyEdit_->viewport(),
                        attachList_->viewport()})
    field->installEventFilter(this);
  // Hides one widget of each pair before the first Fill.
  LayOut();
}

// May be called again for another message, since the combo box and both lists are cleared before
// they are filled. LayOut has to come last: it reads compose_, view_, rows_ and the number of file
// rows.
void CMsgPage::Fill(const MessageSheet& sheet) {
  view_ = MessagePageView(sheet, AccountAddresses(KTRootDir));
  compose_ = view_.compose;
  fromCombo_->clear();
  for (const std::string& a : view_.fromList) fromCombo_->addItem(Q(a));
  fromCombo_->setCurrentIndex(view_.fromIndex);
  senderLabel_->setText(Q(sheet.job.senderEmail));
  toEdit_->setText(Q(view_.toText));
  receiverLabel_->setText(Q(view_.toText));
  subjectEdit_->setText(Q(view_.subject));
  // The job's text has CR LF line ends for display; the editor keeps plain line feeds.
  std::string body;
  StripCr(view_.body.c_str(), &body);
  bodyEdit_->setPlainText(Q(body));
  // rows_ stays empty while reading, so the compose list is blank and TakeOver passes no
  // attachment rows.
  rows_ = compose_ ? view_.attachments : std::vector<AttachmentRow>{};
  filesList_->clear();
  if (!compose_) {
    for (const AttachmentRow& row : view_.attachments) {
      auto* item = new QTreeWidgetItem(filesList_, {DisplayName(row.path), SizeText(row.size)});
      // The visible name is shortened, so the full path travels with the item for
      // OnOpenAttachment.
      item->setData(0, Qt::UserRole, Q(row.path));
      KTStatInfo st;
      // A leading backslash marks a folder without a look at the disk. Other paths are looked up,
      // and one whose lookup fails gets the file icon.
      const bool folder = (!row.path.empty() && row.path[0] == '\\') || (KTStat(row.path, &st) == 0 && st.isDir);
      item->setIcon(0, RowIcon(this, folder));
      item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    }
  }
  ShowRows();
  LayOut();
}

// Leaves the page itself unchanged. The sender addresses are passed in the combo box's order
// because the index beside them counts in that order; it is -1 when no sender is selected.
DraftFields CMsgPage::TakeOver(MessageSheet* sheet) const {
  std::vector<std::string> from;
  for (int i = 0; i < fromCombo_->count(); ++i) from.push_back(fromCombo_->itemText(i).toStdString());
  return TakeOverFields(sheet, toEdit_->text().toStdString(), subjectEdit_->text().toStdString(),
                        bodyEdit_->toPlainText().toStdString(), from, fromCombo_->currentIndex(), rows_);
}

QString CMsgPage::toText() const { return toEdit_->text(); }

// The separator is added even when the field is empty, and the text then ends in a comma and a
// space.
void CMsgPage::PrependReceiver(const QString& address) {
  toEdit_->setText(address + QStringLiteral(", ") + toEdit_->text());
}

// The file button, the folder button and drops all add their paths through here. Nothing is added
// while reading, whatever the caller has checked.
void CMsgPage::AddPaths(const QStringList& paths) {
  if (!compose_) return;
  std::vector<std::string> list;
  for (const QString& p : paths) list.push_back(p.toStdString());
  // Qt keeps override cursors on a stack, so each one set needs its own restore; an early return
  // between the two calls would leave the wait cursor on.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  AddAttachmentRows(&rows_, list);
  QApplication::restoreOverrideCursor();
  ShowRows();
  LayOut();
}

// Rebuilds the list from rows_ in order, so an item's position equals its index in rows_, which
// OnRemove relies on. The rebuild also drops the selection.
void CMsgPage::ShowRows() {
  attachList_->clear();
  for (const AttachmentRow& row : rows_) {
    auto* item = new QTreeWidgetItem(attachList_, {Q(row.path), SizeText(row.size)});
    KTStatInfo st;
    item->setIcon(0, RowIcon(this, KTStat(row.path, &st) == 0 && st.isDir));
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  }
}

// Has to run after each change to compose_, view_, rows_ or the file rows, because nothing here
// updates by itself.
void CMsgPage::LayOut() {
  const bool c = compose_;
  fromLabel_->setVisible(true);
  fromLabel_->setText(c ? tr("From:") : tr("Sender:"));
  fromCombo_->setVisible(c);
  senderLabel_->setVisible(!c);
  toButton_->setVisible(c);
  receiverCaption_->setVisible(!c);
  toEdit_->setVisible(c);
  receiverLabel_->setVisible(!c);
  subjectEdit_->setReadOnly(!c);
  bodyEdit_->setReadOnly(!c);
  // The compose list shows only when it has rows: 20 pixels a row plus one, 80 from three rows on.
  const int rows = static_cast<int>(rows_.size());
  attachList_->setVisible(c && rows > 0);
  // The header's height is added only below three rows: with a header of 25 pixels, two rows take
  // 66. From three rows on the 80 pixels include the header, and rows that do not fit are scrolled
  // to.
  attachList_->setFixedHeight(rows >= 3 ? 80 : 20 * rows + 1 + attachList_->header()->sizeHint().height());
  const int files = filesList_->topLevelItemCount();
  filesList_->setVisible(!c && files > 0);
  // This list's header is hidden, so only the rows count: two files take 50 pixels, three or more
  // take 72.
  filesList_->setFixedHeight(files >= 3 ? 72 : 24 * files + 2);
  // isVisibleTo tells whether a list would show if the page did. isVisible() would be false while
  // the page itself is still hidden, as during construction, and the label would then be hidden
  // wrongly.
  attachLabel_->setVisible(attachList_->isVisibleTo(this) || filesList_->isVisibleTo(this));
  attachLabel_->setText(c ? tr("Attach:") : tr("Attach: "));
  for (QPushButton* b : {sendButton_, saveButton_, addFileButton_, addFolderButton_, removeButton_}) b->setVisible(c);
  // Both attachment buttons emit the same signal, so Extract shows only when Save Attachments does
  // not.
  extractButton_->setVisible(!c && view_.extractEnabled && !view_.showSaveAttachments);
  extractButton_->setEnabled(view_.extractEnabled);
  saveAttachmentsButton_->setVisible(view_.showSaveAttachments);
  replyButton_->setVisible(view_.showReplyForward);
  forwardButton_->setVisible(view_.showReplyForward);
}

// Disabling the page disables its child widgets with it. A child disabled on its own, as
// extractButton_ can be, stays disabled when the page is enabled again.
void CMsgPage::SetBusy(bool busy) { setEnabled(!busy); }

// An empty receiver field gets the focus first; once it has text, the message body does. A page
// for reading leaves the focus where it is.
void CMsgPage::FocusFirstField() {
  if (!compose_) return;
  if (toEdit_->text().isEmpty()) {
    toEdit_->setFocus();
  } else {
    bodyEdit_->setFocus();
  }
}

void CMsgPage::OnTo() {
  ListContact dialog(this);
  if (dialog.exec() != QDialog::Accepted) return;
  // Each address goes in front of the one before, so choosing A, B and C gives C, B, A and then
  // the earlier text.
  for (const QString& address : dialog.Chosen()) PrependReceiver(address);
}

void CMsgPage::OnAddFile() {
  QStringList files = ChooseFiles(this);
  if (!files.isEmpty()) AddPaths(files);
}

void CMsgPage::OnAddFolder() {
  QString folder = ChooseFolder(this, tr("Please Choose a Folder"));
  if (!folder.isEmpty()) AddPaths({folder});
}

// All positions are collected before rows_ changes, because they refer to the list as it is shown
// now. They follow the order of the selection, which need not be ascending.
void CMsgPage::OnRemove() {
  std::vector<int> indexes;
  for (QTreeWidgetItem* item : attachList_->selectedItems()) indexes.push_back(attachList_->indexOfTopLevelItem(item));
  RemoveAttachmentRows(&rows_, indexes);
  ShowRows();
  LayOut();
}

void CMsgPage::OnOpenAttachment(QTreeWidgetItem* item) {
  if (item) emit openAttachmentRequested(item->data(0, Qt::UserRole).toString());
}

namespace {

// The files and folders a drop carries that can be attached.
QStringList DroppedPaths(const QMimeData* data) {
  // Links that are not local files are left out here, and DroppedAttachments then picks from the
  // remaining paths. An empty result means the drop has nothing for this page.
  std::vector<std::string> local;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) local.push_back(url.toLocalFile().toStdString());
  QStringList out;
  for (const std::string& path : DroppedAttachments(local)) out << Q(path);
  return out;
}

}  // namespace

void CMsgPage::dragEnterEvent(QDragEnterEvent* event) {
  // Without acceptance here Qt sends the page no drop, so the pointer already shows during the
  // drag whether the files can be attached.
  if (compose_ && !DroppedPaths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

// Takes drops that reach the page itself; file drops on the filtered fields are dealt with in
// eventFilter.
void CMsgPage::dropEvent(QDropEvent* event) {
  const QStringList paths = DroppedPaths(event->mimeData());
  if (!compose_ || paths.isEmpty()) return;
  AddPaths(paths);
  event->acceptProposedAction();
}

// Takes file drags away from the filtered fields, so that a dropped file becomes an attachment and
// not text in a field. Drags without attachable paths, such as plain text, go on to the field, and
// so do all drags while reading.
bool CMsgPage::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) return QWidget::eventFilter(watched, event);
  // Qt's drag enter and drag move events derive from QDropEvent, so one cast serves the three
  // types.
  auto* drag = static_cast<QDropEvent*>(event);
  const QStringList paths = compose_ ? DroppedPaths(drag->mimeData()) : QStringList();
  if (paths.isEmpty()) return QWidget::eventFilter(watched, event);
  drag->acceptProposedAction();
  if (type == QEvent::Drop) AddPaths(paths);
  // Returning true keeps the event from the field, which could otherwise insert the dropped path
  // as text as well.
  return true;
}
