/*
 * Holds small, mostly independent rules of the main window, working on plain values. The placement
 * functions form a pair: WritePlacementFile stores what FormatPlacement produces, and
 * ReadPlacementFile hands the bytes back to ParsePlacement. On start-up text, JoinCommandLine
 * builds the single line that ParseDesktopCommandLine interprets.
 */
#include "frontend/main_window_rules.h"

#include <algorithm>
#include <cstdio>

#include "platform/file_layer.h"
#include "store/paths.h"

std::string StatusCountsText(int messages, int unread) {
  if (messages < 0 && unread < 0) return {};
  char text[80];
  if (unread != 0) {
    std::snprintf(text, sizeof text, "%d Message(s), %d unread", messages, unread);
  } else {
    std::snprintf(text, sizeof text, "%d Message(s)", messages);
  }
  return text;
}

uint32_t SendReceiveBusyUntil(uint32_t now) { return now + kSendReceiveBusySeconds; }

// Strictly later: a command given at 100 is busy until 102 and enabled again at 103.
bool SendReceiveEnabled(uint32_t now, uint32_t busyUntil) { return now > busyUntil; }

// Divides before multiplying, so the right column is exactly three tree widths and a remainder
// stays unassigned: width 1003 gives 250 and 750, leaving 3. The minimum of 10 applies to each
// value separately, so in a tiny window the panes can add up to more than the area.
PaneSizes ProportionalPanes(int width, int height) {
  PaneSizes p;
  p.treeWidth = std::max(10, width / 4);
  p.rightWidth = std::max(10, (width / 4) * 3);
  p.listHeight = std::max(10, height / 3);
  p.viewHeight = std::max(10, (height / 3) * 2);
  return p;
}

std::string FormatPlacement(const Placement& p) {
  char text[200];
  // The order of the numbers must match the fields array in ParsePlacement.
  std::snprintf(text, sizeof text, "%d %d %d %d %d %d %d %d ", p.left, p.top, p.right, p.bottom, p.treeWidth,
                p.treeMin, p.listHeight, p.listMin);
  return text;
}

int ParsePlacement(const std::string& text, Placement* p) {
  const std::string head = text.substr(0, 500);
  int v[8];
  const int n = std::sscanf(head.c_str(), "%d %d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                            &v[6], &v[7]);
  // Covers both no match (0) and the end of input on empty text (negative).
  if (n <= 0) return 0;
  int* fields[8] = {&p->left, &p->top, &p->right, &p->bottom, &p->treeWidth, &p->treeMin, &p->listHeight, &p->listMin};
  // Only the numbers read are stored: "10 20 x" sets left and top, and returns 2.
  for (int i = 0; i < n; ++i) *fields[i] = v[i];
  return n;
}

int ReadPlacementFile(const std::string& dir, Placement* p) {
  std::string path;
  if (JoinPath(dir, kPlacementFileName, path) != 0) return -1;
  FILE* f = KTFopen(path, "rb");
  if (!f) return -1;
  char buf[501];
  const size_t got = std::fread(buf, 1, 500, f);
  std::fclose(f);
  return ParsePlacement(std::string(buf, got), p);
}

int WritePlacementFile(const std::string& dir, const Placement& p) {
  std::string path;
  if (JoinPath(dir, kPlacementFileName, path) != 0) return -1;
  FILE* f = KTFopen(path, "wb");
  if (!f) return -1;
  const std::string text = FormatPlacement(p);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the test so that the file is closed even after a short write, and so
  // that an error while flushing is reported too.
  return std::fclose(f) == 0 && ok ? 0 : -1;
}

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

DesktopCommandLine ParseDesktopCommandLine(const std::string& line) {
  DesktopCommandLine out;
  static const std::string kMinimized = "--start-minimized";
  static const std::string kLaunch = "--launch";
  // Tested before quotes are removed, so a quoted "--start-minimized" ends up as a path. A prefix
  // is enough to match, here and for "--launch".
  if (line.compare(0, kMinimized.size(), kMinimized) == 0) {
    out.startMinimized = true;
    return out;
  }
  std::string text = line;
  if (!text.empty() && text.front() == '"') {
    text.erase(0, 1);
    // A closing quote is dropped only if there was an opening one.
    if (!text.empty() && text.back() == '"') text.pop_back();
  }
  if (text.empty()) return out;
  if (text.compare(0, kLaunch.size(), kLaunch) == 0) {
    out.launch = true;
    return out;
  }
  out.path = text;
  return out;
}
