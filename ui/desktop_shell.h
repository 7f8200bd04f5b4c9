// The desktop shell as the message page and the dialogs use it: the folder chooser, the file
// chooser of Add File, and opening a file with the desktop's application for it. Tests replace the
// three with their own functions. The choosers open in the folder of the last choice of this run,
// else in the home folder (frontend/desktop_rules.h).
//
// Threads: the user-interface thread.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

// A folder chosen by the user ("" when nothing was chosen), title on the chooser.
QString ChooseFolder(QWidget* owner, const QString& title);
// Existing files chosen by the user (all files; empty when cancelled).
QStringList ChooseFiles(QWidget* owner);
// The folder the next chooser opens in, and noting a choice (a file or a folder) made in one.
QString ChooserFolder();
void NoteChoice(const QString& chosen);
// Opens path with the desktop's application for it; false when the desktop has none.
bool OpenWithDesktop(const QString& path);

struct ShellHooks {
  std::function<QString(const QString& title)> chooseFolder;
  std::function<QStringList()> chooseFiles;
  std::function<bool(const QString& path)> open;
};
// Replaces the shell for tests; an empty member keeps the real one.
void SetShellHooksForTest(ShellHooks hooks);
