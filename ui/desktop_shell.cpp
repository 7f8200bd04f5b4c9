/*
 * Puts the choosers and the desktop's file opening behind replaceable functions: each call tries
 * its own member of gHooks first and turns to Qt when that is empty.
 */
#include "ui/desktop_shell.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

namespace {
ShellHooks gHooks;
}

// Replaces the whole set, so a default ShellHooks brings Qt back.
void SetShellHooksForTest(ShellHooks hooks) { gHooks = std::move(hooks); }

QString ChooseFolder(QWidget* owner, const QString& title) {
  if (gHooks.chooseFolder) return gHooks.chooseFolder(title);
  return QFileDialog::getExistingDirectory(owner, title, QString(), QFileDialog::ShowDirsOnly);
}

QStringList ChooseFiles(QWidget* owner) {
  if (gHooks.chooseFiles) return gHooks.chooseFiles();
  return QFileDialog::getOpenFileNames(owner, QString(), QString(), "All Files (*)");
}

bool OpenWithDesktop(const QString& path) {
  if (gHooks.open) return gHooks.open(path);
  return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
