#include "ui/lock_keys.h"

#include <QGuiApplication>

#ifdef CARGOLANE_HAVE_X11
#include <X11/XKBlib.h>
#endif

int LockKeyState() {
#ifdef CARGOLANE_HAVE_X11
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return -1;
  unsigned int lit = 0;
  if (XkbGetIndicatorState(display, XkbUseCoreKbd, &lit) != Success) return -1;
  // The core keyboard's indicators: bit 0 Caps Lock, bit 1 Num Lock, bit 2 Scroll Lock.
  int state = 0;
  if (lit & 1) state |= kLockCaps;
  if (lit & 2) state |= kLockNum;
  if (lit & 4) state |= kLockScroll;
  return state;
#else
  return -1;
#endif
}
