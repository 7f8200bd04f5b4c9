// How the desktop client tells of messages that arrived: where the notice goes and what it says.
//
// The tray balloon when the client's icon is in a notification area that shows messages; else a
// desktop notification (the freedesktop notification service on the session bus) when the
// session has one; else none (the folder counts and the message list still show the arrival).
// The notice is "Cargolane" with the lines of ArrivalTexts (frontend/folder_tree.h), one a line.
//
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <vector>

enum class ArrivalChannel {
  kNone,
  kTrayBalloon,
  kDesktopNotification,
};

ArrivalChannel ChooseArrivalChannel(bool trayShown, bool trayShowsMessages, bool notificationService);

struct ArrivalNotice {
  std::string title;
  std::string body;
};

// The notice for lines; false (out untouched) when there is nothing to tell.
bool MakeArrivalNotice(const std::vector<std::string>& lines, ArrivalNotice* out);
