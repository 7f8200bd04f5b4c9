/*
 * Reads the job directories of a mail folder from disk and turns them into display rows and
 * counts. ListMessages goes from the folder's path to each directory, its info and its letter, and
 * fills one row from them; CountFolders runs it for each folder and tallies unread rows with
 * RowIsUnread. FolderKind decides whether a row shows its sender or its receivers and whether it
 * can be unread. For transfers, ProcessedText adds the engine's live figure to what the disk
 * holds.
 */
#include "frontend/message_list.h"

#include <cstdio>

#include "engine/job_snapshot.h"
#include "model/job.h"
#include "package/inbox_unpack.h"
#include "platform/file_layer.h"
#include "store/job_info.h"
#include "store/letter.h"
#include "store/mail_store.h"
#include "store/paths.h"
#include "store/text_utils.h"

int FolderKind(const std::string& folder) {
  if (folder == kFolderInbox || folder == kFolderIncoming) return 1;
  if (folder == kFolderSent || folder == kFolderOutgoing || folder == kFolderDrafts) return 2;
  return 0;
}

namespace {

// Decides both the titles in FolderColumns and the cells in ListMessages, which must agree:
// columns 1 and 2 hold sizes in these folders, and a person and a subject in the others.
bool IsTransferFolder(const std::string& folder) {
  return folder == kFolderIncoming || folder == kFolderOutgoing;
}

}  // namespace

std::vector<std::string> FolderColumns(const std::string& folder) {
  if (IsTransferFolder(folder)) return {"Total", "Processed", "Time started"};
  if (folder == kFolderInbox) return {"From", "Subject", "Date"};
  if (folder == kFolderSent || folder == kFolderDrafts) return {"To", "Subject", "Date"};
  return {};
}

std::vector<std::string> ListColumns(const std::string& folder) {
  std::vector<std::string> columns = FolderColumns(folder);
  if (folder == kFolderIncoming) columns.push_back("From");
  return columns;
}

bool RowIsUnread(const std::string& folder, const MessageRow& row) {
  return FolderKind(folder) == 1 && (row.stateFlags & 1) == 0;
}

std::string ListTimeText(time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  char text[64];
  // ListTimeValue parses this text again to sort by date, so a change of layout here must be made
  // there too.
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_year + 1900,
                lt.tm_hour, lt.tm_min);
  return text;
}

std::string ProcessedText(const std::string& email, const std::string& jobId) {
  JobSnapshot live;
  if (SnapshotJob(email, jobId, &live) == 0 || live.fileOffset < 0) return "???";
  return FormatThousands(static_cast<uint32_t>(live.fileOffset));
}

int ListMessages(const std::string& root, const std::string& email, const std::string& folder,
                 std::vector<MessageRow>* rows) {
  // Cleared before the first return, so a failed call leaves no rows of an earlier listing.
  rows->clear();
  const int kind = FolderKind(folder);
  if (kind == 0) return 0;
  std::string folderPath;
  if (MakeFolderPath(root, email, folder, folderPath) != 0) return -1;
  KTDir listing;
  if (listing.Open(folderPath) != 0) return -1;
  std::string name;
  while (listing.Next(&name) == 1) {
    std::string dir;
    KTStatInfo st;
    // Entries that are not directories are passed over. st also supplies the row's time below.
    if (JoinPath(folderPath, name, dir) != 0 || KTLstat(dir, &st) != 0 || !st.isDir) continue;
    std::string infoPath;
    std::string letterPath;
    if (JoinPath(dir, kJobInfoFile, infoPath) != 0 || JoinPath(dir, kJobLetterFile, letterPath) != 0)
      continue;
    Job job;
    InitJob(&job);
    // A directory whose info cannot be read is left out and does not fail the listing.
    if (getJobFromFile(infoPath, &job) != 0) continue;
    ReadLetter(letterPath, &job);
    MessageRow row;
    row.dirName = name;
    row.jobId = job.jobId;
    row.senderEmail = job.senderEmail;
    // The count comes from the info file, so the loop is also held to kMaxReceivers, the bound for
    // receiverEmail.
    for (int i = 0; i < job.nReceivers && i < kMaxReceivers; ++i) {
      if (i > 0) row.receivers += ", ";
      row.receivers += job.receiverEmail[i];
    }
    row.subject = job.subject.value_or("");
    row.fileSize = job.fileSize;
    row.stateFlags = job.stateFlags;
    row.status = job.status.load();
    row.damaged = kind == 1 && (job.stateFlags & kJobStateDamaged) != 0;
    // Both values come from the same mtime; the text drops the seconds, modified keeps them.
    row.column3 = ListTimeText(st.mtime);
    row.modified = static_cast<int64_t>(st.mtime);
    if (IsTransferFolder(folder)) {
      row.column1 = FormatThousands(static_cast<uint32_t>(job.fileSize));
      // The directory's name, not job.jobId, is the id looked up in the engine.
      row.column2 = ProcessedText(email, name);
      if (folder == kFolderIncoming) row.column4 = row.senderEmail;
    } else {
      row.column1 = kind == 1 ? row.senderEmail : row.receivers;
      row.column2 = row.subject.empty() ? "[Not known]" : row.subject;
      // Added after the fallback text, so a damaged message without a subject shows "[Damaged]
      // [Not known]". row.subject itself stays unmarked.
      if (row.damaged) row.column2 = kDamagedMark + row.column2;
    }
    // The row holds its own strings by now; nothing after this may read job.
    FreeJob(&job);
    rows->push_back(std::move(row));
  }
  return static_cast<int>(rows->size());
}

std::vector<FolderCount> CountFolders(const std::string& root, const std::string& email) {
  std::vector<FolderCount> out;
  std::vector<std::string> folders;
  if (email.empty()) {
    folders = {kFolderDrafts};
  } else {
    folders = {kFolderInbox, kFolderSent, kFolderIncoming, kFolderOutgoing};
  }
  for (const std::string& folder : folders) {
    FolderCount count;
    count.folder = folder;
    std::vector<MessageRow> rows;
    // An empty folder and one that cannot be listed both keep zero counts and still get their
    // entry, so the result has one entry per folder in a fixed order.
    if (ListMessages(root, email, folder, &rows) > 0) {
      count.messages = static_cast<int>(rows.size());
      for (const MessageRow& row : rows) count.unread += RowIsUnread(folder, row) ? 1 : 0;
    }
    out.push_back(count);
  }
  return out;
}
