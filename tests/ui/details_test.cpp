// The message sheet on the offscreen platform: compose and send, save and the close question, a
// large pack that keeps the windows answering and stops on Cancel, the read timer, and the display
// page of a received message.
#include "ui/details.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QListWidget>
#include <QTreeWidget>
#include <unistd.h>

#include "codec/checksum.h"
#include "mail_store_env.h"
#include "widget_steps.h"
#include "store/job_info.h"
#include "store/letter.h"
#include "package/package_writer.h"
#include "support/sandbox.h"
#include "store/contacts.h"
#include "ui/desktop_shell.h"
#include "ui/list_contact.h"
#include "ui/msg_page.h"
#include "ui/ui_events.h"

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

// Types the compose fields of a sheet.
void Compose(CDetails* sheet, const QString& to, const QString& subject, const QString& body) {
  // Receivers and subject go in as key events, so the sheet sees the edits a person would cause;
  // the body is set in one step, line breaks included.
  QTest::keyClicks(Child<QLineEdit>(sheet, "toEdit"), to);
  QTest::keyClicks(Child<QLineEdit>(sheet, "subjectEdit"), subject);
  Child<QPlainTextEdit>(sheet, "bodyEdit")->setPlainText(body);
}

// Carries out the pending deleteLater() calls of all objects at once. A closed sheet is still
// alive until then, so a QPointer to it turns null, or is shown to stay set, only after this call.
void DeleteLaterNow() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

}  // namespace

// Qt Test runs the private slots as separate tests, and each builds a MailStoreEnv of its own, so
// no drafts, queued jobs or boxes carry over. QCOMPARE and QVERIFY return from the function they
// stand in: inside a lambda or StoreReceived a failure is recorded, but the calling test goes on.
class DetailsTest : public QObject {
  Q_OBJECT

 private slots:
  // Saves first and sends the same sheet afterwards, so that the send has a draft to remove. The
  // queued job is then checked piece by piece: letter, info, and the package the info describes.
  void sendLeavesOneCompleteJobAndRemovesTheDraft() {
    MailStoreEnv env;
    KTMkDir(env.Path("trip"), 0755);
    WriteFile(env.Path("trip/a.txt"), "first file");
    WriteFile(env.Path("trip/b.bin"), std::string(70000, '\x07'));
    // A QPointer, because the sheet deletes itself after a send; a plain pointer would dangle at
    // the isNull() check.
    QPointer<CDetails> sheet = OpenNewMessageWindow(nullptr, {Q(env.Path("trip"))});
    QCOMPARE(sheet->windowTitle(), QStringLiteral("New Message"));
    // The folder is one row of the list, not one row for each of the two files in it.
    QCOMPARE(Child<QTreeWidget>(sheet, "attachList")->topLevelItemCount(), 1);
    Compose(sheet, "Bob <bob@example.org>", "Trip", "See the folder.\n");
    QTest::mouseClick(Child<QPushButton>(sheet, "saveButton"), Qt::LeftButton);
    // Drafts lie directly below the mail root, while Outgoing belongs to an account. The doubled
    // slash names the same directory as a single one.
    QCOMPARE(MailStoreEnv::Entries(env.root() + "//Drafts").size(), size_t(1));

    QTest::mouseClick(Child<QPushButton>(sheet, "sendButton"), Qt::LeftButton);
    DeleteLaterNow();
    QVERIFY(sheet.isNull());  // the window closes after a send

    const std::string outgoing = env.root() + "/ann@example.net/Outgoing";
    const std::vector<std::string> jobs = MailStoreEnv::Entries(outgoing);
    QCOMPARE(jobs.size(), size_t(1));
    QCOMPARE(jobs[0][0], 'Q');
    const std::string dir = outgoing + "/" + jobs[0];
    QVERIFY(Exists(dir + "/letter"));
    Job job;
    InitJob(&job);
    QCOMPARE(getJobFromFile(dir + "/info", &job), 0);
    // The checksum is computed anew from the data file and the size read from disk, so an info
    // written before the package was complete, or for another one, fails here.
    std::string checksum;
    QCOMPARE(GetFileChecksum(dir + "/data", checksum), 0);
    QCOMPARE(Q(job.checksum), Q(checksum));
    QCOMPARE(int64_t(job.fileSize), KTFileSize(dir + "/data"));
    QCOMPARE(job.nReceivers, 1);
    QCOMPARE(Q(job.receiverAcct[0]), QStringLiteral("bob@example.org/PC"));
    QCOMPARE(Q(job.senderEmail), QStringLiteral("ann@example.net"));
    // The letter is the subject, a line break, then the body as typed, with its own final line
    // break kept.
    QCOMPARE(ReadFile(dir + "/letter"), std::string("Trip\nSee the folder.\n"));
    QVERIFY(MailStoreEnv::Entries(env.root() + "//Drafts").empty());
    // A queued message asks for a sync; the cancelled pack further down must leave this at 0.
    QCOMPARE(GetNeedSync(), 1);
    const std::vector<std::string> boxes = env.Boxes();
    // One box for the whole test: Save was silent, and Send told of the delivery once.
    QCOMPARE(boxes.size(), size_t(1));
    QCOMPARE(Q(boxes[0]), QStringLiteral("Cargolane: The mail will be delivered to account: \nbob@example.org\n"));
  }

