// The keyboard's lock states for the status bar's "CAP", "NUM" and "SCRL" panes, read from the
// X server's keyboard indicators. Threads: the user-interface thread only.
#pragma once

enum : int {
  kLockCaps = 1,
  kLockNum = 2,
  kLockScroll = 4,
};

// The lit lock indicators as kLock bits, or -1 where the platform does not tell (not X11).
int LockKeyState();
