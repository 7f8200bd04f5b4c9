// ProxyInfo: the proxy dialog ("Configure Http Proxy "): the proxy address, its port and "Use this
// proxy", and below them the user name and password a proxy may ask for (the stored password is
// never shown: an empty password field keeps it). The caller sets the values before exec() and
// reads them after OK (the main window's Proxy Setting stores and applies them).
//
// Threads: the user-interface thread; modal.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLineEdit;

class ProxyInfo : public QDialog {
  Q_OBJECT
 public:
  explicit ProxyInfo(QWidget* owner);

  void setValues(const QString& host, const QString& portText, int useProxy);
  QString host() const;
  QString portText() const;
  bool useProxy() const;
  void setUser(const QString& user);
  QString user() const;
  QString password() const;

 private:
  QLineEdit* host_;
  QLineEdit* port_;
  QCheckBox* use_;
  QLineEdit* user_;
  QLineEdit* password_;
};
