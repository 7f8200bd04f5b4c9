// Every window and dialog of the desktop client as a screen reader meets it (offscreen): the test
// walks the whole accessibility tree of each and fails on any interactive control (a field, a
// list, a button, a row ...) that has no name, naming its path. The unread state of a message
// and of a folder is read out as a description beside the name, not only shown in bold.
#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <functional>
#include <unistd.h>

#include "mail_store_env.h"
#include "widget_steps.h"
#include "frontend/folder_map_edit.h"
#include "package/package_writer.h"
#include "store/folder_maps.h"
#include "store/job_info.h"
#include "store/letter.h"
#include "support/mail_store_builder.h"
#include "ui/accounts_dlg.h"
#include "ui/change_passwd_dlg.h"
#include "ui/details.h"
#include "ui/folder_mapping.h"
#include "ui/list_contact.h"
#include "ui/main_frame.h"
#include "ui/map_item_dlg.h"
#include "ui/nav_view.h"
#include "ui/progress_dialog.h"
#include "ui/proxy_info.h"
#include "ui/registration_dlg.h"
#include "ui/top_view.h"

using testing_support::WriteFile;

namespace {

// Walk still descends through roles that fall to the default, such as windows and plain text, but
// does not require a name of them. A control whose role is missing from this list therefore passes
// unnamed.
bool Interactive(QAccessible::Role role) {
  switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::List:
    case QAccessible::ListItem:
    case QAccessible::Tree:
    case QAccessible::TreeItem:
    case QAccessible::Table:
    case QAccessible::Cell:
    case QAccessible::Row:
    case QAccessible::ColumnHeader:
    case QAccessible::PageTab:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::MenuItem:
    case QAccessible::Link:
    case QAccessible::ProgressBar:
      return true;
    default:
      return false;
  }
}

// One step of the path in a failure message: the role in hex, then class and object name if a
// QObject stands behind the node, as in "2b QPushButton#okButton". Nodes without one, as item view
// cells commonly are, show the role alone.
QString Describe(QAccessibleInterface* a) {
  QString text = QString::number(a->role(), 16);
  if (QObject* o = a->object()) text += QStringLiteral(" ") + o->metaObject()->className() + "#" + o->objectName();
  return text;
}

// The paths of the unnamed interactive controls below a (those that are shown).
void Walk(QAccessibleInterface* a, const QString& path, QStringList* unnamed, int* seen, int depth = 0) {
  // The depth limit ends the recursion should a tree refer back to itself. A null root also
  // returns here and leaves seen at 0, which CheckNamed then reports as a failure.
  if (!a || !a->isValid() || depth > 40) return;
  const QAccessible::State state = a->state();
  // An invisible node drops its whole subtree and is not counted, so a window has to be on screen
  // before it is walked.
  if (state.invisible) return;
  ++*seen;
  const QString here = path + " / " + Describe(a);
  // A name made only of spaces counts as no name.
  if (Interactive(a->role()) && a->text(QAccessible::Name).trimmed().isEmpty()) *unnamed << here;
  for (int i = 0; i < a->childCount(); ++i) Walk(a->child(i), here, unnamed, seen, depth + 1);
}

// Walks window; fails naming every unnamed control.
void CheckNamed(QWidget* window, const char* what) {
  QStringList unnamed;
  int seen = 0;
  Walk(QAccessible::queryAccessibleInterface(window), QString::fromUtf8(what), &unnamed, &seen);
  QVERIFY2(seen > 3, what);  // the tree was walked, not only its root
  QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join("\n")));
}

// Builds a received message on disk: the packed data, the job info and the letter, all inside dir.
void Received(const std::string& dir) {
  KTMkDir(dir, 0755);
  Job job;
  InitJob(&job);
  NewAttachmentList(&job);
  // The last path component becomes the job id: ".../Inbox/901" gives "901".
  job.jobId = dir.substr(dir.rfind('/') + 1);
  job.senderEmail = "bob@example.org";
  job.senderAcct = "bob@example.org/PC";
  job.nReceivers = 1;
  job.receiverEmail[0] = "ann@example.net";
  job.receiverAcct[0] = "ann@example.net/PC";
  job.uIndex = 1;
  // The plain files to be packed go into a sibling directory, "901.src" for "901", so the message
  // directory holds only the finished parts.
  const std::string src = dir + ".src";
  KTMkDir(src, 0755);
  WriteFile(src + "/letter", "Trip\nLook");
  WriteFile(src + "/notes.txt", "notes");
  std::string paths[] = {src + "/letter", src + "/notes.txt"};
  // Byte counts of the two files above: "Trip\nLook" is 4 + 1 + 4 = 9, "notes" is 5. They have to
  // follow any change of those texts.
  int32_t sizes[] = {9, 5};
  QVERIFY(PackFiles(dir + "/data", 2, paths, sizes, nullptr, nullptr, nullptr) > 0);
  // Two files are packed but only one is listed as an attachment, since the first is the letter
  // itself.
  job.attachments->names[0] = "notes.txt";
  job.attachments->sizes[0] = 5;
  job.attachments->count = 1;
  QCOMPARE(WriteJobInfo(&job, dir + "/info"), 0);
  WriteLetter(std::string("Trip"), std::string("Look"), dir + "/letter");
}

