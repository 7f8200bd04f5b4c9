/*
 * Runs a piece of work on its own thread while a nested event loop keeps the windows alive. The
 * two threads meet only in a shared TaskState: the worker stores progress and the result there,
 * and a timer on the calling thread reads it, updates the dialog and ends the loop.
 */
#include "ui/background_task.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <thread>

#include "ui/progress_dialog.h"

namespace {

struct TaskState {
  std::atomic<int> percent{-1};  // -1: no report yet
  std::atomic<bool> done{false};
  int result = 0;  // written by the worker before done
};

void Report(void* ctx, int percent) {
  auto* state = static_cast<TaskState*>(ctx);
  state->percent.store(percent < 0 ? 0 : (percent > 100 ? 100 : percent));
}

}  // namespace

int RunWithProgress(QWidget* owner, BackgroundWork work, std::atomic<int32_t>* cancel, ProgressShow show) {
  auto state = std::make_shared<TaskState>();
  std::thread worker([state, work = std::move(work)] {
    state->result = work(&Report, state.get());
    // Stored after result, so a thread that sees done as true also sees the final result.
    state->done.store(true);
  });

  // The dialog deletes itself when closed, and QPointer then turns null, so the checks below do
  // not touch a dead widget.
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

  QEventLoop loop;
  QTimer poll;
  poll.setInterval(30);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    int percent = state->percent.load();
    if (!dialog && show == ProgressShow::OnProgress && percent >= 0) open();
    if (dialog && percent >= 0) dialog->setValue(percent);
    if (state->done.load()) loop.quit();
  });
  poll.start();
  // Work that has already finished skips the loop; otherwise a timer tick ends it, normally within
  // about 30 ms of done being set.
  if (!state->done.load()) loop.exec();
  poll.stop();
  worker.join();
  if (dialog) dialog->close();
  return state->result;
}
