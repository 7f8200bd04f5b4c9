// main of the desktop client's GoogleTest programs: a QApplication (on the offscreen platform
// unless QT_QPA_PLATFORM names another) with the client's pictures, then every case; or, with
// "--grab-screen FILE", a screenshot of the X display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdlib>
#include <cstring>

#include "ui/icons.h"

namespace {

// "--grab-screen FILE": saves the whole screen of $DISPLAY as PNG (the screenshot tests run the
// program itself this way, on the X server they started). Returns the exit status.
int GrabScreen(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return 1;
  return screen->grabWindow(0).save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--grab-screen") == 0) return GrabScreen(argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  InitUiResources();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