// Runs act on the next dialog that becomes the active modal widget, then closes it.
void WhenDialog(std::function<void(QDialog*)> act) {
  auto* poll = new QTimer(qApp);
  poll->setInterval(20);
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    // Null both when no modal widget is up and when it is not a QDialog; either way the next tick,
    // 20 ms later, tries again.
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    // Stopped before act runs, so that an event loop inside act cannot start it a second time.
    // deleteLater is used because the timer is still emitting its signal.
    poll->stop();
    poll->deleteLater();
    act(dialog);
    // Ends the modal loop, so the code that opened the dialog continues.
    dialog->reject();
  });
  poll->start();
}

}  // namespace

// Each slot sets up its own mail store, shows the windows, waits until they are exposed and only
// then walks them, since hidden controls are skipped.
class AccessibilityTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QAccessible::setActive(true); }

  void mainWindowWithMessagesAndTransfers() {
    MailStoreEnv env({"ann@example.net"});
    // Both the received message and the incoming transfer are on disk before the main frame is
    // constructed.
    Received(env.root() + "/ann@example.net/Inbox/901");
    testing_support::TestJob incoming;
    incoming.email = "ann@example.net";
    incoming.folder = "Incoming";
    incoming.name = "902";
    incoming.sender = "bob@example.org";
    incoming.receivers = {"ann@example.net"};
    incoming.fileSize = 4096;
    testing_support::MakeTestJob(env.root(), incoming);
    CMainFrame frame;
    frame.resize(1000, 700);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QVERIFY(frame.NavView()->SelectId(101));  // ann's InBox, its message shown below
    CheckNamed(&frame, "main window, InBox");
    // Unread state beside the name: the message row and the folder.
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(frame.TopView());
    QVERIFY(list && list->tableInterface());
    QAccessibleInterface* cell = list->tableInterface()->cellAt(0, 1);
    QVERIFY(cell);
    QCOMPARE(cell->text(QAccessible::Name), QStringLiteral("bob@example.org"));
    QCOMPARE(cell->text(QAccessible::Description), QStringLiteral("unread"));
    QAbstractItemModel* tree = frame.NavView()->model();
    // The second child of the first top-level item is ann's account; the folder checked next is
    // that account's first child.
    const QModelIndex ann = tree->index(1, 0, tree->index(0, 0));
    QCOMPARE(tree->index(0, 0, ann).data(Qt::AccessibleDescriptionRole).toString(), QStringLiteral("1 unread"));
    QVERIFY(frame.NavView()->SelectId(103));  // Receiving: a transfer row with its sender
    CheckNamed(&frame, "main window, Receiving");
    // The About box.
    bool walked = false;
    // Armed before the action is triggered, since trigger() returns only after the box has closed.
    WhenDialog([&](QDialog* about) {
      CheckNamed(about, "About");
      walked = true;
    });
    frame.Action(ID_APP_ABOUT)->trigger();
    // Without this check the test would pass even if no modal dialog had ever appeared.
    QVERIFY(walked);
  }

  void messageWindows() {
    MailStoreEnv env({"ann@example.net"});
    WriteFile(env.Path("notes.txt"), "notes");
    // Opened with a file attached, so that the window is walked with an attachment in it.
    CDetails* compose = OpenNewMessageWindow(nullptr, {Q(env.Path("notes.txt"))});
    QVERIFY(QTest::qWaitForWindowExposed(compose));
    CheckNamed(compose, "New Message");
    // The answer is queued before close(), so that a question raised while closing does not wait
    // for a user.
    env.Answer({KT_IDNO});
    compose->close();
    Received(env.root() + "/ann@example.net/Inbox/903");
    CDetails view(CDetails::Use::OwnWindow);
    view.Load("ann@example.net", "Inbox", "903");
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    CheckNamed(&view, "received message");
  }

  void dialogs() {
    MailStoreEnv env({"ann@example.net"});
    AccountListPtr accounts = LoadAccounts(env.root().c_str(), kAccountFileName);
    // The dialogs have no parent, so this vector owns them. It is declared after accounts, whose
    // raw pointer two of them receive, and is therefore destroyed first.
    std::vector<std::unique_ptr<QWidget>> windows;
    windows.emplace_back(std::make_unique<CAccountsDlg>(nullptr));
    windows.emplace_back(std::make_unique<CFolderMapping>(nullptr, kMapIncoming));
    windows.emplace_back(std::make_unique<CFolderMapping>(nullptr, kMapOutgoing));
    FolderMapList maps;
    windows.emplace_back(std::make_unique<MapItemDlg>(nullptr, &maps, kMapIncoming));
    windows.emplace_back(std::make_unique<MapItemDlg>(nullptr, &maps, kMapOutgoing));
    windows.emplace_back(std::make_unique<ListContact>(nullptr));
    windows.emplace_back(std::make_unique<CChangePasswdDlg>(accounts.get(), nullptr));
    windows.emplace_back(std::make_unique<CRegistrationDlg>(accounts.get(), nullptr));
    windows.emplace_back(std::make_unique<ProxyInfo>(nullptr));
    windows.emplace_back(std::make_unique<CProgressDialog>(nullptr));
    // show() rather than exec() keeps the loop running, and hiding each dialog leaves one on
    // screen at a time. Both variants of a mapping dialog report under the same class name.
    for (auto& w : windows) {
      w->show();
      QVERIFY(QTest::qWaitForWindowExposed(w.get()));
      CheckNamed(w.get(), w->metaObject()->className());
      w->hide();
    }
  }
};

QTEST_MAIN(AccessibilityTest)

#include "accessibility_test.moc"
