#include "frontend/desktop_rules.h"

#include "engine/message_box.h"
#include "platform/file_layer.h"

size_t Utf8CharCount(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string LimitText(const std::string& text, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return text.substr(0, i);
    ++chars;
  }
  return text;
}

namespace {

bool IsFolder(const std::string& path) {
  KTStatInfo st;
  return !path.empty() && KTStat(path, &st) == 0 && st.isDir;
}

bool Named(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

std::string ChooserStartFolder(const std::string& last, const std::string& home) {
  if (IsFolder(last)) return last;
  if (IsFolder(home)) return home;
  return {};
}

std::string ChooserFolderAfter(const std::string& chosen) {
  std::string path = chosen;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return {};
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

CloseBoxAction CloseBoxActionFor(bool trayIconShown, bool taskBar) {
  if (trayIconShown) return CloseBoxAction::kHideToTray;
  if (taskBar) return CloseBoxAction::kMinimize;
  return CloseBoxAction::kStay;
}

bool HasTaskBar(const std::string& platform, const char* xdgCurrentDesktop, const char* desktopSession) {
  if (platform == "windows" || platform == "cocoa") return true;
  if (platform != "xcb" && platform != "wayland") return false;
  return Named(xdgCurrentDesktop) || Named(desktopSession);
}

PaneResize PaneResizeFor(int placementValues, bool splitterMoved) {
  if (splitterMoved) return PaneResize::kKeep;
  return placementValues >= 8 ? PaneResize::kSavedSizes : PaneResize::kProportions;
}

BoxIcon BoxIconFor(const std::string& caption, const std::string& text, int flags) {
  const int buttons = flags & 0xff;
  if (buttons == KT_MB_YESNO || buttons == KT_MB_YESNOCANCEL) return BoxIcon::kQuestion;
  if (caption.find("Error") != std::string::npos) return BoxIcon::kCritical;
  if (caption.find("Warning") != std::string::npos || text.rfind("Sorry", 0) == 0) return BoxIcon::kWarning;
  return BoxIcon::kInformation;
}

std::vector<std::string> DroppedAttachments(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    KTStatInfo st;
    if (path.empty() || KTStat(path, &st) != 0 || (!st.isDir && !st.isRegular)) continue;
    bool seen = false;
    for (const std::string& p : out) seen = seen || p == path;
    if (!seen) out.push_back(path);
  }
  return out;
}

std::string UnreadText(int unread) {
  if (unread == 0) return {};
  if (unread < 0) return "unread";
  return std::to_string(unread) + " unread";
}
