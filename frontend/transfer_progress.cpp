/*
 * Turns a job snapshot into the texts of a progress bar. ProgressOf takes the rate and time
 * wording from RateText and TimeLeftText and lists the caption forms; FittingCaption then walks
 * such a list with the caller's width test. No state is kept between calls.
 */
#include "frontend/transfer_progress.h"

#include <cstdio>

#include "engine/job_snapshot.h"
#include "store/text_utils.h"

std::string RateText(int64_t bytesPerSecond) {
  char text[40];
  if (bytesPerSecond < 1024) {
    std::snprintf(text, sizeof text, "%lld B/s", static_cast<long long>(bytesPerSecond));
  } else if (bytesPerSecond < 1024 * 1024) {
    // The unit is picked before rounding, so 1048575 still prints as "1024.0 KB/s".
    std::snprintf(text, sizeof text, "%.1f KB/s", static_cast<double>(bytesPerSecond) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB/s", static_cast<double>(bytesPerSecond) / (1024.0 * 1024.0));
  }
  return text;
}

std::string TimeLeftText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[40];
  const long long h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
  if (h > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld left", h, m, s);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld left", m, s);
  }
  return text;
}

TransferProgress ProgressOf(const JobSnapshot* live) {
  TransferProgress p;
  // Offset 0 passes this test and counts as live.
  if (!live || live->fileOffset < 0) {
    p.cell = "???";
    p.caption = p.cell;
    p.captions = {p.caption};
    return p;
  }
  p.live = true;
  p.cell = FormatThousands(static_cast<uint32_t>(live->fileOffset));
  const int64_t size = live->fileSize;
  const int64_t done = live->fileOffset;
  // Division truncates, so 999 of 1000 gives 99 and 100 appears only at the end; an empty or
  // unknown size also gives 100.
  p.percent = size > 0 ? static_cast<int>(done >= size ? 100 : done * 100 / size) : 100;
  const std::string percent = std::to_string(p.percent) + "%";
  const std::string counted = p.cell + " (" + percent + ")";
  p.caption = counted;
  std::vector<std::string> shorter;
  if (live->bytesPerSecond > 0) {
    const std::string rate = RateText(live->bytesPerSecond);
    p.caption += " " + rate;
    if (done < size) {
      // Rounds up, so unfinished work never shows 0:00: 1000 bytes at 300 B/s give 4 seconds. The
      // rate test above prevents division by zero.
      const int64_t left = (size - done + live->bytesPerSecond - 1) / live->bytesPerSecond;
      p.caption += ", " + TimeLeftText(left);
      // Added only here, since without a time left caption already has this form.
      shorter.push_back(counted + " " + rate);
    }
    shorter.push_back(percent + " " + rate);
  }
  p.captions = {p.caption};
  for (const std::string& s : shorter) p.captions.push_back(s);
  p.captions.push_back(counted);
  p.captions.push_back(percent);
  return p;
}

std::string FittingCaption(const std::vector<std::string>& captions,
                           const std::function<bool(const std::string&)>& fits) {
  for (const std::string& c : captions)
    if (fits(c)) return c;
  // Nothing fits, so the last entry is used even though it is too wide.
  return captions.empty() ? std::string() : captions.back();
}
