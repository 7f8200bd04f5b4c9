// main of the desktop client's GoogleTest programs: a QApplication (on the offscreen platform
// unless QT_QPA_PLATFORM names another) with the client's pictures, then every case.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "ui/cargolane_app.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  InitUiResources();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
