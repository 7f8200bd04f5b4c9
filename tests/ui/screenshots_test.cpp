// Screenshots of the message editor and the dialogs, drawn by a real X server (Xvfb): the compose
// page, the display page of a received message with attachments, the Registration dialog and the
// folder map editor. Each picture is taken from the X server and must show a drawn window (not a
// blank one). With CARGOLANE_SCREENSHOT_DIR set, the pictures are written there as PNG files
// (docs/screenshots holds the ones the README shows).
//
// The program draws on its own Xvfb: a static starter runs it and chooses the xcb platform before
// QTEST_MAIN makes the application.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>
#include <map>

#include "mail_store_env.h"
#include "store/job_info.h"
#include "store/letter.h"
#include "package/package_writer.h"
#include "ui/details.h"
#include "ui/map_item_dlg.h"
#include "ui/registration_dlg.h"
#include "xvfb_display.h"

using testing_support::WriteFile;

// The xcb platform opens the desktop's message bus through libdbus, which keeps a buffer for the
// life of the process; the leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

XvfbDisplay& OwnDisplay() {
  static XvfbDisplay display;
  return display;
}

struct OnRealDisplay {
  OnRealDisplay() {
    if (!OwnDisplay().Start()) return;
    setenv("DISPLAY", OwnDisplay().name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
} gOnRealDisplay;

template <class T>
T* Child(QWidget* parent, const char* name) {
  T* child = parent->findChild<T*>(QString::fromUtf8(name));
  if (!child) qFatal("no child %s", name);
  return child;
}

// Takes the window's picture from the X server, checks that it was drawn, and keeps it.
void Shoot(QWidget* window, const char* name) {
  QVERIFY(QTest::qWaitForWindowExposed(window));
  QTest::qWait(400);
  QPixmap picture = window->screen()->grabWindow(window->winId());
  QImage image = picture.toImage().convertToFormat(QImage::Format_RGB32);
  QVERIFY(image.width() >= 300 && image.height() >= 80);
  // Drawn: besides the background there are text, frames and fields.
  std::map<QRgb, int> colours;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) ++colours[image.pixel(x, y)];
  int most = 0;
  for (const auto& [c, n] : colours) most = std::max(most, n);
  const int total = ((image.width() + 1) / 2) * ((image.height() + 1) / 2);
  QVERIFY2(colours.size() > 20, name);
  QVERIFY2(total - most > total / 50, name);
  const char* dir = std::getenv("CARGOLANE_SCREENSHOT_DIR");
  const QString path = dir && *dir ? QString::fromUtf8(dir) : QDir::tempPath();
  QDir().mkpath(path);
  QVERIFY(image.save(path + "/" + name + ".png"));
}

void Sample(const std::string& dir) {
  KTMkDir(dir, 0755);
  KTMkDir(dir + "/Holiday photos", 0755);
  for (int i = 1; i <= 3; ++i)
    WriteFile(dir + "/Holiday photos/beach-" + std::to_string(i) + ".jpg", std::string(180000 * i, 'j'));
  WriteFile(dir + "/itinerary.pdf", std::string(52000, 'p'));
}

}  // namespace

class ScreenshotsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(!OwnDisplay().name().empty(), "Xvfb did not start");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
  }

  void composePage() {
    MailStoreEnv env({"ann@example.net"});
    Sample(env.Path("sample"));
    CDetails* sheet =
        OpenNewMessageWindow(nullptr, {Q(env.Path("sample/Holiday photos")), Q(env.Path("sample/itinerary.pdf"))});
    sheet->resize(760, 560);
    QTest::keyClicks(Child<QLineEdit>(sheet, "toEdit"), "bob@example.org");
    QTest::keyClicks(Child<QLineEdit>(sheet, "subjectEdit"), "Holiday photos");
    Child<QPlainTextEdit>(sheet, "bodyEdit")
        ->setPlainText("Hi Bob,\n\nhere are the pictures from the beach and the plan for next year.\n\nAnn");
    Shoot(sheet, "compose");
    env.Answer({KT_IDNO});
    sheet->close();
  }

  void displayPage() {
    MailStoreEnv env({"bob@example.org"});
    Sample(env.Path("sample"));
    const std::string dir = env.root() + "/bob@example.org/Inbox/31415926535897932384";
    KTMkDir(dir, 0755);
    WriteFile(env.Path("sample/letter"), "Holiday photos\nHi Bob,\n\nhere are the pictures.\n\nAnn");
    std::string paths[] = {env.Path("sample/letter"), env.Path("sample/Holiday photos"),
                           env.Path("sample/itinerary.pdf")};
    int32_t sizes[] = {48, 1080000, 52000};
    QVERIFY(PackFiles(dir + "/data", 3, paths, sizes, nullptr, nullptr, nullptr) > 0);
    Job job;
    InitJob(&job);
    NewAttachmentList(&job);
    job.jobId = "31415926535897932384";
    job.senderEmail = "ann@example.net";
    job.senderAcct = "ann@example.net/PC";
    job.nReceivers = 1;
    job.receiverEmail[0] = "bob@example.org";
    job.receiverAcct[0] = "bob@example.org/PC";
    job.uIndex = 1;
    job.attachments->names[0] = "\\Holiday photos";
    job.attachments->sizes[0] = 1080000;
    job.attachments->names[1] = "itinerary.pdf";
    job.attachments->sizes[1] = 52000;
    job.attachments->count = 2;
    QCOMPARE(WriteJobInfo(&job, dir + "/info"), 0);
    WriteLetter(std::string("Holiday photos"),
                std::string("Hi Bob,\n\nhere are the pictures from the beach and the plan for next year.\n\nAnn"),
                dir + "/letter");
    CDetails* sheet = OpenMessageWindow(nullptr, QStringLiteral("Holiday photos"), "bob@example.org", "Inbox",
                                        "31415926535897932384");
    sheet->resize(760, 520);
    QCOMPARE(Child<QTreeWidget>(sheet, "filesList")->topLevelItemCount(), 2);
    Shoot(sheet, "display");
    sheet->close();
  }

  void registrationDialog() {
    MailStoreEnv env(std::vector<std::string>{});
    AccountListPtr list = LoadAccounts(env.root().c_str(), kAccountFileName);
    CRegistrationDlg dialog(list.get(), nullptr);
    dialog.show();
    QTest::keyClicks(Child<QLineEdit>(&dialog, "emailEdit"), "ann.lee@example.net");
    QTest::keyClicks(Child<QLineEdit>(&dialog, "passwordEdit"), "secret");
    QTest::keyClicks(Child<QLineEdit>(&dialog, "repeatEdit"), "secret");
    QTest::keyClicks(Child<QLineEdit>(&dialog, "firstNameEdit"), "Ann");
    QTest::keyClicks(Child<QLineEdit>(&dialog, "lastNameEdit"), "Lee");
    Shoot(&dialog, "registration");
  }

  void folderMapEditor() {
    MailStoreEnv env({"ann@example.net"});
    MapItemDlg editor(nullptr, nullptr, 2, QStringLiteral("/home/ann/To Bob"),
                      QStringLiteral("bob@example.org, carol@example.com"));
    editor.show();
    Shoot(&editor, "map_editor");
  }
};

QTEST_MAIN(ScreenshotsTest)

#include "screenshots_test.moc"
