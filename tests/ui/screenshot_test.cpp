// The real desktop client under Xvfb (started by the test) with a prepared mail store: the folder
// tree, the message list and the message view must be drawn, each with content of its own, and
// the window must answer the keyboard. The screenshot is kept as
// <build>/tests/ui/screenshots/main_window.png (and in $CARGOLANE_SCREENSHOT_DIR when set).
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QLocalSocket>
#include <unistd.h>

#include <set>
#include <string>

#include "e2e/e2e_env.h"
#include "frontend/main_window_rules.h"
#include "support/mail_store_builder.h"
#include "support/sandbox.h"
#include "ui/single_instance.h"

namespace {

using e2e::Child;
using namespace testing_support;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

std::string ClientBinary() { return e2e::BinaryDir() + "/ui/cargolane"; }

bool OnPath(const std::string& program) {
  Child which;
  if (!which.Start({"/usr/bin/which", program}, {}, "/dev/null")) return false;
  return which.Wait(10) == 0;
}

// The share of dark pixels (text, lines, icons) in a rectangle, and how many colours it has.
struct Ink {
  double dark = 0;
  size_t colours = 0;
};
Ink InkOf(const QImage& image, const QRect& r) {
  std::set<QRgb> colours;
  long dark = 0, all = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      const QRgb p = image.pixel(x, y);
      colours.insert(p);
      dark += qGray(p) < 140 ? 1 : 0;
      ++all;
    }
  }
  return {all ? static_cast<double>(dark) / static_cast<double>(all) : 0, colours.size()};
}

class ScreenshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
    if (!OnPath("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup.sh installs it)";
    ASSERT_FALSE(e2e::Slurp(ClientBinary()).empty()) << "missing " << ClientBinary();
    // Xvfb picks a free display and writes its number.
    ASSERT_TRUE(xvfb_.Start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                             std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-nolisten", "tcp"},
                            {}, sandbox_.Path("xvfb.out")));
    ASSERT_TRUE(e2e::WaitFor([&] { return xvfb_.Out().find('\n') != std::string::npos; }, 20)) << xvfb_.Err();
    display_ = ":" + xvfb_.Out().substr(0, xvfb_.Out().find('\n'));
  }
  void TearDown() override { xvfb_.Kill(); }

  void PrepareStore(const std::string& root) {
    WriteAccountFile(root, {{"ann@example.net"}, {"bob@example.org", "2"}});
    const char* subjects[] = {"Holiday photos", "Quarterly figures", "Site plans, revision 4", "Music for Saturday"};
    const char* senders[] = {"carol@example.com", "dave@example.com", "erin@example.com", "frank@example.com"};
    for (int i = 0; i < 4; ++i) {
      TestJob j;
      j.email = "ann@example.net";
      j.folder = "Inbox";
      j.name = "1000000000000000000" + std::to_string(i);
      j.sender = senders[i];
      j.receivers = {"ann@example.net"};
      j.subject = subjects[i];
      j.stateFlags = i < 2 ? 0 : 1;
      j.when = LocalTime(2026, 12, 14 + i, 9 + i, 15);
      MakeTestJob(root, j);
    }
    TestJob out;
    out.email = "bob@example.org";
    out.folder = "Outgoing";
    out.name = "Q1766000000";
    out.sender = "bob@example.org";
    out.receivers = {"ann@example.net"};
    out.subject = "Raw footage";
    out.fileSize = 734003200;
    MakeTestJob(root, out);
    // The window fills the screen (no window manager places it).
    Placement p{0, 0, kWidth, kHeight, kWidth / 4, 10, 200, 10};
    ASSERT_EQ(WritePlacementFile(root, p), 0);
  }

  testing_support::Sandbox sandbox_;
  Child xvfb_;
  std::string display_;
};

TEST_F(ScreenshotTest, MainWindowDrawsItsThreePanes) {
  const std::string root = sandbox_.Path("mail");
  PrepareStore(root);
  if (HasFatalFailure()) return;
  const std::map<std::string, std::string> env = {
      {"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", sandbox_.path()},
      {"QT_QPA_PLATFORMTHEME", ""}, {"LANG", "C.UTF-8"}};
  Child client;
  ASSERT_TRUE(client.Start({ClientBinary(), "--config-dir", sandbox_.Path("config"), "--mail-root", root}, env,
                           sandbox_.Path("client.out")));
  const QString name = SingleInstance::ServerName(QString::fromStdString(sandbox_.Path("config")));
  ASSERT_TRUE(e2e::WaitFor(
      [&] {
        QLocalSocket s;
        s.connectToServer(name);
        const bool up = s.waitForConnected(200);
        s.abort();
        return up;
      },
      30))
      << client.Err();
  e2e::WaitFor([] { return false; }, 2);  // first paint

  // The folder tree has the focus: Down three times reaches ann's InBox, whose first message the
  // list selects and the message view shows; Num Lock lights the status bar's "NUM".
  Child keys;
  ASSERT_TRUE(keys.Start({"/usr/bin/xdotool", "search", "--sync", "--class", "cargolane", "windowfocus", "--sync",
                          "key", "--delay", "150", "Down", "Down", "Down", "Num_Lock"},
                         {{"DISPLAY", display_}}, sandbox_.Path("keys.out")));
  EXPECT_EQ(keys.Wait(30), 0) << keys.Err();
  e2e::WaitFor([] { return false; }, 2);

  const std::string shot = sandbox_.Path("main_window.png");
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  Child grabber;
  ASSERT_TRUE(grabber.Start({std::string(self, n), "--grab-screen", shot}, {{"DISPLAY", display_}},
                            sandbox_.Path("grab.out")));
  ASSERT_EQ(grabber.Wait(30), 0) << grabber.Err();
  EXPECT_TRUE(client.Running()) << client.Err();

  QImage image(QString::fromStdString(shot));
  ASSERT_FALSE(image.isNull());
  ASSERT_EQ(image.width(), kWidth);
  ASSERT_EQ(image.height(), kHeight);
  const QString keep = QString::fromStdString(e2e::BinaryDir() + "/tests/ui/screenshots");
  QDir().mkpath(keep);
  image.save(keep + "/main_window.png");
  if (const char* dir = std::getenv("CARGOLANE_SCREENSHOT_DIR"); dir && *dir) {
    image.save(QString::fromLocal8Bit(dir) + "/main_window.png");
  }

  // Below the menu and tool bar (the panes begin about 75 pixels down) and above the status bar:
  // the tree is the left quarter, the list the 200 pixels the placement file saved (kept as saved,
  // not set to a third again), the message view below it.
  const int top = 110, bottom = kHeight - 40, split = kWidth / 4;
  const int listBottom = 75 + 200 - 20;
  struct Pane {
    const char* name;
    QRect rect;
  } panes[] = {
      {"folder tree", QRect(8, top, split - 24, bottom - top)},
      {"message list", QRect(split + 8, top, kWidth - split - 16, listBottom - top)},
      {"message view", QRect(split + 8, listBottom + 60, kWidth - split - 16, bottom - listBottom - 70)},
  };
  for (const Pane& p : panes) {
    SCOPED_TRACE(p.name);
    const Ink ink = InkOf(image, p.rect);
    EXPECT_GT(ink.dark, 0.0005) << "the pane looks blank";
    EXPECT_LT(ink.dark, 0.6) << "the pane looks filled, not drawn";
    EXPECT_GE(ink.colours, 3u);
  }
  client.Kill();
}

}  // namespace
