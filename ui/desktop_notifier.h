// Desktop notifications through the freedesktop notification service on the session bus
// (org.freedesktop.Notifications, its Notify method), for a desktop without a notification area
// where the tray balloon cannot show. Built with Qt D-Bus when Qt has it; without it Available is
// false.
//
// Threads: the user-interface thread. Notify does not wait for the service's answer.
#pragma once

#include <QString>

namespace desktop_notifier {

// Whether the session bus has a notification service (running, or one the bus can start).
bool Available();
// Sends one notification (shown for ten seconds). false when there is no session bus.
bool Notify(const QString& title, const QString& body);

}  // namespace desktop_notifier
