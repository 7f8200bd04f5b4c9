// What message sheets and dialogs ask of the main window: rebuild the folder tree (a message was
// read, saved or sent) and refill the message list (after a send). The main window connects once.
//
// Threads: the user-interface thread emits and receives.
#pragma once

#include <QObject>

class CUiEvents : public QObject {
  Q_OBJECT
 signals:
  void folderTreeChanged();
  void messageListRefill();
};

// The process's one instance (created on first use, on the user-interface thread).
CUiEvents* UiEvents();
