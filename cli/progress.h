// How cargolane-cli shows work under way: one line per running job (or the packing of a
// message), redrawn in place on a terminal, plain lines without carriage returns otherwise, and
// the texts of those lines (human byte counts, rates, time left).
//
// Threads: one ProgressView belongs to the thread that draws it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// "512 B", "12.3 KiB", "4.0 MiB", "1.20 GiB" (1 KiB = 1024 bytes).
std::string HumanBytes(int64_t bytes);
// HumanBytes(bytesPerSecond) + "/s"; "" for a rate that is not known (negative).
std::string RateText(int64_t bytesPerSecond);
// "0:07", "12:05", "1:02:03"; "" for a negative count.
std::string DurationText(int64_t seconds);

// One running job as its line shows it.
struct ProgressRow {
  std::string key;      // stable identity (account and job id)
  std::string subject;  // the message's subject ("" when it has none)
  bool outgoing = false;
  int64_t done = -1;  // bytes confirmed; -1 before the first
  int64_t size = 0;
  int64_t rate = -1;  // bytes per second over the last seconds; -1 unknown
  std::string waits;  // why nothing moves yet ("the service cannot be reached"); "" while it runs
};

// "\"Photos\" upload 45% 12.3 MiB of 27.1 MiB, 1.2 MiB/s, 0:12 left" (the rate and the time left
// only when the rate is known and above 0); "\"Photos\" upload waits: WHY, 27.1 MiB" while the
// row names why it waits, "starting" while nothing was confirmed. A message without a subject is
// "(no subject)".
std::string ProgressText(const ProgressRow& row);

// text cut to at most columns characters (UTF-8 sequences kept whole), ending with "..." when cut.
std::string FitWidth(const std::string& text, int columns);
// ProgressText of row in at most columns characters: the subject is cut first, so that the
// figures (percent, bytes, rate, time left) stay; the whole line only when they alone are wider.
std::string FitRow(ProgressRow row, int columns);
// The width of the terminal at fd (TIOCGWINSZ), else COLUMNS, else 80.
int TerminalColumns(int fd);
int ProgressPercent(const ProgressRow& row);

class ProgressView {
 public:
  // tty: redraw in place (ANSI cursor movement), each row cut to the terminal's width so that
  // none wraps; else print a row only when its percent or the reason it waits changed (or it is
  // new), one plain line each.
  ProgressView(FILE* out, bool tty) : out_(out), tty_(tty) {}
  // Shows rows as the live block.
  void Update(const std::vector<ProgressRow>& rows);
  // Prints line above the live block (a job's final line); the block, without the row of
  // endedKey, follows below it again. It is printed whole (it may name a path).
  void Final(const std::string& line, const std::string& endedKey = "");
  // Prints row's last state above the live block, fitted like a row (FitRow), without its row.
  void FinalRow(const ProgressRow& row);
  // Removes the live block from a terminal (before the program ends).
  void Clear();

 private:
  void Erase();
  void Draw();

  FILE* out_;
  bool tty_;
  int drawn_ = 0;  // lines of the live block on the terminal
  std::vector<ProgressRow> rows_;
  std::vector<std::pair<std::string, std::string>> printed_;  // plain mode: the last percent or wait per key
};
