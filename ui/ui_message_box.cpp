#include "ui/ui_message_box.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QUrl>
#include <atomic>

#include "engine/message_box.h"
#include "log/log.h"

int ShowUiBox(const std::string& text, const std::string& caption, int flags) {
  const bool ask = (flags & 0xff) == KT_MB_YESNO;
  QMessageBox box(ask ? QMessageBox::Question : QMessageBox::Information, QString::fromStdString(caption),
                  QString::fromStdString(text), ask ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok,
                  QApplication::activeWindow());
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  if (ask) {
    box.setDefaultButton((flags & KT_MB_DEFBUTTON2) ? QMessageBox::No : QMessageBox::Yes);
  } else {
    box.setDefaultButton(QMessageBox::Ok);
  }
  const int pressed = box.exec();
  if (!ask) return KT_IDOK;
  return pressed == QMessageBox::Yes ? KT_IDYES : KT_IDNO;
}

namespace {

std::atomic<bool> gBoxesByDefault{false};  // set once the application quits

int DefaultAnswer(int flags) {
  return (flags & 0xff) == KT_MB_YESNO ? KT_IDNO : KT_IDOK;
}

// The box, or its default answer (logged) once the application quits.
int ShowOrDefault(const std::string& text, const std::string& caption, int flags) {
  if (!gBoxesByDefault.load()) return ShowUiBox(text, caption, flags);
  Log(20, "quitting: box [%s] [%s] answered by default\n", caption.c_str(), text.c_str());
  return DefaultAnswer(flags);
}

int BoxFromAnyThread(const std::string& text, const std::string& caption, int flags) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return DefaultAnswer(flags);
  if (QThread::currentThread() == app->thread() || gBoxesByDefault.load()) return ShowOrDefault(text, caption, flags);
  int answer = KT_IDOK;
  QMetaObject::invokeMethod(
      app, [&] { answer = ShowOrDefault(text, caption, flags); }, Qt::BlockingQueuedConnection);
  return answer;
}

int OpenFromAnyThread(const std::string& address) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return -1;
  const QUrl url(QString::fromStdString(address));
  QMetaObject::invokeMethod(app, [url] { QDesktopServices::openUrl(url); }, Qt::QueuedConnection);
  return 0;
}

}  // namespace

void AnswerUiBoxesByDefault() {
  gBoxesByDefault.store(true);
}

void InstallUiMessageBoxes() {
  SetMessageBoxHandler(BoxFromAnyThread);
  SetOpenAddressHandler(OpenFromAnyThread);
}
