/*
 * Registers the compiled-in pictures, once however often it is asked, and looks icons up in the
 * desktop theme before those pictures.
 */
#include "ui/icons.h"

#include <QString>

static void InitResourcesOutsideNamespace() { Q_INIT_RESOURCE(cargolane); }

void InitUiResources() {
  static bool done = false;
  if (done) return;
  done = true;
  InitResourcesOutsideNamespace();
}

QIcon ThemedIcon(const char* themeName, const char* fallback) {
  return QIcon::fromTheme(themeName, QIcon(QString(":/icons/%1.svg").arg(fallback)));
}

QIcon AppIcon() { return ThemedIcon("cargolane", "cargolane"); }
