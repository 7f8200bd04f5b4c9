#include "ui/single_instance.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

SingleInstance::SingleInstance(const QString& settingsDir, QObject* parent)
    : QObject(parent), name_(ServerName(settingsDir)) {}

QString SingleInstance::ServerName(const QString& settingsDir) {
  QString name = QString("CargolaneClass-%1").arg(static_cast<qulonglong>(getuid()));
  if (!settingsDir.isEmpty()) {
    const QByteArray digest = QCryptographicHash::hash(settingsDir.toUtf8(), QCryptographicHash::Sha256);
    // Twelve hex digits are the first 48 bits of the digest, which keeps the socket name short.
    name += "-" + QString::fromLatin1(digest.toHex().left(12));
  }
  return name;
}

bool SingleInstance::HandOver(const QString& commandLine, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(commandLine.toUtf8() + "\n");
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
  return true;
}

bool SingleInstance::Listen() {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) {
    QLocalServer::removeServer(name_);
    if (!server_->listen(name_)) return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      auto buffer = std::make_shared<QByteArray>();
      auto take = [this, socket, buffer] {
        buffer->append(socket->readAll());
        if (buffer->size() > 65536) {
          socket->abort();
          return;
        }
        const int end = static_cast<int>(buffer->indexOf('\n'));  // within the 64 KiB above
        if (end < 0) return;
        const QString line = QString::fromUtf8(buffer->left(end));
        buffer->clear();
        socket->disconnectFromServer();
        emit CommandLineReceived(line);
      };
      connect(socket, &QLocalSocket::readyRead, this, take);
      if (socket->bytesAvailable() > 0) take();
    }
  });
  return true;
}
