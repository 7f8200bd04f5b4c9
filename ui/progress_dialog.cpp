/*
 * Sets up a 0 to 100 progress dialog that neither resets nor hides itself on reaching 100.
 */
#include "ui/progress_dialog.h"

CProgressDialog::CProgressDialog(QWidget* owner)
    : QProgressDialog(QStringLiteral("Processing package..."), QStringLiteral("Cancel"), 0, 100, owner) {
  setObjectName(QStringLiteral("progressDialog"));
  setWindowTitle(QStringLiteral("Progress"));
  setAutoReset(false);
  setAutoClose(false);
  setMinimumDuration(0);
  setValue(0);
}
