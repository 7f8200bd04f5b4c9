// Long work off the user-interface thread: packing, unpacking and extracting run on a worker
// thread while the user-interface thread keeps turning its event loop, so the windows (the main
// window's timers included) never freeze.
//
// The work gets a progress function (percent 0..100, callable from the worker) and its context.
// Message boxes the work shows go through EngineMessageBox, whose desktop handler brings them to
// the user-interface thread while the worker waits.
//
// Threads: call on the user-interface thread; returns once the work has ended (the worker is
// joined). Widgets may be closed meanwhile: a caller must not use a widget after the call
// unless it guarded it (QPointer).
#pragma once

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

// Runs work on a worker thread. With a progress window (a CProgressDialog owned by owner), its
// Cancel button stores -1 into *cancel (when given). Returns the work's result.
int RunWithProgress(QWidget* owner, BackgroundWork work, std::atomic<int32_t>* cancel, ProgressShow show);
