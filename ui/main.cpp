// The desktop client "cargolane".
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "model/job.h"
#include "store/time_text.h"
#include "ui/cargolane_app.h"

namespace {

constexpr const char* kUsage =
    "usage: cargolane [--config-dir DIR] [--mail-root DIR] [--start-minimized | --launch | PATH]\n"
    "\n"
    "The Cargolane desktop client. One copy runs per user desktop: a second start brings the\n"
    "running one to the front and hands it its command line. --start-minimized starts minimised\n"
    "and ignores the rest of the line; --launch asks the service for every account's messages at\n"
    "once; a PATH (file or folder) becomes the attachment of a new message. --config-dir names the\n"
    "settings directory (default ~/.config/Cargolane), --mail-root the mail root for this run.\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before QApplication exists, so it works without a display. The option counts only
  // when it is the sole argument.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("cargolane %s.%d\n", kClientVersion, BuildDateCode("Nov 16 2006"));
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  QApplication::setOrganizationName("Cargolane");
  QApplication::setApplicationName("cargolane");
  QApplication::setDesktopFileName("cargolane");
  QApplication app(argc, argv);
  // The main window hides in the notification area while the client keeps running, so a closed
  // last window must not end the event loop.
  app.setQuitOnLastWindowClosed(false);
  CCargolaneApp cargolane;
  QStringList args = QApplication::arguments();
  // The first argument is the program's own name; Start gets only what follows it.
  args.removeFirst();
  const int started = cargolane.Start(args);
  // A result of zero or more is the exit code and the event loop never runs; a negative one means
  // carry on.
  if (started >= 0) return started;
  return cargolane.Exit(app.exec());
}
