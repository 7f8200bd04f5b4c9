#include "ui/background_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <memory>

#include "ui/progress_dialog.h"
#include "ui/ui_message_box.h"

namespace {

// Starts work on a QThread of its own; finished(result) is queued to context on the
// user-interface thread. The thread object deletes itself once it has ended.
QPointer<QThread> StartWorker(QObject* context, std::function<int()> work, std::function<void(int)> finished) {
  auto result = std::make_shared<int>(0);
  QThread* thread = QThread::create([work = std::move(work), result] { *result = work(); });
  QObject::connect(thread, &QThread::finished, context, [finished = std::move(finished), result] {
    if (finished) finished(*result);
  });
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  QPointer<QThread> handle(thread);
  thread->start();
  return handle;
}

struct TaskState {
  std::atomic<int> percent{-1};  // -1: no report yet
};

void Report(void* ctx, int percent) {
  auto* state = static_cast<TaskState*>(ctx);
  state->percent.store(percent < 0 ? 0 : (percent > 100 ? 100 : percent));
}

}  // namespace

void RunInBackground(QObject* context, std::function<int()> work, std::function<void(int)> done) {
  StartWorker(context, std::move(work), std::move(done));
}

int RunWithProgress(QWidget* owner, BackgroundWork work, std::atomic<int32_t>* cancel, ProgressShow show) {
  auto state = std::make_shared<TaskState>();
  QEventLoop loop;
  bool ended = false;
  int result = 0;
  QPointer<QThread> thread = StartWorker(
      &loop, [state, work = std::move(work)] { return work(&Report, state.get()); },
      [&](int rc) {
        result = rc;
        ended = true;
        loop.quit();
      });

  QPointer<CProgressDialog> dialog;
  auto open = [&] {
    dialog = new CProgressDialog(owner);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QProgressDialog::canceled, [cancel] {
      if (cancel) cancel->store(-1);
    });
    dialog->show();
  };
  if (show == ProgressShow::AtOnce) open();

  QTimer poll;
  poll.setInterval(30);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const int percent = state->percent.load();
    if (!dialog && show == ProgressShow::OnProgress && percent >= 0) open();
    if (dialog && percent >= 0) dialog->setValue(percent);
  });
  poll.start();
  // The loop may also end early (the application quits), and no event loop runs again. The
  // worker is then waited for here, taking the events meanwhile: a box the worker raises is a
  // blocking call into this thread (answered by default from now on), so a bare wait would never
  // end.
  if (!ended) loop.exec();
  if (!ended) {
    AnswerUiBoxesByDefault();
    while (!ended && thread && !thread->wait(QDeadlineTimer(20))) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // The worker's finished notice is queued to the loop: take it now.
    QCoreApplication::sendPostedEvents(&loop, QEvent::MetaCall);
  }
  poll.stop();
  if (dialog) dialog->close();
  return result;
}
