#include "frontend/arrival_notice.h"

ArrivalChannel ChooseArrivalChannel(bool trayShown, bool trayShowsMessages, bool notificationService) {
  if (trayShown && trayShowsMessages) return ArrivalChannel::kTrayBalloon;
  if (notificationService) return ArrivalChannel::kDesktopNotification;
  return ArrivalChannel::kNone;
}

bool MakeArrivalNotice(const std::vector<std::string>& lines, ArrivalNotice* out) {
  std::string body;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (!body.empty()) body += '\n';
    body += line;
  }
  if (body.empty() || out == nullptr) return false;
  out->title = "Cargolane";
  out->body = std::move(body);
  return true;
}
