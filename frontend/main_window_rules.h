// The main window's rules without windows: the status bar's count text, the Send & Receive
// busy-until time, the pane proportions, the placement file "Cargolane.ini" and the desktop
// client's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Status pane 2: "%d Message(s), %d unread" when unread is not 0, "%d Message(s)" otherwise,
// empty when both counts are negative.
std::string StatusCountsText(int messages, int unread);

// Send & Receive: the busy-until time it sets (now + 2) and whether the command is enabled
// (only once now is later than busyUntil).
inline constexpr uint32_t kSendReceiveBusySeconds = 2;
uint32_t SendReceiveBusyUntil(uint32_t now);
bool SendReceiveEnabled(uint32_t now, uint32_t busyUntil);

// The panes of a client area width x height: the folder tree column width/4, the right column
// (width/4)*3, the list row height/3 and the message view (height/3)*2, each at least 10.
struct PaneSizes {
  int treeWidth = 0;
  int rightWidth = 0;
  int listHeight = 0;
  int viewHeight = 0;
};
PaneSizes ProportionalPanes(int width, int height);

// "Cargolane.ini" in the mail root: one line of eight decimal integers, each followed by one
// blank: left, top, right and bottom of the window's normal rectangle in screen coordinates, the
// current and minimum width of the folder-tree column, the current and minimum height of the
// message-list row.
inline constexpr char kPlacementFileName[] = "Cargolane.ini";
struct Placement {
  int left = 0, top = 0, right = 0, bottom = 0;
  int treeWidth = 0, treeMin = 0;
  int listHeight = 0, listMin = 0;
};
std::string FormatPlacement(const Placement& p);
// Parses the first 500 bytes of text. Returns how many of the eight numbers were read; the rest
// of *p is left as it was.
int ParsePlacement(const std::string& text, Placement* p);
// Reads dir/Cargolane.ini: the count ParsePlacement gives, -1 when the file cannot be opened.
int ReadPlacementFile(const std::string& dir, Placement* p);
// Writes dir/Cargolane.ini anew. Returns 0, -1 when it cannot be written.
int WritePlacementFile(const std::string& dir, const Placement& p);

// The desktop client's command line, the arguments joined by single blanks as one text:
// "--start-minimized" first (compared over its length) starts minimised and ignores the rest;
// otherwise one pair of enclosing double quotes is dropped, then "--launch" first (8 characters)
// raises the engine's launch flag, and any other non-empty text is a path that becomes the single
// attachment of a new message.
struct DesktopCommandLine {
  bool startMinimized = false;
  bool launch = false;
  std::string path;
};
std::string JoinCommandLine(const std::vector<std::string>& args);
DesktopCommandLine ParseDesktopCommandLine(const std::string& line);
