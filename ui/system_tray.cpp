#include "ui/system_tray.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include "log/log.h"
#include "ui/icons.h"

CSystemTray::CSystemTray(QObject* parent) : QObject(parent) {}

CSystemTray::~CSystemTray() { RemoveIcon(); }

bool CSystemTray::Create(QWidget* mainWindow, QMenu* menu, const QString& tooltip) {
  window_ = mainWindow;
  menu_ = menu;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    Log(30, "no notification area, running without the tray icon\n");
    return false;
  }
  icon_ = new QSystemTrayIcon(AppIcon(), this);
  icon_->setToolTip(tooltip);
  icon_->setContextMenu(menu);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::DoubleClick) return;
    if (window_) window_->raise();
    if (default_ && default_->isEnabled()) default_->trigger();
  });
  icon_->show();
  return true;
}

bool CSystemTray::Shown() const { return icon_ && icon_->isVisible(); }

void CSystemTray::SetDefaultMenuItem(QAction* action) {
  // menu_ is null until Create has run, so the menu marks its default only when Create came first.
  // The double click reads default_ when it happens and works with either order.
  default_ = action;
  if (menu_) menu_->setDefaultAction(action);
}

void CSystemTray::RemoveIcon() {
  if (icon_) icon_->hide();
}

void CSystemTray::ShowBalloon(const QString& title, const QString& text) {
  if (Shown() && QSystemTrayIcon::supportsMessages()) icon_->showMessage(title, text, AppIcon(), 10000);
}

void CSystemTray::HideWindowToTray(QWidget* window) {
  if (Shown()) {
    window->hide();
  } else {
    // Without a visible icon a hidden window could not be brought back from the tray.
    window->showMinimized();
  }
}

void CSystemTray::ShowWindowFromTray(QWidget* window) {
  // show() alone would leave a minimised window minimised.
  if (window->isMinimized()) {
    window->showNormal();
  } else {
    window->show();
  }
  window->raise();
  window->activateWindow();
}
