// Arrivals in the desktop client on a desktop without a notification area: the main window
// rebuilt after the engine counted a change tells of the new message through the freedesktop
// notification service, here a fake one on a private session bus (a dbus-daemon of the test's own).
#include <gtest/gtest.h>
#include <signal.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QSystemTrayIcon>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/globals.h"
#include "support/mail_store_builder.h"
#include "ui/main_frame.h"
#include "ui/ui_test_env.h"

using namespace testing_support;

namespace {

constexpr const char* kAnn = "ann@example.net";

// The notification service's side: records each call and answers Notify with an id.
class FakeNotifications : public QDBusVirtualObject {
 public:
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != "Notify") return false;
    calls.push_back(message.arguments());
    connection.send(message.createReply(QVariantList{1u}));
    return true;
  }
  QString introspect(const QString&) const override { return QString(); }
  std::vector<QList<QVariant>> calls;
};

class ArrivalNoticeTest : public ui_test::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    gMsgNumChanged = 0;
    // A bus of this test's own: its address in the environment before anything uses the session bus.
    FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    ASSERT_NE(p, nullptr);
    char address[512] = {}, pid[32] = {};
    ASSERT_NE(fgets(address, sizeof address, p), nullptr);
    ASSERT_NE(fgets(pid, sizeof pid, p), nullptr);
    pclose(p);
    std::string a = address;
    while (!a.empty() && a.back() == '\n') a.pop_back();
    busPid_ = std::atoi(pid);
    setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
    address_ = QString::fromStdString(a);
  }
  void TearDown() override {
    if (busPid_ > 0) kill(busPid_, SIGTERM);
    DesktopTest::TearDown();
  }
  QString address_;
  int busPid_ = 0;
};

TEST_F(ArrivalNoticeTest, WithoutANotificationAreaANewMessageIsADesktopNotification) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());  // the offscreen platform has none
  QDBusConnection service = QDBusConnection::connectToBus(address_, "notifications");
  ASSERT_TRUE(service.isConnected());
  FakeNotifications fake;
  ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/Notifications", &fake));
  ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));

  WriteAccountFile(root_, {{kAnn}});
  TestJob j;
  j.email = kAnn;
  j.folder = "Inbox";
  j.name = "J1";
  j.sender = "carol@example.com";
  j.receivers = {kAnn};
  j.subject = "Old";
  j.stateFlags = 1;  // read
  MakeTestJob(root_, j);
  CMainFrame frame;
  frame.show();
  QTest::qWait(200);
  EXPECT_TRUE(fake.calls.empty());  // the first build of a run tells of nothing

  // A message arrives: the engine counts the change, the timer rebuilds the tree.
  j.name = "J2";
  j.subject = "New";
  j.stateFlags = 0;
  MakeTestJob(root_, j);
  gMsgNumChanged = 1;
  frame.OnChangeTimer();
  for (int i = 0; i < 40 && fake.calls.empty(); ++i) QTest::qWait(50);
  ASSERT_EQ(fake.calls.size(), 1u);
  const QList<QVariant>& args = fake.calls[0];
  ASSERT_EQ(args.size(), 8);
  EXPECT_EQ(args[0].toString(), "Cargolane");  // app_name
  EXPECT_EQ(args[3].toString(), "Cargolane");  // summary
  EXPECT_EQ(args[4].toString(), "1 new message for ann@example.net");
  EXPECT_EQ(args[7].toInt(), 10000);

  // Nothing new: nothing told.
  gMsgNumChanged = 1;
  frame.OnChangeTimer();
  QTest::qWait(300);
  EXPECT_EQ(fake.calls.size(), 1u);
}

}  // namespace
