// The compose page's attachment rows and their limits: at most 50 rows and less than 2 GB in all.
//
// Every path is measured again when it is added (a folder by its recursive size); a row's size is
// always taken again from disk when the page's fields are taken over.
//
// Threads: the caller's; the refusals are shown through EngineMessageBox.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AttachmentRow {
  std::string path;  // full path of the file or folder
  int64_t size = 0;
};

constexpr int kMaxAttachmentRows = 50;
constexpr int64_t kAttachmentTotalLimit = 2147483648LL;  // a total that reaches it is refused

// The size a row shows: AttachmentSize, 0 when the path cannot be examined any more.
int64_t RowSize(const std::string& path);

// Adds paths in order (Add File, Add Folder, files dropped on the page). For each: with 50 rows
// already, "Sorry, even Cargolane has its limits. Each message much have fewer than 50
// attachments." is shown and the rest is left; a path that cannot be examined is skipped; when the
// rows' total plus its size reaches 2147483648, "Sorry, mail size is too big" is shown and the rest
// is left; otherwise the row is appended. Returns the number of rows added.
int AddAttachmentRows(std::vector<AttachmentRow>* rows, const std::vector<std::string>& paths);

// Removes the rows at the given indexes (any order, repeats ignored), from the last to the first.
void RemoveAttachmentRows(std::vector<AttachmentRow>* rows, std::vector<int> indexes);
