#include "ui/progress_dialog.h"

#include <QProgressBar>

CProgressDialog::CProgressDialog(QWidget* owner)
    : QProgressDialog(QStringLiteral("Processing package..."), QStringLiteral("Cancel"), 0, 100, owner) {
  setObjectName(QStringLiteral("progressDialog"));
  setWindowTitle(QStringLiteral("Progress"));
  setAutoReset(false);
  setAutoClose(false);
  setMinimumDuration(0);
  setValue(0);
  // The bar itself is the dialog's own; it is named for a screen reader.
  if (auto* bar = findChild<QProgressBar*>()) bar->setAccessibleName(QStringLiteral("Progress"));
}
