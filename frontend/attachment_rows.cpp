/*
 * Keeps the compose page's rows within their count and size limits, measuring paths on disk as
 * they are added.
 */
#include "frontend/attachment_rows.h"

#include <algorithm>
#include <cstdio>

#include "engine/message_box.h"
#include "frontend/send_message.h"

int64_t RowSize(const std::string& path) {
  int64_t size = AttachmentSize(path);
  return size < 0 ? 0 : size;
}

int AddAttachmentRows(std::vector<AttachmentRow>* rows, const std::vector<std::string>& paths) {
  int added = 0;
  for (const std::string& path : paths) {
    // Checked before each path: with 49 rows and three new paths, one is added, the box appears
    // once and 1 is returned.
    if (static_cast<int>(rows->size()) >= kMaxAttachmentRows) {
      char text[128];
      std::snprintf(text, sizeof text,
                    "Sorry, even Cargolane has its limits. Each message much have fewer than %d attachments.",
                    kMaxAttachmentRows);
      EngineMessageBox(text, "Cargolane", KT_MB_OK);
      break;
    }
    int64_t size = AttachmentSize(path);
    if (size < 0) continue;
    int64_t total = 0;
    for (const AttachmentRow& row : *rows) total += row.size;
    // With rows totalling 2147483000 bytes, 647 more fit and 648 are refused.
    if (total + size >= kAttachmentTotalLimit) {
      EngineMessageBox("Sorry, mail size is too big", "Cargolane", KT_MB_OK);
      break;
    }
    rows->push_back({path, size});
    ++added;
  }
  return added;
}

void RemoveAttachmentRows(std::vector<AttachmentRow>* rows, std::vector<int> indexes) {
  std::sort(indexes.begin(), indexes.end());
  // A repeated index would erase the row that moved into the gap: {3, 1, 3} becomes {1, 3}, and
  // row 3 goes before row 1 so that index 1 stays valid.
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
    if (*it >= 0 && *it < static_cast<int>(rows->size())) rows->erase(rows->begin() + *it);
  }
}
