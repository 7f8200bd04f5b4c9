// Steps of the widget tests: find a named child, press a dialog's OK, act on a modal dialog once
// exec() has put it up.
//
// Threads: the user-interface thread.
#pragma once

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

template <class T>
T* Child(QWidget* parent, const char* name) {
  T* child = parent->findChild<T*>(QString::fromUtf8(name));
  if (!child) qFatal("no child %s", name);
  return child;
}

inline void ClickOk(QWidget* dialog) {
  QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

// Runs act on the next modal dialog of type T once it is up (a dialog opened with exec()).
template <class T>
void WhenModal(std::function<void(T*)> act) {
  auto* poll = new QTimer(qApp);  // deleted once it acted
  poll->setInterval(20);
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!dialog) return;
    poll->stop();
    poll->deleteLater();
    act(dialog);
  });
  poll->start();
}
