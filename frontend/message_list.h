// The messages of one folder of the mail store, as the message list shows them, and the folder
// counts of the folder tree.
//
// Each row is one job directory of the folder whose "info" can be read; rows come in listing
// order. Sizes are written with FormatThousands, times (the job directory's last write, local
// time) as "%02d/%02d/%04d %02d:%02d" (month, day, year, hour, minute).
//
// Threads: the front end's thread. The "Processed" figure of "Incoming" and "Outgoing" is read
// from the engine's job snapshot (engine/job_snapshot.h), never from a slot, and takes no engine
// lock other than the snapshot's leaf lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// 1 for "Inbox" and "Incoming", 2 for "Sent", "Outgoing" and "Drafts", 0 for anything else.
int FolderKind(const std::string& folder);

struct MessageRow {
  std::string dirName;  // column 0: the job directory's name
  std::string column1;  // "From" / "To" / "Total"
  std::string column2;  // "Subject" / "Processed"
  std::string column3;  // "Date" / "Time started"
  std::string column4;  // "From" of a row of "Incoming": the sender the keep-alive named
  std::string jobId;
  std::string senderEmail;
  std::string receivers;  // the receiverEmail entries joined with ", "
  std::string subject;    // empty when the message has none
  int32_t fileSize = 0;
  uint32_t stateFlags = 0;  // bit 0: read
  int32_t status = 0;
  int64_t modified = 0;  // the job directory's last write, seconds since the epoch (column3's time)
  // A received message whose package failed its check (kJobStateDamaged): its subject cell
  // begins with kDamagedMark, and nothing of it was unpacked.
  bool damaged = false;
};

// The mark in front of the subject cell of a damaged message.
inline constexpr char kDamagedMark[] = "[Damaged] ";

// The column titles of a folder ("From", "Subject", "Date" ...); empty for kind 0.
std::vector<std::string> FolderColumns(const std::string& folder);
// The desktop list's columns: FolderColumns, and for "Incoming" a fourth, "From" (column4), so
// that two downloads of equal size can be told apart.
std::vector<std::string> ListColumns(const std::string& folder);

// Whether a row counts and shows as unread: a received message (kind 1) not marked read. One's own
// drafts, sent and outgoing messages never do.
bool RowIsUnread(const std::string& folder, const MessageRow& row);

// Lists root/email/folder (email empty for "Drafts"). Returns the number of rows, or -1 when the
// folder cannot be listed (rows then empty).
int ListMessages(const std::string& root, const std::string& email, const std::string& folder,
                 std::vector<MessageRow>* rows);

// The "Processed" cell of a transfer: the live job's confirmed offset (SnapshotJob) as a size,
// "???" when the engine holds no such job or its offset is -1.
std::string ProcessedText(const std::string& email, const std::string& jobId);

// The list's time text of t (local time).
std::string ListTimeText(time_t t);

// Counts of one folder for the tree: messages and unread messages (readable job directories).
struct FolderCount {
  std::string folder;
  int messages = 0;
  int unread = 0;
};
// The counts of "Inbox", "Sent", "Incoming", "Outgoing" (in that order) of an account store, or
// of "Drafts" alone when email is empty.
std::vector<FolderCount> CountFolders(const std::string& root, const std::string& email);
