// One copy of the desktop client per user desktop: a local server named "CargolaneClass-" plus
// the user id (plus a digest of the settings directory when one is given on the command line, so
// that two people's clients with their own settings may run side by side). A second start hands
// its command line to the first, which brings its main window to the front and acts on it, and
// then ends with status 0.
//
// Protocol: the second start connects, writes the command line as UTF-8 followed by one line feed
// and closes. Threads: the user-interface thread only.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(const QString& settingsDir, QObject* parent = nullptr);

  static QString ServerName(const QString& settingsDir);
  const QString& Name() const { return name_; }

  // true when another copy answered and took commandLine (this process should end with 0).
  bool HandOver(const QString& commandLine, int timeoutMs = 2000);
  // Starts listening (removing a stale name a crashed copy left). false when it cannot.
  bool Listen();

 signals:
  // A second start's command line.
  void CommandLineReceived(const QString& commandLine);

 private:
  QString name_;
  QLocalServer* server_ = nullptr;
};
