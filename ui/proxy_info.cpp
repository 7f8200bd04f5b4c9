#include "ui/proxy_info.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

ProxyInfo::ProxyInfo(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("proxyInfo"));
  setWindowTitle(QStringLiteral("Configure Http Proxy "));
  host_ = new QLineEdit(this);
  host_->setObjectName(QStringLiteral("proxyHost"));
  host_->setMaxLength(64);
  port_ = new QLineEdit(this);
  port_->setObjectName(QStringLiteral("proxyPort"));
  port_->setMaxLength(64);
  use_ = new QCheckBox(tr("Use this proxy"), this);
  use_->setObjectName(QStringLiteral("useProxy"));
  user_ = new QLineEdit(this);
  user_->setObjectName(QStringLiteral("proxyUser"));
  password_ = new QLineEdit(this);
  password_->setObjectName(QStringLiteral("proxyPassword"));
  password_->setEchoMode(QLineEdit::Password);
  auto* note = new QLabel(
      tr("If you are using a transparent proxy, please input 0.0.0.0 as proxy name, and use it as proxy"), this);
  note->setWordWrap(true);
  auto* form = new QFormLayout;
  form->addRow(tr("Proxy Addr:"), host_);
  form->addRow(tr("Proxy Port: "), port_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(use_);
  layout->addWidget(note);
  auto* credentials = new QFormLayout;
  credentials->addRow(tr("Proxy User:"), user_);
  credentials->addRow(tr("Password:"), password_);
  layout->addLayout(credentials);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void ProxyInfo::setValues(const QString& host, const QString& portText, int useProxy) {
  // The 64-character limit from the constructor applies here too: a longer value is cut to its
  // first 64 characters.
  host_->setText(host);
  port_->setText(portText);
  // Any non-zero value ticks the box, not just 1.
  use_->setChecked(useProxy != 0);
}

QString ProxyInfo::host() const { return host_->text(); }
QString ProxyInfo::portText() const { return port_->text(); }
bool ProxyInfo::useProxy() const { return use_->isChecked(); }

void ProxyInfo::setUser(const QString& user) {
  user_->setText(user);
  password_->clear();
  password_->setPlaceholderText(user.isEmpty() ? QString() : tr("(stored; type to change)"));
}

QString ProxyInfo::user() const { return user_->text(); }
QString ProxyInfo::password() const { return password_->text(); }
