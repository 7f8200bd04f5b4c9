/*
 * Tables of inputs and expected results for the small decisions of the desktop window: where
 * message text is cut, which folder a chooser starts in, what the close box does, how panes are
 * resized, which icon a box gets and how unread mail is worded. The tests share no state, so their
 * order does not matter. The chooser test makes real folders in its own sandbox; the others
 * compare return values alone.
 */
#include "frontend/desktop_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/message_box.h"
#include "platform/file_layer.h"
#include "support/sandbox.h"

using testing_support::Sandbox;
using testing_support::WriteFile;

namespace {

TEST(DesktopRulesTest, MessageTextIsCutAtItsLimitBetweenCharacters) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string kept;
  };
  // Limits count characters, not bytes: with limit 2, two of the three é stay, which is four
  // bytes. The euro sign takes three bytes and stays whole. Its literal is split before "b"
  // because b is a hex digit and would be read as part of the \xAC escape.
  const Case cases[] = {
      {"shorter stays", "abc", 5, "abc"},
      {"equal stays", "abcde", 5, "abcde"},
      {"longer is cut", "abcdef", 5, "abcde"},
      {"multi-byte characters count once", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"never inside a sequence", "a\xE2\x82\xAC" "b", 2, "a\xE2\x82\xAC"},
      {"four-byte character", "\xF0\x9F\x93\xA6x", 1, "\xF0\x9F\x93\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LimitText(c.text, c.limit), c.kept);
    EXPECT_LE(Utf8CharCount(LimitText(c.text, c.limit)), c.limit);
  }
  // With one byte per character, the byte size can be compared directly with the character limit
  // that applies when none is passed.
  const std::string big(kMaxMessageTextChars + 10, 'x');
  EXPECT_EQ(LimitText(big).size(), kMaxMessageTextChars);
  EXPECT_EQ(Utf8CharCount("\xC3\xA9t\xC3\xA9"), 3u);
}

TEST(DesktopRulesTest, ChoosersOpenInTheLastFolderUsedElseHome) {
  Sandbox sandbox;
  const std::string home = sandbox.Path("home");
  const std::string last = sandbox.Path("home/Pictures");
  ASSERT_EQ(KTMkDir(home, 0755), 0);
  ASSERT_EQ(KTMkDir(last, 0755), 0);
  WriteFile(sandbox.Path("home/file.txt"), "x");
  EXPECT_EQ(ChooserStartFolder(last, home), last);
  EXPECT_EQ(ChooserStartFolder("", home), home);
  EXPECT_EQ(ChooserStartFolder(sandbox.Path("gone"), home), home);            // removed since
  EXPECT_EQ(ChooserStartFolder(sandbox.Path("home/file.txt"), home), home);   // not a folder
  // With neither folder on the disk the result is empty, not a path that cannot be opened.
  EXPECT_EQ(ChooserStartFolder("", sandbox.Path("nohome")), "");
  // No beach.jpg was ever made: the folder comes from the path's text.
  EXPECT_EQ(ChooserFolderAfter(last + "/beach.jpg"), last);
  EXPECT_EQ(ChooserFolderAfter(last + "/"), home);  // a chosen folder: the one holding it
  EXPECT_EQ(ChooserFolderAfter("/x"), "/");
  EXPECT_EQ(ChooserFolderAfter(""), "");
}

TEST(DesktopRulesTest, TheCloseBoxNeverPutsTheWindowOutOfReach) {
  // The first flag outranks the second: both rows with true hide to the tray.
  EXPECT_EQ(CloseBoxActionFor(true, false), CloseBoxAction::kHideToTray);
  EXPECT_EQ(CloseBoxActionFor(true, true), CloseBoxAction::kHideToTray);
  EXPECT_EQ(CloseBoxActionFor(false, true), CloseBoxAction::kMinimize);
  EXPECT_EQ(CloseBoxActionFor(false, false), CloseBoxAction::kStay);
  struct Case {
    const char* platform;
    const char* xdg;
    const char* session;
    bool taskBar;
  };
  // On xcb one non-empty variable is enough, and an empty string counts like an unset one. The
  // platform can also settle it alone: offscreen stays false with both set, windows is true with
  // neither.
  const Case cases[] = {
      {"xcb", nullptr, nullptr, false},  // a bare X server
      {"xcb", "", "", false},
      {"xcb", "GNOME", nullptr, true},
      {"xcb", nullptr, "xfce", true},
      {"wayland", "KDE", nullptr, true},
      {"offscreen", "GNOME", "gnome", false},
      {"minimal", nullptr, nullptr, false},
      {"windows", nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    // A null pointer must not be added to a std::string, so unset variables are printed as "-".
    SCOPED_TRACE(std::string(c.platform) + " " + (c.xdg ? c.xdg : "-") + " " + (c.session ? c.session : "-"));
    EXPECT_EQ(HasTaskBar(c.platform, c.xdg, c.session), c.taskBar);
  }
}

TEST(DesktopRulesTest, SavedPaneSizesAreNotSetAgainByAResize) {
  EXPECT_EQ(PaneResizeFor(-1, false), PaneResize::kProportions);  // no file
  EXPECT_EQ(PaneResizeFor(4, false), PaneResize::kProportions);   // only the window's place was saved
  EXPECT_EQ(PaneResizeFor(8, false), PaneResize::kSavedSizes);    // the splitters' sizes were saved
  EXPECT_EQ(PaneResizeFor(8, true), PaneResize::kKeep);           // the user moved a splitter since
  EXPECT_EQ(PaneResizeFor(4, true), PaneResize::kKeep);
}

TEST(DesktopRulesTest, BoxIcons) {
  struct Case {
    const char* caption;
    const char* text;
    int flags;
    BoxIcon icon;
  };
  // Caption, text and buttons all count. "Warning" gives a question with Yes and No but a warning
  // with OK, and under "Cargolane" the text "Sorry, couldn't open" makes a warning where a plain
  // notice gives information.
  const Case cases[] = {
      {"Error Message", "Sorry, Cargolane is having a problem. Please exit and restart", KT_MB_OK, BoxIcon::kCritical},
      {"Error", "Sorry, there was a problem reading your disk file", KT_MB_OK, BoxIcon::kCritical},
      {"Cargolane", "Sorry, couldn't open a file on the disk.", KT_MB_OK, BoxIcon::kWarning},
      {"Warning", "Do you really want to delete the transferring mails?", KT_MB_YESNO | KT_MB_DEFBUTTON2,
       BoxIcon::kQuestion},
      {"Warning", "The folder is not empty.", KT_MB_OK, BoxIcon::kWarning},
      {"Save Changes", "Do you want to save the changes to your Cargolane?", KT_MB_YESNOCANCEL, BoxIcon::kQuestion},
      {"Cargolane", "Your message has been sent.", KT_MB_OK, BoxIcon::kInformation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.caption) + ": " + c.text);
    EXPECT_EQ(BoxIconFor(c.caption, c.text, c.flags), c.icon);
  }
}

TEST(DesktopRulesTest, UnreadStateInWords) {
  EXPECT_EQ(UnreadText(0), "");
  // -1 stands for unread without a number, so the word appears alone.
  EXPECT_EQ(UnreadText(-1), "unread");
  EXPECT_EQ(UnreadText(1), "1 unread");
  EXPECT_EQ(UnreadText(12), "12 unread");
}

}  // namespace
