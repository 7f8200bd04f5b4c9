// What the message list draws for a transfer in "Incoming" or "Outgoing": the "Processed" cell
// and its progress bar, from the engine's snapshot of the live job.
//
// The cell text is the confirmed byte count with thousands separators, "???" while the engine
// holds no such job or it has confirmed nothing yet. The bar's caption adds the percentage, the
// rate over the last seconds and the time left: "1,234,567 (45%) 1.2 MB/s, 0:32 left"; the rate
// and the time left are left out while the rate is not known or is 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct JobSnapshot;

struct TransferProgress {
  bool live = false;     // the engine holds the job and has confirmed some bytes
  int percent = 0;       // 0..100
  std::string cell;      // "1,234,567" or "???"
  std::string caption;   // the bar's text; equal to cell when not live
  // The bar's text from the longest to the shortest form, for a bar too narrow for caption:
  // caption, then without the time left, then without the rate, then the percentage alone.
  std::vector<std::string> captions;
};

// The first of captions (longest first, as TransferProgress::captions) that fits, by fits (a width
// check); the shortest when none does, "" when there are none.
std::string FittingCaption(const std::vector<std::string>& captions,
                           const std::function<bool(const std::string&)>& fits);

// live is the snapshot of the job, or null when the engine holds none.
TransferProgress ProgressOf(const JobSnapshot* live);

// "980 B/s", "12.3 KB/s", "1.2 MB/s" (1 KB = 1024 bytes).
std::string RateText(int64_t bytesPerSecond);
// "0:32 left", "12:05 left", "1:02:03 left".
std::string TimeLeftText(int64_t seconds);
