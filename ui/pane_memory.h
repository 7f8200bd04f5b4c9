// PaneMemory: the two selections of the main window that outlive the panes' refills, the folder
// tree's selected node (its id) and the message list's selected row, -1 when none was made yet.
// The main window owns it and hands it to its panes, which read it after a refill and write it on
// every selection.
//
// Threads: the user-interface thread only.
#pragma once

#include <cstdint>

struct PaneMemory {
  int64_t folderId = -1;
  int row = -1;
};
