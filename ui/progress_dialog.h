// The progress window ("Progress"): "Processing package..." with a bar from 0 to 100 and a Cancel
// button, shown while a package is packed, unpacked or extracted. Modeless; its owner moves the
// bar. Cancel is reported through canceled() (RunWithProgress turns it into the cancel word).
//
// Threads: the user-interface thread.
#pragma once

#include <QProgressDialog>

class CProgressDialog : public QProgressDialog {
  Q_OBJECT
 public:
  explicit CProgressDialog(QWidget* owner);
};
