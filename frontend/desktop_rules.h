// Small rules of the desktop client's windows, kept out of the widgets so that they can be tested
// without them: the message text's length limit, where file choosers open, what the close box does
// where the desktop has no notification area or no task bar, when a resize may set the panes'
// proportions again, and which icon a message box carries.
//
// Threads: any thread; nothing here keeps state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The message text holds at most this many characters (code points).
inline constexpr size_t kMaxMessageTextChars = 512000;

// The number of characters (UTF-8 sequences) of text.
size_t Utf8CharCount(const std::string& text);
// text cut after its first limit characters, never inside a UTF-8 sequence; text itself when it
// is not longer.
std::string LimitText(const std::string& text, size_t limit = kMaxMessageTextChars);

// The folder a file or folder chooser opens in: last (the folder the previous choice was made in)
// while it is still an existing folder, else home, else "" (the chooser's own choice).
std::string ChooserStartFolder(const std::string& last, const std::string& home);
// The folder to remember after chosen was picked: a file's folder, or the folder that holds a
// chosen folder (so that the next chooser shows it again). "" for an empty choice.
std::string ChooserFolderAfter(const std::string& chosen);

// What the close box of the main window does.
enum class CloseBoxAction {
  kHideToTray,  // the notification area holds the icon that brings the window back
  kMinimize,    // the task bar shows the minimised window
  kStay,        // neither: the window stays where it is (Exit quits)
};
CloseBoxAction CloseBoxActionFor(bool trayIconShown, bool taskBar);
// Whether this desktop shows minimised windows somewhere they can be brought back from: Qt's
// platform name ("xcb", "wayland", "windows", "cocoa", "offscreen" ...) and the session's
// XDG_CURRENT_DESKTOP and DESKTOP_SESSION (null when unset). A bare X server or Wayland without a
// named desktop session has none, nor have the offscreen and minimal platforms.
bool HasTaskBar(const std::string& platform, const char* xdgCurrentDesktop, const char* desktopSession);

// What a resize of the main window does to its panes: once the user moved a splitter, nothing;
// before that, the sizes read from Cargolane.ini (placementValues >= 8) are set again as they were
// saved, and without such sizes the proportions (a quarter, a third) are.
enum class PaneResize { kProportions, kSavedSizes, kKeep };
PaneResize PaneResizeFor(int placementValues, bool splitterMoved);

// The icon of a message box.
enum class BoxIcon { kInformation, kQuestion, kWarning, kCritical };
// A box that asks (Yes/No buttons) carries the question mark; a caption that names an error, the
// critical icon; a warning's caption or a text that begins with "Sorry", the warning icon; any
// other, the information icon.
BoxIcon BoxIconFor(const std::string& caption, const std::string& text, int flags);

// What a drop of local paths (files and folders from a file manager) attaches: the paths that
// name an existing file or folder, in the order dropped, each once.
std::vector<std::string> DroppedAttachments(const std::vector<std::string>& paths);

// The unread state as a screen reader reads it beside a name (bold type is not read out): "" for
// 0, "N unread" for a folder's count, "unread" for a single message (unread < 0).
std::string UnreadText(int unread);
