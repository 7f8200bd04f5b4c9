/*
 * Sorts the message list's rows by the column whose header was clicked. NextSortOrder turns a
 * click into an order, and SortMessageRows applies it, taking each cell with RowCell and comparing
 * two with CompareListCells. Only column 3 is parsed, through ListTimeValue.
 */
#include "frontend/list_sort.h"

#include <algorithm>
#include <cctype>
#include <ctime>

ListSortOrder NextSortOrder(const ListSortOrder& current, int column) {
  ListSortOrder next;
  next.column = column;
  next.ascending = current.column == column ? !current.ascending : true;
  return next;
}

long long ListTimeValue(const std::string& text) {
  // "MM/DD/YYYY HH:MM"
  if (text.size() < 16 || text[2] != '/' || text[5] != '/' || text[10] != ' ' || text[13] != ':') return -1;
  // With these positions known to be digits, the stoi calls below cannot throw. Text after the
  // 16th character is ignored.
  for (int i : {0, 1, 3, 4, 6, 7, 8, 9, 11, 12, 14, 15}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
  }
  auto number = [&](int at, int len) { return std::stoi(text.substr(at, len)); };
  struct tm t {};
  t.tm_mon = number(0, 2) - 1;
  t.tm_mday = number(3, 2);
  t.tm_year = number(6, 4) - 1900;
  t.tm_hour = number(11, 2);
  t.tm_min = number(14, 2);
  t.tm_sec = 0;
  // Lets mktime work out whether daylight saving time applies on that date.
  t.tm_isdst = -1;
  return static_cast<long long>(mktime(&t));
}

int CompareListCells(int column, const std::string& a, const std::string& b) {
  // A cell that is not a time counts as -1, so it sorts before later times when ascending.
  if (column == 3) {
    const long long ta = ListTimeValue(a);
    const long long tb = ListTimeValue(b);
    return ta < tb ? -1 : (ta > tb ? 1 : 0);
  }
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

const std::string& RowCell(const MessageRow& row, int column) {
  switch (column) {
    case 1:
      return row.column1;
    case 2:
      return row.column2;
    case 3:
      return row.column3;
    case 4:
      return row.column4;
    default:
      return row.dirName;
  }
}

void SortMessageRows(std::vector<MessageRow>* rows, const ListSortOrder& order) {
  if (order.column < 0 || order.column > 4) return;
  std::stable_sort(rows->begin(), rows->end(), [&](const MessageRow& a, const MessageRow& b) {
    // Descending tests c > 0, not the negation of c < 0: equal rows must give false both ways, as
    // stable_sort requires, and so keep their order.
    const int c = CompareListCells(order.column, RowCell(a, order.column), RowCell(b, order.column));
    return order.ascending ? c < 0 : c > 0;
  });
}