  void refusedSendKeepsTheWindowOpen() {
    MailStoreEnv env;
    QPointer<CDetails> sheet = OpenNewMessageWindow(nullptr);
    Compose(sheet, "ANN@example.net", "Me", "");
    QTest::mouseClick(Child<QPushButton>(sheet, "sendButton"), Qt::LeftButton);
    DeleteLaterNow();
    QVERIFY(!sheet.isNull());
    QCOMPARE(Q(env.Boxes().back()),
             QStringLiteral("Cargolane: Sorry, you can't send a Cargolane to yourself. Please enter another recipient"));
    QVERIFY(MailStoreEnv::Entries(env.root() + "/ann@example.net/Outgoing").empty());
    // The answer is queued before close(), which asks its question before it returns. No discards
    // the text and lets the window go.
    env.Answer({KT_IDNO});
    sheet->close();
  }

  // Eleven receivers at Send: refused, naming the limit of 10; the window stays and nothing is
  // queued.
  void eleventhReceiverIsRefusedAtSend() {
    MailStoreEnv env;
    QPointer<CDetails> sheet = OpenNewMessageWindow(nullptr);
    QStringList to;
    for (int i = 1; i <= 11; ++i) to << QStringLiteral("r%1@example.org").arg(i);
    Compose(sheet, to.join(", "), "Many", "");
    QTest::mouseClick(Child<QPushButton>(sheet, "sendButton"), Qt::LeftButton);
    DeleteLaterNow();
    QVERIFY(!sheet.isNull());
    QVERIFY(sheet->isVisible());
    QCOMPARE(Q(env.Boxes().back()), QStringLiteral("Cargolane: Sorry, a message goes to at most 10 receivers and this one "
                                                   "has 11. Please remove 1 receiver (or send it twice)."));
    QVERIFY(MailStoreEnv::Entries(env.root() + "/ann@example.net/Outgoing").empty());
    env.Answer({KT_IDNO});
    sheet->close();
  }

  // The close question comes whether or not there is something to save; the answer alone decides
  // if a draft is written. The drafts are counted after both answers: 1 after No, 2 after Yes.
  void closeQuestion() {
    MailStoreEnv env;
    // Edited, saved, then closed with No: the saved draft stays, nothing more is written.
    QPointer<CDetails> sheet = OpenNewMessageWindow(nullptr);
    Compose(sheet, "bob@example.org", "Draft one", "text");
    QTest::mouseClick(Child<QPushButton>(sheet, "saveButton"), Qt::LeftButton);
    QVERIFY(env.Boxes().empty());
    const std::vector<std::string> drafts = MailStoreEnv::Entries(env.root() + "//Drafts");
    QCOMPARE(drafts.size(), size_t(1));
    // No line break at the end, since the body had none: the letter adds just the one after the
    // subject.
    QCOMPARE(Q(ReadFile(env.root() + "//Drafts/" + drafts[0] + "/letter")), QStringLiteral("Draft one\ntext"));
    env.Answer({KT_IDNO});
    QVERIFY(sheet->close());
    QCOMPARE(Q(env.Boxes().back()), QStringLiteral("Save Changes: Do you want to save the changes to your Cargolane?"));
    QCOMPARE(MailStoreEnv::Entries(env.root() + "//Drafts").size(), size_t(1));

    // Closed without changes, Yes: still asked, and a second draft is left.
    env.ClearBoxes();
    sheet = OpenNewMessageWindow(nullptr);
    env.Answer({KT_IDYES});
    QVERIFY(sheet->close());
    // ClearBoxes() emptied the record, so this counts the second sheet's question alone.
    QCOMPARE(env.Boxes().size(), size_t(1));
    QCOMPARE(MailStoreEnv::Entries(env.root() + "//Drafts").size(), size_t(2));
  }

