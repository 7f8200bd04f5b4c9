// The message list's sort order: which column and direction a click on a header gives, and how
// two cells of a column compare.
//
// Column 3 ("Date", "Time started") compares its texts as local times written
// "MM/DD/YYYY HH:MM" (earlier is less); every other column compares byte by byte, so sizes and
// addresses sort as text. Descending order negates the comparison; rows that compare equal keep
// their fill order.
#pragma once

#include <string>
#include <vector>

#include "frontend/message_list.h"

struct ListSortOrder {
  int column = -1;  // -1: not sorted
  bool ascending = true;
};

// The order after a click on column: a new column sorts ascending, the same column flips.
ListSortOrder NextSortOrder(const ListSortOrder& current, int column);

// The time a column-3 text stands for (seconds since 1970, local time); -1 when text does not have
// the form.
long long ListTimeValue(const std::string& text);

// <0, 0, >0 as a sorts before, with or after b in column (ascending).
int CompareListCells(int column, const std::string& a, const std::string& b);

// The text of column 0..4 of row.
const std::string& RowCell(const MessageRow& row, int column);

// Sorts rows by order (stable). An order without a column leaves them as they are.
void SortMessageRows(std::vector<MessageRow>* rows, const ListSortOrder& order);
