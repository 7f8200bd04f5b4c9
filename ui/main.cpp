// The desktop client "cargolane".
#include <QApplication>

#include "ui/cargolane_app.h"

int main(int argc, char** argv) {
  QApplication::setOrganizationName("Cargolane");
  QApplication::setApplicationName("cargolane");
  QApplication::setDesktopFileName("cargolane");
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  CCargolaneApp cargolane;
  QStringList args = QApplication::arguments();
  args.removeFirst();
  const int started = cargolane.Start(args);
  if (started >= 0) return started;
  return cargolane.Exit(app.exec());
}