  // The click on Send does not return until the pack has ended, so the cancel has to come from a
  // timer that fires in the event loop turning meanwhile. The test thereby also proves that the
  // loop turns.
  void largePackKeepsWindowsAnsweringAndCancelLeavesNothing() {
    MailStoreEnv env;
    const std::string big = env.Path("big.bin");
    WriteFile(big, "");
    // The file has to be large enough for the pack to outlast the 20 ticks before the cancel;
    // extending it with truncate gives the length without writing the bytes.
    QCOMPARE(truncate(big.c_str(), 1LL << 30), 0);  // 1 GiB, sparse
    QPointer<CDetails> sheet = OpenNewMessageWindow(nullptr, {Q(big)});
    Compose(sheet, "bob@example.org", "Big", "");
    // Set up before the click, because the signal comes while the click is still being handled.
    QSignalSpy finished(sheet.data(), &CDetails::sendFinished);

    // The user-interface thread's timers keep running while the package is packed; after some of
    // their ticks, with the progress window up and moving, the user presses Cancel.
    int ticks = 0;
    int ticksWhenCancelled = -1;
    int progressSeen = -1;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      ++ticks;
      // After the cancel the ticks are still counted, but Cancel is not pressed again.
      if (ticksWhenCancelled >= 0) return;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* progress = qobject_cast<QProgressDialog*>(w);
        // At 10 ms a tick, 20 ticks are at least about 200 ms of packing with the event loop alive
        // before Cancel is pressed.
        if (!progress || !progress->isVisible() || ticks < 20) continue;
        progressSeen = progress->value();
        QPushButton* cancel = progress->findChild<QPushButton*>();
        if (!cancel) continue;
        // Noted before the click, so that a tick arriving while the click is handled returns early
        // instead of clicking a second time.
        ticksWhenCancelled = ticks;
        QTest::mouseClick(cancel, Qt::LeftButton);
      }
    });
    tick.start();
    QTest::mouseClick(Child<QPushButton>(sheet, "sendButton"), Qt::LeftButton);
    tick.stop();

    // Still -1 if no progress window was found to cancel, which fails here too.
    QVERIFY2(ticksWhenCancelled >= 20, "the event loop did not turn during the pack");
    // A progress bar starting at 0 reports -1 until it is given a value, so 0 or more shows that
    // the pack had reported progress.
    QVERIFY(progressSeen >= 0);
    QCOMPARE(finished.count(), 1);
    // The signal's first argument is the result of the send; -2 stands for a cancel.
    QCOMPARE(finished.at(0).at(0).toInt(), -2);
    QVERIFY(!sheet.isNull());
    QVERIFY(MailStoreEnv::Entries(env.root() + "/ann@example.net/Outgoing").empty());
    QVERIFY(env.Boxes().empty());  // a cancel tells nothing
    QCOMPARE(GetNeedSync(), 0);
    env.Answer({KT_IDNO});
    sheet->close();
  }

  void closingWhilePackingCancels() {
    MailStoreEnv env;
    const std::string big = env.Path("big.bin");
    WriteFile(big, "");
    QCOMPARE(truncate(big.c_str(), 1LL << 30), 0);
    QPointer<CDetails> sheet = OpenNewMessageWindow(nullptr, {Q(big)});
    Compose(sheet, "bob@example.org", "Big", "");
    // Fires inside the click on Send below, while the package is being written. With the sheet as
    // context the call is dropped if the sheet is already gone.
    QTimer::singleShot(300, sheet.data(), [&] { sheet->close(); });
    QTest::mouseClick(Child<QPushButton>(sheet, "sendButton"), Qt::LeftButton);
    DeleteLaterNow();
    QVERIFY(sheet.isNull());  // the window went once the packing stopped
    QVERIFY(MailStoreEnv::Entries(env.root() + "/ann@example.net/Outgoing").empty());
    // Unlike the other closes, this one gets no queued answer: a close during the pack means
    // cancel and skips the save question.
    QVERIFY(env.Boxes().empty());  // nothing asked
  }

  // The dialogs are modal, so the click on the To button returns only after the dialog has closed.
  // The steps inside it are therefore handed to WhenModal before the click.
  void toButtonPicksAndDeletesContacts() {
    MailStoreEnv env;
    {
      // Written to the file and released before the sheet opens; the dialog has to find the
      // contacts in the store.
      ContactListPtr contacts = LoadContacts(env.root().c_str(), kContactFileName);
      QCOMPARE(AddContact(contacts.get(), "bob@example.org/PC", "bob@example.org"), 0);
      QCOMPARE(AddContact(contacts.get(), "dan@example.com/MAC", "dan@example.com"), 0);
      QCOMPARE(AddContact(contacts.get(), "eve@example.com/PC", "eve@example.com"), 0);
      QCOMPARE(SaveContacts(contacts.get()), 0);
    }
    QPointer<CDetails> sheet = OpenNewMessageWindow(nullptr);
    QTest::keyClicks(Child<QLineEdit>(sheet, "toEdit"), "carol@example.com");
    QStringList rows;
    WhenModal<ListContact>([&](ListContact* dialog) {
      auto* list = Child<QListWidget>(dialog, "contactList");
      for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
      list->item(0)->setSelected(true);
      ClickOk(dialog);
    });
    QTest::mouseClick(Child<QPushButton>(sheet, "toButton"), Qt::LeftButton);
    // The suffix /PC is left out of the rows, while another one such as /MAC is shown.
    QCOMPARE(rows, (QStringList{"bob@example.org", "dan@example.com/MAC", "eve@example.com"}));
    // The picked contact is put in front of what was typed, separated by a comma and a space.
    QCOMPARE(Child<QLineEdit>(sheet, "toEdit")->text(), QStringLiteral("bob@example.org, carol@example.com"));

    // Delete Address takes a contact out of the file.
    WhenModal<ListContact>([&](ListContact* dialog) {
      auto* list = Child<QListWidget>(dialog, "contactList");
      list->item(2)->setSelected(true);
      QTest::mouseClick(Child<QPushButton>(dialog, "deleteAddressButton"), Qt::LeftButton);
      QCOMPARE(list->count(), 2);
      // The dialog is left by reject, and the deletion must hold all the same.
      dialog->reject();
    });
    QTest::mouseClick(Child<QPushButton>(sheet, "toButton"), Qt::LeftButton);
    // Loaded afresh from the file, so this checks what was stored and not what the dialog shows.
    ContactListPtr after = LoadContacts(env.root().c_str(), kContactFileName);
    QCOMPARE(after->count, 2);
    QCOMPARE(HasContact(after.get(), "eve@example.com/PC"), 0);
    env.Answer({KT_IDNO});
    sheet->close();
  }

  void replyFromAWindowOfItsOwnClosesIt() {
    MailStoreEnv env({"bob@example.org"});
    StoreReceived(env.root() + "/bob@example.org/Inbox/902", false);
    QPointer<CDetails> own = OpenMessageWindow(nullptr, QStringLiteral("Trip"), "bob@example.org", "Inbox", "902");
    QTest::mouseClick(Child<QPushButton>(own, "replyButton"), Qt::LeftButton);
    DeleteLaterNow();
    QVERIFY(own.isNull());
    // The click does not hand back the window it opens, so the reply is looked up among the
    // visible top-level sheets; the original is already deleted and cannot be mistaken for it.
    CDetails* reply = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<CDetails*>(w); d && d->isVisible()) reply = d;
    QVERIFY(reply);
    // The title is the bare prefix; the subject stands in its field.
    QCOMPARE(reply->windowTitle(), QStringLiteral("RE: "));
    QCOMPARE(Child<QLineEdit>(reply, "subjectEdit")->text(), QStringLiteral("RE: Trip"));
    env.Answer({KT_IDNO});
    reply->close();
    DeleteLaterNow();
  }

  // Brackets the delay: still unread 4 s after Load, read at most 2.5 s later, so the mark has to
  // fall between about 4 and 6.5 s. The spy is set before Load to catch a tree change that comes
  // too early.
  void readTimerMarksTheShownMessageRead() {
    MailStoreEnv env({"bob@example.org"});
    const std::string dir = env.root() + "/bob@example.org/Inbox/900";
    StoreReceived(dir, false);
    CDetails view(CDetails::Use::View);
    QSignalSpy tree(UiEvents(), &CUiEvents::folderTreeChanged);
    view.Load("bob@example.org", "Inbox", "900");
    // qWait keeps the event loop turning, without which the timer could not fire.
    QTest::qWait(4000);
    QCOMPARE(ReadFile(dir + "/info.state"), std::string("0"));
    QCOMPARE(tree.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(ReadFile(dir + "/info.state"), std::string("1"), 2500);
    QCOMPARE(tree.count(), 1);
  }

  void displayPageOpensAndForwardsAttachments() {
    MailStoreEnv env({"bob@example.org"});
    const std::string dir = env.root() + "/bob@example.org/Inbox/901";
    StoreReceived(dir, true);
    QStringList opened;
    // Opening a file is caught by this hook, so no desktop program starts. It holds a reference to
    // the local list and is therefore taken out again at the end of the test.
    SetShellHooksForTest({{}, {}, [&](const QString& path) {
                            opened << path;
                            return true;
                          }});
    CDetails view(CDetails::Use::View);
    view.resize(700, 500);
    // Needed for the isVisible() checks below: a child of a hidden window counts as hidden.
    view.show();
    view.Load("bob@example.org", "Inbox", "901");
    auto* files = Child<QTreeWidget>(&view, "filesList");
    QCOMPARE(files->topLevelItemCount(), 2);
    QCOMPARE(files->topLevelItem(0)->text(0), QStringLiteral("notes.txt"));
    // Stored as "\photos" in the job; the leading backslash that marks the folder is not shown.
    // The letter is in the package too, but has no row.
    QCOMPARE(files->topLevelItem(1)->text(0), QStringLiteral("photos"));
    QVERIFY(Child<QPushButton>(&view, "saveAttachmentsButton")->isVisible());
    QVERIFY(Child<QPushButton>(&view, "replyButton")->isVisible());
    QVERIFY(!Child<QPushButton>(&view, "sendButton")->isVisible());
    QVERIFY(Child<QLineEdit>(&view, "subjectEdit")->isReadOnly());

    // A Forward before the package was unpacked is refused.
    QTest::mouseClick(Child<QPushButton>(&view, "forwardButton"), Qt::LeftButton);
    QCOMPARE(Q(env.Boxes().back()).left(35), QStringLiteral("Cargolane: Prior to forwarding you "));

    // The first double click unpacks the package once, then opens the file, once.
    env.ClearBoxes();
    // The rows need their final places before their rectangles are used as click targets.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto doubleClick = [files](int row) {
      // The rectangle is in viewport coordinates, so the clicks go to the viewport and not to the
      // list itself.
      const QRect at = files->visualItemRect(files->topLevelItem(row));
      QSignalSpy dbl(files, &QTreeWidget::itemDoubleClicked);
      // A person's double click: a click, then the second press as a double click.
      QTest::mouseClick(files->viewport(), Qt::LeftButton, {}, at.center());
      QTest::mouseDClick(files->viewport(), Qt::LeftButton, {}, at.center());
      QCOMPARE(dbl.count(), 1);  // the view saw a double click (and activated the row with it)
    };
    doubleClick(0);
    // Exactly one entry, though a double click also brings a single click and an activation: the
    // file must not open twice.
    QCOMPARE(opened, QStringList{Q(dir + "/files/notes.txt")});
    QCOMPARE(Q(env.Boxes().at(0)).left(44), QStringLiteral("Cargolane: Looks like we need to unpack the "));
    // The package is removed once unpacked, so the second double click finds the files in place
    // and shows no box.
    QVERIFY(!Exists(dir + "/data"));
    env.ClearBoxes();
    doubleClick(1);
    QCOMPARE(opened.size(), 2);
    QCOMPARE(opened.last(), Q(dir + "/files/photos"));
    QVERIFY(env.Boxes().empty());

    // Forward now attaches the unpacked folder; Reply goes back to the sender.
    QTest::mouseClick(Child<QPushButton>(&view, "forwardButton"), Qt::LeftButton);
    QTest::mouseClick(Child<QPushButton>(&view, "replyButton"), Qt::LeftButton);
    QList<CDetails*> windows;
    // Hidden sheets are counted as well, so one left over from an earlier step would break the
    // count of 2. The view itself stays open after Reply, unlike a message window of its own.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<CDetails*>(w); d && d != &view) windows << d;
    QCOMPARE(windows.size(), 2);
    for (CDetails* w : windows) {
      if (w->windowTitle() == QStringLiteral("FWD: ")) {
        // The unpacked directory is attached as a whole, in one row, instead of its entries
        // singly.
        QCOMPARE(Child<QTreeWidget>(w, "attachList")->topLevelItem(0)->text(0), Q(dir + "/files"));
        QCOMPARE(Child<QLineEdit>(w, "subjectEdit")->text(), QStringLiteral("FWD: Trip"));
      } else {
        QCOMPARE(w->windowTitle(), QStringLiteral("RE: "));
        QCOMPARE(Child<QLineEdit>(w, "toEdit")->text(), QStringLiteral("ann@example.net"));
        // Each line of the letter's body is quoted with its own ">"; the subject line is not part
        // of it.
        QCOMPARE(Child<QPlainTextEdit>(w, "bodyEdit")->toPlainText(), QStringLiteral(">Look\n>here"));
      }
      // One answer for each window, as each asks its own close question.
      env.Answer({KT_IDNO});
      w->close();
    }
    SetShellHooksForTest({});
  }

 private:
  // A message from ann to bob in dir, with a package of notes.txt and the folder photos when
  // withPackage.
  static void StoreReceived(const std::string& dir, bool withPackage) {
    // The parent Inbox must exist already, which the tests get by naming bob's account to
    // MailStoreEnv.
    KTMkDir(dir, 0755);
    Job job;
    InitJob(&job);
    // Comes before the names and sizes are filled in below, which write through job.attachments.
    NewAttachmentList(&job);
    // The job id is the last part of the path: ".../Inbox/901" gives "901", the id the tests pass
    // to Load.
    job.jobId = dir.substr(dir.rfind('/') + 1);
    job.senderEmail = "ann@example.net";
    job.senderAcct = "ann@example.net/PC";
    job.nReceivers = 1;
    job.receiverEmail[0] = "bob@example.org";
    job.receiverAcct[0] = "bob@example.org/PC";
    job.uIndex = 1;
    if (withPackage) {
      // The sources stand beside the job directory, as in "901.src", so that the job itself holds
      // no unpacked files.
      const std::string src = dir + ".src";
      KTMkDir(src, 0755);
      WriteFile(src + "/letter", "Trip\nLook\nhere");
      WriteFile(src + "/notes.txt", "notes");
      KTMkDir(src + "/photos", 0755);
      WriteFile(src + "/photos/a.jpg", "jpeg");
      std::string paths[] = {src + "/letter", src + "/notes.txt", src + "/photos"};
      // Byte counts in the order of paths: "Trip\nLook\nhere" is 4+1+4+1+4 = 14, "notes" is 5, and
      // the folder counts the 4 bytes of its one file. They have to follow any change to the texts
      // above.
      int32_t sizes[] = {14, 5, 4};
      QVERIFY(PackFiles(dir + "/data", 3, paths, sizes, nullptr, nullptr, nullptr) > 0);
      // The list names what the reader sees: two entries for three packed paths, as the letter is
      // left out.
      job.attachments->names[0] = "notes.txt";
      job.attachments->sizes[0] = 5;
      job.attachments->names[1] = "\\photos";
      job.attachments->sizes[1] = 4;
      job.attachments->count = 2;
    }
    QCOMPARE(WriteJobInfo(&job, dir + "/info"), 0);
    // The letter is also written beside the info, so subject and body can be shown before the
    // package is unpacked.
    WriteLetter(std::string("Trip"), std::string("Look\nhere"), dir + "/letter");
  }
};

// Supplies main() with a QApplication, which the widgets need, and runs the slots in the order of
// their declaration.
QTEST_MAIN(DetailsTest)

#include "details_test.moc"
