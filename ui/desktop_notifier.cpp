#include "ui/desktop_notifier.h"

#ifdef CARGOLANE_HAVE_QTDBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#endif

#include "log/log.h"

namespace desktop_notifier {

#ifdef CARGOLANE_HAVE_QTDBUS
namespace {
constexpr char kService[] = "org.freedesktop.Notifications";
}  // namespace

bool Available() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr) return false;
  if (bus.interface()->isServiceRegistered(kService).value()) return true;
  return bus.interface()->activatableServiceNames().value().contains(kService);
}

bool Notify(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage m = QDBusMessage::createMethodCall(kService, "/org/freedesktop/Notifications", kService, "Notify");
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (ms)
  m << QString("Cargolane") << 0u << QString("cargolane") << title << body << QStringList() << QVariantMap()
    << 10000;
  if (!bus.send(m)) {
    Log(40, "desktop notification not sent\n");
    return false;
  }
  return true;
}
#else
bool Available() { return false; }
bool Notify(const QString&, const QString&) { return false; }
#endif

}  // namespace desktop_notifier
