// Work off the user-interface thread: network checks, packing, unpacking and extracting run on a
// worker thread while the user-interface thread keeps turning its event loop, so the windows (the
// main window's timers included) never freeze. This is the client's one way of starting such
// work; two forms share it:
//
// RunInBackground returns at once and hands the work's result to done on the user-interface
// thread, unless context is gone by then (done is then dropped; the worker still ends).
//
// RunWithProgress returns once the work has ended (the worker is joined), optionally behind the
// progress window. The work gets a progress function (percent 0..100, callable from the worker)
// and its context. Widgets may be closed meanwhile: a caller must not use a widget after the call
// unless it guarded it (QPointer).
//
// Message boxes the work shows go through EngineMessageBox, whose desktop handler brings them to
// the user-interface thread while the worker waits. When the application quits while the work
// runs, RunWithProgress still waits for it (a send's packing ends and is queued), turning the
// events meanwhile; the work's boxes are then answered by default (AnswerUiBoxesByDefault).
//
// Threads: call both on the user-interface thread.
#pragma once

#include <QObject>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>

using ProgressFn = void (*)(void* ctx, int percent);
using BackgroundWork = std::function<int(ProgressFn progress, void* ctx)>;

enum class ProgressShow {
  None,       // no progress window (short exchanges)
  AtOnce,     // the window opens with the work
  OnProgress  // the window opens at the first progress report (after the work's questions)
};

// Starts work on a worker thread; done(result) follows on the user-interface thread.
void RunInBackground(QObject* context, std::function<int()> work, std::function<void(int)> done);

// Runs work on a worker thread. With a progress window (a CProgressDialog owned by owner), its
// Cancel button stores -1 into *cancel (when given). Returns the work's result.
int RunWithProgress(QWidget* owner, BackgroundWork work, std::atomic<int32_t>* cancel, ProgressShow show);
