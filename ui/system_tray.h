// CSystemTray: the client's icon in the desktop's notification area, with the tooltip
// "Cargolane", the tray menu on a right click, the default menu item on a double click, message
// balloons, and the hiding of the main window into the notification area and back.
//
// Where the desktop has no notification area, Create fails and the client runs without the icon;
// the main window's close box then minimises instead of hiding.
// Threads: the user-interface thread only.
#pragma once

#include <QObject>
#include <QPointer>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

class CSystemTray : public QObject {
  Q_OBJECT

 public:
  explicit CSystemTray(QObject* parent = nullptr);
  ~CSystemTray() override;

  // Adds the icon with menu and tooltip. false (nothing shown) when the desktop has no
  // notification area.
  bool Create(QWidget* mainWindow, QMenu* menu, const QString& tooltip);
  bool Shown() const;
  // The action a double click triggers and the menu marks as default; null: none.
  void SetDefaultMenuItem(QAction* action);
  QAction* DefaultMenuItem() const { return default_; }
  // Takes the icon out of the notification area (Exit does this first).
  void RemoveIcon();
  // A balloon from the icon; nothing without one.
  void ShowBalloon(const QString& title, const QString& text);

  // Hides window into the notification area (or minimises it when there is none).
  void HideWindowToTray(QWidget* window);
  // Shows window again, raised and active.
  void ShowWindowFromTray(QWidget* window);

 private:
  QSystemTrayIcon* icon_ = nullptr;
  QPointer<QMenu> menu_;
  QAction* default_ = nullptr;
  QWidget* window_ = nullptr;
};
