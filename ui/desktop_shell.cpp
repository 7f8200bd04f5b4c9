#include "ui/desktop_shell.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QUrl>

#include <string>

#include "frontend/desktop_rules.h"

namespace {
ShellHooks gHooks;
std::string gLastChooserFolder;  // where the last choice was made, for this run
}  // namespace

QString ChooserFolder() {
  return QString::fromStdString(ChooserStartFolder(gLastChooserFolder, QDir::homePath().toStdString()));
}

void NoteChoice(const QString& chosen) {
  if (!chosen.isEmpty()) gLastChooserFolder = ChooserFolderAfter(chosen.toStdString());
}

// Replaces the whole set, so a default ShellHooks brings Qt back.
void SetShellHooksForTest(ShellHooks hooks) { gHooks = std::move(hooks); }

QString ChooseFolder(QWidget* owner, const QString& title) {
  if (gHooks.chooseFolder) return gHooks.chooseFolder(title);
  const QString folder = QFileDialog::getExistingDirectory(owner, title, ChooserFolder(), QFileDialog::ShowDirsOnly);
  NoteChoice(folder);
  return folder;
}

QStringList ChooseFiles(QWidget* owner) {
  if (gHooks.chooseFiles) return gHooks.chooseFiles();
  const QStringList files = QFileDialog::getOpenFileNames(owner, QString(), ChooserFolder(), "All Files (*)");
  if (!files.isEmpty()) NoteChoice(files.front());
  return files;
}

bool OpenWithDesktop(const QString& path) {
  if (gHooks.open) return gHooks.open(path);
  return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
