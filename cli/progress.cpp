#include "cli/progress.h"

#include <algorithm>

std::string HumanBytes(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = -1;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, v >= 100 ? "%.0f %s" : (u >= 2 && v < 10 ? "%.2f %s" : "%.1f %s"), v, kUnits[u]);
  return buf;
}

std::string RateText(int64_t bytesPerSecond) {
  if (bytesPerSecond < 0) return "";
  return HumanBytes(bytesPerSecond) + "/s";
}

std::string DurationText(int64_t seconds) {
  if (seconds < 0) return "";
  char buf[32];
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return buf;
}

int ProgressPercent(const ProgressRow& row) {
  if (row.done <= 0 || row.size <= 0) return row.size == 0 && row.done >= 0 ? 100 : 0;
  return static_cast<int>(std::min<int64_t>(100, row.done * 100 / row.size));
}

std::string ProgressText(const ProgressRow& row) {
  std::string s = "\"" + row.subject + "\" " + (row.outgoing ? "upload" : "download") + " ";
  if (row.done < 0) return s + "waiting, " + HumanBytes(row.size);
  s += std::to_string(ProgressPercent(row)) + "% " + HumanBytes(row.done) + " of " + HumanBytes(row.size);
  if (row.rate > 0) {
    s += ", " + RateText(row.rate);
    if (row.done < row.size) s += ", " + DurationText((row.size - row.done + row.rate - 1) / row.rate) + " left";
  }
  return s;
}

void ProgressView::Erase() {
  if (!tty_ || drawn_ == 0) return;
  std::fprintf(out_, "\x1b[%dA\r\x1b[J", drawn_);
  drawn_ = 0;
}

void ProgressView::Draw() {
  if (!tty_) return;
  for (const ProgressRow& r : rows_) {
    std::fprintf(out_, "%s\x1b[K\n", ProgressText(r).c_str());
    ++drawn_;
  }
}

void ProgressView::Update(const std::vector<ProgressRow>& rows) {
  rows_ = rows;
  if (tty_) {
    Erase();
    Draw();
    std::fflush(out_);
    return;
  }
  for (const ProgressRow& r : rows) {
    const int pct = r.done < 0 ? -1 : ProgressPercent(r);
    auto it = std::find_if(printedPercent_.begin(), printedPercent_.end(),
                           [&](const auto& p) { return p.first == r.key; });
    if (it != printedPercent_.end() && it->second == pct) continue;
    if (it == printedPercent_.end()) {
      printedPercent_.emplace_back(r.key, pct);
    } else {
      it->second = pct;
    }
    std::fprintf(out_, "%s\n", ProgressText(r).c_str());
  }
  std::fflush(out_);
}

void ProgressView::Final(const std::string& line, const std::string& endedKey) {
  if (!endedKey.empty()) {
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [&](const ProgressRow& r) { return r.key == endedKey; }),
                rows_.end());
  }
  Erase();
  std::fprintf(out_, "%s\n", line.c_str());
  Draw();
  std::fflush(out_);
}

void ProgressView::Clear() {
  Erase();
  std::fflush(out_);
}
