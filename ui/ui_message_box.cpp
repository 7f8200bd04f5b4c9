#include "ui/ui_message_box.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QUrl>
#include <atomic>

#include "engine/message_box.h"
#include "frontend/desktop_rules.h"
#include "log/log.h"

namespace {

QMessageBox::Icon IconOf(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::kQuestion:
      return QMessageBox::Question;
    case BoxIcon::kWarning:
      return QMessageBox::Warning;
    case BoxIcon::kCritical:
      return QMessageBox::Critical;
    default:
      return QMessageBox::Information;
  }
}

}  // namespace

int ShowUiBox(const std::string& text, const std::string& caption, int flags) {
  const int kind = flags & 0xff;
  const bool ask = kind == KT_MB_YESNO || kind == KT_MB_YESNOCANCEL;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  if (kind == KT_MB_YESNO) buttons = QMessageBox::Yes | QMessageBox::No;
  if (kind == KT_MB_YESNOCANCEL) buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
  QMessageBox box(IconOf(BoxIconFor(caption, text, flags)), QString::fromStdString(caption),
                  QString::fromStdString(text), buttons, QApplication::activeWindow());
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  if (ask) {
    box.setDefaultButton((flags & KT_MB_DEFBUTTON2) ? QMessageBox::No : QMessageBox::Yes);
    if (kind == KT_MB_YESNOCANCEL) box.setEscapeButton(QMessageBox::Cancel);
  } else {
    box.setDefaultButton(QMessageBox::Ok);
  }
  const int pressed = box.exec();
  if (!ask) return KT_IDOK;
  if (pressed == QMessageBox::Cancel) return KT_IDCANCEL;
  return pressed == QMessageBox::Yes ? KT_IDYES : KT_IDNO;
}

namespace {

std::atomic<bool> gBoxesByDefault{false};  // set once the application quits

int DefaultAnswer(int flags) {
  const int kind = flags & 0xff;
  return kind == KT_MB_YESNO || kind == KT_MB_YESNOCANCEL ? KT_IDNO : KT_IDOK;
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
  // The address is captured by value because this function returns without waiting for the lambda.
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
