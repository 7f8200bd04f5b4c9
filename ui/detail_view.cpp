/*
 * Fills the pane with one message sheet, created once and reloaded for each message; keyboard
 * focus given to the pane goes on to the sheet.
 */
#include "ui/detail_view.h"

#include <QVBoxLayout>

#include "ui/desktop_hooks.h"

CDetailView::CDetailView(QWidget* parent) : QWidget(parent) {
  setObjectName("detailView");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  sheet_ = CreatePaneSheet(this);
  layout->addWidget(sheet_);
  setFocusProxy(sheet_);
}

void CDetailView::ShowMessage(const std::string& email, const std::string& folder, const std::string& dirName) {
  dir_ = dirName;
  ShowInPaneSheet(sheet_, email, folder, dirName);
}
