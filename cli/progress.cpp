#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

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
  const std::string subject = row.subject.empty() ? "(no subject)" : "\"" + row.subject + "\"";
  std::string s = subject + " " + (row.outgoing ? "upload" : "download") + " ";
  if (!row.waits.empty()) return s + "waits: " + row.waits + ", " + HumanBytes(row.size);
  if (row.done < 0) return s + "starting, " + HumanBytes(row.size);
  s += std::to_string(ProgressPercent(row)) + "% " + HumanBytes(row.done) + " of " + HumanBytes(row.size);
  if (row.rate > 0) {
    s += ", " + RateText(row.rate);
    if (row.done < row.size) s += ", " + DurationText((row.size - row.done + row.rate - 1) / row.rate) + " left";
  }
  return s;
}

std::string FitWidth(const std::string& text, int columns) {
  if (columns < 4) columns = 4;
  // Characters, not bytes: a continuation byte (10xxxxxx) does not start one.
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars <= static_cast<size_t>(columns)) return text;
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80 && kept++ == static_cast<size_t>(columns - 3)) break;
    out += text[i];
  }
  return out + "...";
}

namespace {

size_t Chars(const std::string& text) {
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars;
}

}  // namespace

std::string FitRow(ProgressRow row, int columns) {
  const std::string whole = ProgressText(row);
  if (Chars(whole) <= static_cast<size_t>(columns)) return whole;
  // The subject cut to fit, leaving at least a few of its characters.
  auto withSubject = [&](const std::string& figures) -> std::string {
    const std::string subject = row.subject.empty() ? "(no subject)" : row.subject;
    const size_t room = static_cast<size_t>(columns) > Chars(figures) + 2 ? columns - Chars(figures) - 2 : 0;
    if (room < 6) return "";
    return "\"" + FitWidth(subject, static_cast<int>(room)) + "\"" + figures;
  };
  const std::string subjectPart = row.subject.empty() ? "(no subject)" : "\"" + row.subject + "\"";
  if (std::string s = withSubject(whole.substr(subjectPart.size())); !s.empty()) return s;
  // The figures in short: direction, percent, rate, time left.
  if (row.waits.empty() && row.done >= 0) {
    std::string figures = std::string(row.outgoing ? " up " : " down ") + std::to_string(ProgressPercent(row)) + "%";
    if (row.rate > 0) {
      figures += " " + RateText(row.rate);
      if (row.done < row.size) figures += " " + DurationText((row.size - row.done + row.rate - 1) / row.rate) + " left";
    }
    if (std::string s = withSubject(figures); !s.empty()) return s;
  }
  return FitWidth(whole, columns);
}

int TerminalColumns(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* env = std::getenv("COLUMNS"); env && std::atoi(env) > 0) return std::atoi(env);
  return 80;
}

void ProgressView::Erase() {
  if (!tty_ || drawn_ == 0) return;
  std::fprintf(out_, "\x1b[%dA\r\x1b[J", drawn_);
  drawn_ = 0;
}

void ProgressView::Draw() {
  if (!tty_) return;
  // One column short of the width: a line that fills it would make some terminals wrap.
  const int columns = TerminalColumns(fileno(out_)) - 1;
  for (const ProgressRow& r : rows_) {
    std::fprintf(out_, "%s\x1b[K\n", FitRow(r, columns).c_str());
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
    const std::string shown = !r.waits.empty() ? r.waits : std::to_string(r.done < 0 ? -1 : ProgressPercent(r));
    auto it = std::find_if(printed_.begin(), printed_.end(), [&](const auto& p) { return p.first == r.key; });
    if (it != printed_.end() && it->second == shown) continue;
    if (it == printed_.end()) {
      printed_.emplace_back(r.key, shown);
    } else {
      it->second = shown;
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

void ProgressView::FinalRow(const ProgressRow& row) {
  Final(tty_ ? FitRow(row, TerminalColumns(fileno(out_)) - 1) : ProgressText(row), row.key);
}

void ProgressView::Clear() {
  Erase();
  std::fflush(out_);
}
