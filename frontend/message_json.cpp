/*
 * Turns a message's times, state and attachment names into text for output. IsoTimeOfServiceText
 * checks and converts the service's UTC text, then leaves the writing to IsoTime, so both give
 * local time with its offset. The other two functions work on their arguments alone.
 */
#include "frontend/message_json.h"

#include <cstdio>

#include "model/codes.h"
#include "store/mail_store.h"

std::string IsoTime(time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  char text[40];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &lt) == 0) return "";
  // "+0100" as "+01:00", the extended form of the rest of the text.
  std::string out = text;
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

std::string IsoTimeOfServiceText(const std::string& text) {
  int d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0;
  char end = 0;
  // The final %c catches trailing text: "04-01-2027 09:41:07" gives 6 conversions, the same text
  // with a "Z" behind it gives 7 and is refused.
  if (std::sscanf(text.c_str(), "%2d-%2d-%4d %2d:%2d:%2d%c", &d, &mo, &y, &h, &mi, &s, &end) != 6) return "";
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1970) return "";
  struct tm utc {};
  utc.tm_year = y - 1900;
  utc.tm_mon = mo - 1;
  utc.tm_mday = d;
  utc.tm_hour = h;
  utc.tm_min = mi;
  utc.tm_sec = s;
  // timegm reads the fields as UTC; mktime would take them as local time and shift the result by
  // the zone's offset.
  return IsoTime(timegm(&utc));
}

std::string StatusWords(int32_t status, const std::string& folder) {
  // The same code is worded by direction: JOB_REPORTED is "received" in these two folders and
  // "sent" in any other.
  const bool received = folder == kFolderInbox || folder == kFolderIncoming;
  switch (status) {
    case JOB_FREE:
      return folder == kFolderDrafts ? "draft, not sent" : "queued, not yet announced to the service";
    case JOB_TRANSFER:
      return received ? "waiting for its download" : "waiting for its upload";
    case JOB_TRANSFERRED:
      return received ? "downloaded, being checked" : "uploaded, being checked";
    case JOB_VERIFIED:
      return received ? "downloaded and checked, the receipt not yet confirmed"
                      : "uploaded and checked, the service not yet told";
    case JOB_REPORTED:
      return received ? "received: the service has the receipt" : "sent: the service has the upload";
    case JOB_CHECKSUM_FAILED:
      return "damaged: the package failed its check";
    case JOB_CANCEL_REQUESTED:
      return "being cancelled";
    case JOB_CANCELLED:
      return "cancelled";
    case JOB_EXPIRED:
      return "expired before the transfer ended";
    case JOB_REPORT_FAILED:
      return received ? "received, but the service did not take the receipt"
                      : "uploaded, but the service did not take the report";
    default:
      return "in an unknown state";
  }
}

std::string LocalAttachmentName(const std::string& name) {
  // A full path returns before the replacement below, since a backslash can be an ordinary
  // character in a file name of this system.
  if (!name.empty() && name[0] == '/') return name;
  std::string out = name;
  while (!out.empty() && out[0] == '\\') out.erase(0, 1);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}
