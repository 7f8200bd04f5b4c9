// Files and folders dropped on the desktop client (offscreen, QMimeData drops delivered to the
// widget under the pointer as the window system would): on the compose page they are attached,
// whichever field they land on; on the main window they open a new message holding them. Also
// where the file choosers open, and the message text's length limit.
#include <QApplication>
#include <QDir>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <functional>

#include "frontend/desktop_rules.h"
#include "mail_store_env.h"
#include "widget_steps.h"
#include "support/mail_store_builder.h"
#include "ui/desktop_shell.h"
#include "ui/detail_view.h"
#include "ui/details.h"
#include "ui/main_frame.h"
#include "ui/nav_view.h"

using testing_support::WriteFile;

namespace {

// A drag over target and the drop, as a file manager sends them (the paths as URLs and as text).
// Whether the drop was taken.
bool Drop(QWidget* target, const QStringList& paths) {
  QMimeData data;
  QList<QUrl> urls;
  for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
  data.setUrls(urls);
  data.setText(paths.join('\n'));
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

QStringList Rows(QTreeWidget* list) {
  QStringList out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(0);
  return out;
}

QList<CDetails*> NewMessages() {
  QList<CDetails*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<CDetails*>(w); d && d->isVisible() && d->windowTitle() == "New Message") out << d;
  return out;
}

}  // namespace

class DropAndChooseTest : public QObject {
  Q_OBJECT

 private slots:
  void dropsOnTheComposePageAttachFilesAndFolders() {
    MailStoreEnv env;
    WriteFile(env.Path("notes.txt"), "notes");
    KTMkDir(env.Path("photos"), 0755);
    WriteFile(env.Path("photos/a.jpg"), "jpeg");
    CDetails* sheet = OpenNewMessageWindow(nullptr, {});
    QVERIFY(QTest::qWaitForWindowExposed(sheet));
    auto* body = Child<QPlainTextEdit>(sheet, "bodyEdit");
    // On the message text: attached, and the text does not get the names.
    QVERIFY(Drop(body->viewport(), {Q(env.Path("notes.txt"))}));
    QCOMPARE(Rows(Child<QTreeWidget>(sheet, "attachList")), QStringList{Q(env.Path("notes.txt"))});
    QCOMPARE(body->toPlainText(), QString());
    // A folder on the subject field, with a name that does not exist (left out).
    QVERIFY(Drop(Child<QLineEdit>(sheet, "subjectEdit"), {Q(env.Path("photos")), Q(env.Path("missing.bin"))}));
    QCOMPARE(Rows(Child<QTreeWidget>(sheet, "attachList")),
             (QStringList{Q(env.Path("notes.txt")), Q(env.Path("photos"))}));
    QCOMPARE(Child<QLineEdit>(sheet, "subjectEdit")->text(), QString());
    // Nothing that exists: nothing is attached.
    Drop(Child<QTreeWidget>(sheet, "attachList")->viewport(), {Q(env.Path("missing.bin"))});
    QCOMPARE(Child<QTreeWidget>(sheet, "attachList")->topLevelItemCount(), 2);
    env.Answer({KT_IDNO});
    sheet->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void dropsOnTheMainWindowOpenANewMessage() {
    MailStoreEnv env;
    testing_support::TestJob j;
    j.email = "ann@example.net";
    j.folder = "Inbox";
    j.name = "900";
    j.sender = "bob@example.org";
    j.receivers = {"ann@example.net"};
    j.subject = "Hi";
    testing_support::MakeTestJob(env.root(), j);
    WriteFile(env.Path("notes.txt"), "notes");
    KTMkDir(env.Path("photos"), 0755);
    CMainFrame frame;
    frame.resize(900, 600);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QVERIFY(frame.NavView()->SelectId(101));
    // On the message shown below the list (a page that does not compose): a new message.
    auto* shown = Child<QPlainTextEdit>(frame.DetailView(), "bodyEdit");
    QVERIFY(Drop(shown->viewport(), {Q(env.Path("notes.txt")), Q(env.Path("photos"))}));
    QList<CDetails*> opened = NewMessages();
    QCOMPARE(opened.size(), 1);
    QCOMPARE(Rows(Child<QTreeWidget>(opened[0], "attachList")),
             (QStringList{Q(env.Path("notes.txt")), Q(env.Path("photos"))}));
    env.Answer({KT_IDNO});
    opened[0]->close();
    // On the folder tree: another one.
    QVERIFY(Drop(frame.NavView()->viewport(), {Q(env.Path("notes.txt"))}));
    opened = NewMessages();
    QCOMPARE(opened.size(), 1);
    QCOMPARE(Rows(Child<QTreeWidget>(opened[0], "attachList")), QStringList{Q(env.Path("notes.txt"))});
    env.Answer({KT_IDNO});
    opened[0]->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void choosersOpenInTheHomeFolderThenTheLastOneUsed() {
    MailStoreEnv env;
    const QByteArray oldHome = qgetenv("HOME");
    KTMkDir(env.Path("home"), 0755);
    KTMkDir(env.Path("home/Pictures"), 0755);
    qputenv("HOME", QByteArray::fromStdString(env.Path("home")));
    QCOMPARE(ChooserFolder(), Q(env.Path("home")));  // not the mail root, the current folder
    NoteChoice(Q(env.Path("home/Pictures/beach.jpg")));  // a file chosen in Pictures
    QCOMPARE(ChooserFolder(), Q(env.Path("home/Pictures")));
    NoteChoice(Q(env.Path("home/Pictures")));  // a folder chosen: the one holding it
    QCOMPARE(ChooserFolder(), Q(env.Path("home")));
    NoteChoice(Q(env.Path("gone/x.txt")));  // a folder that is not there: home again
    QCOMPARE(ChooserFolder(), Q(env.Path("home")));
    qputenv("HOME", oldHome);
  }

  void messageTextStopsAtItsLimit() {
    MailStoreEnv env;
    CDetails* sheet = OpenNewMessageWindow(nullptr, {});
    auto* body = Child<QPlainTextEdit>(sheet, "bodyEdit");
    const int limit = static_cast<int>(kMaxMessageTextChars);
    // Lines of 64 characters (a single line that long takes seconds to lay out).
    QString text;
    const QString line = QString(63, 'a') + '\n';
    while (text.size() + line.size() <= limit - 3) text += line;
    text += QString(limit - 3 - text.size(), 'a');
    body->setPlainText(text + "zz");
    QCOMPARE(body->toPlainText().size(), limit - 1);
    // Typing and pasting beyond the limit: what goes beyond is left out where it went in.
    QTextCursor at(body->document());
    at.setPosition(2);
    body->setTextCursor(at);
    body->insertPlainText(QStringLiteral("XYZ"));
    QCOMPARE(body->toPlainText().size(), limit);
    QCOMPARE(body->toPlainText().left(4), QStringLiteral("aaXa"));
    QVERIFY(body->toPlainText().endsWith("zz"));  // the text already there stays
    QTest::keyClicks(body, "more");
    QCOMPARE(body->toPlainText().size(), limit);
    env.Answer({KT_IDNO});
    sheet->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

QTEST_MAIN(DropAndChooseTest)

#include "drop_and_choose_test.moc"
