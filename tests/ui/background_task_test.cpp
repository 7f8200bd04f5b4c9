// Work off the user-interface thread while the application quits: the quit ends the event loop
// that RunWithProgress turns, and the work then raises a box (as a send's packing may). The box
// goes through the desktop's own handler, which brings it to the user-interface thread; that
// thread, waiting for the work, must still take it. A watchdog turns a hang into a failure.
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine/message_box.h"
#include "ui/background_task.h"
#include "ui/ui_message_box.h"

namespace {

// Ends the process with a failure unless disarmed within the given time.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, const char* what)
      : thread_([this, limit, what] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return disarmed_; })) {
            std::fprintf(stderr, "FAIL: %s did not end within %lld s (deadlock)\n", what,
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

}  // namespace

class BackgroundTaskTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { InstallUiMessageBoxes(); }

  void boxAfterTheQuitDoesNotHangTheWait_data() {
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("answer");
    QTest::newRow("a notice") << int(KT_MB_OK) << int(KT_IDOK);
    QTest::newRow("a question gets No") << int(KT_MB_YESNO) << int(KT_IDNO);
  }
  void boxAfterTheQuitDoesNotHangTheWait() {
    QFETCH(int, flags);
    QFETCH(int, answer);
    Watchdog watchdog(std::chrono::seconds(15), "RunWithProgress after the quit");
    std::atomic<int> answered{-1};
    int rc = -1;
    const auto start = std::chrono::steady_clock::now();
    // As in the client: the work starts from the application's event loop, which the quit ends.
    QTimer::singleShot(0, [&] {
      rc = RunWithProgress(
          nullptr,
          [&](ProgressFn, void*) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the quit comes meanwhile
            answered = EngineAskBox("The package could not be written. Try again?", "Send", flags);
            return 7;
          },
          nullptr, ProgressShow::None);
    });
    QTimer::singleShot(50, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    QCOMPARE(rc, 7);
    QCOMPARE(answered.load(), answer);
    QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(5));
  }
};

QTEST_MAIN(BackgroundTaskTest)

#include "background_task_test.moc"
