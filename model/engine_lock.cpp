/*
 * Keeps a per-thread count of the mutexes held through EngineLock, so a thread about to wait is
 * judged by its own locks alone, without touching any mutex.
 */
#include "model/engine_lock.h"

#include <cstdio>
#include <cstdlib>

#include "log/log.h"

namespace {

thread_local int tHeld = 0;

}  // namespace

EngineLock::EngineLock(std::mutex& mutex) : mutex_(mutex) {
  mutex_.lock();
  ++tHeld;
}

EngineLock::~EngineLock() {
  --tHeld;
  mutex_.unlock();
}

int EngineLocksHeld() {
  return tHeld;
}

int CheckNoEngineLock(const char* what) {
  const int held = tHeld;
  if (held == 0) return 0;
  Log(40, "%s with an engine lock held\n", what);
#ifdef CARGOLANE_STRICT_LOCKS
  std::fprintf(stderr, "%s with an engine lock held\n", what);
  std::abort();
#endif
  return held;
}
