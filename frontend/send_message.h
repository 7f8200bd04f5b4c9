// The message sheet without windows: a draft, its save into "Drafts" and the send that turns it
// into a complete outgoing job directory in the sender's "Outgoing" folder.
//
// A sent message's road on disk: a draft "root//Drafts/Q<time>" (info and letter), then the job
// built under "root/<sender>/Outgoing/T<time>" (letter, data, info), renamed to
// "root/<sender>/Outgoing/Q<time>" once complete. From that rename on the job belongs to the
// engine, which is told with SetNeedSync; the engine never looks at "T" names.
//
// Every refusal is shown with EngineMessageBox / EngineAskBox (caption "Cargolane") and logged as
// described at each code; the result codes are those of the desktop client's Send and Save.
//
// Threads: runs on the caller's thread (the front end's). The cancel word may be set to -1 from
// another thread while SendMessage packs; the packing then ends with -300.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "model/job.h"
#include "package/package_format.h"

// What the compose page holds when Save or Send is pressed.
struct DraftFields {
  std::string from;                    // the sender's e-mail address (one of the accounts)
  std::vector<std::string> receivers;  // receiver texts (SplitReceiverText of the To text)
  std::string subject;
  std::string body;                          // carriage returns are dropped when saved
  std::vector<std::string> attachmentPaths;  // full paths of files and folders, at most 50 taken
  std::vector<int64_t> attachmentSizes;      // their sizes (AttachmentSize), same order
};

struct MessageSheet {
  Job job;
  std::string account;  // the store holding the job directory; empty for drafts
  std::string folder;   // "Drafts", "Inbox", "Sent", "Incoming" or "Outgoing"
  std::string jobDir;
  int mode = 2;  // 1 received ("Inbox", "Incoming"), 2 anything else
  bool editable = false;
  bool modified = false;
  bool sending = false;
  // jobDir is this sheet's own: loaded from the store, or a new draft's name that SaveDraft has
  // reserved (its "Drafts" directory made exclusively, no job of the sender bearing it).
  bool claimed = false;
  std::atomic<int32_t> cancel{0};  // -1 stops the packing
};

// Result codes of SaveDraft and SendMessage besides 0.
enum : int {
  kSendSelf = -99,
  kSendNoReceiver = -100,
  kSendBadAddress = -101,
  kSendTooBig = -102,
  kSendTooManyReceivers = -103,  // more than kMaxReceivers different receivers (TooManyReceiversText)
  kSendDeclined = -2,  // no subject and the user said No, or the packing failed
  kSendNoInfo = -10,
  kSendRenameFailed = -6,
};

// The largest total of attachment sizes a message may carry.
constexpr int64_t kMaxMessageBytes = 0x7FFFFFFF;
constexpr int kMaxMessageAttachments = kMaxAttachments - 1;

// The size an attachment counts with: a file's size, a folder's recursive GetDirSize; -1 when the
// path cannot be examined (or is a symbolic link or special file).
int64_t AttachmentSize(const std::string& path);

// Appends paths to list while it has room for kMaxMessageAttachments, each with the size of the
// same index in sizes (0 when sizes is shorter, clamped to 0 .. INT32_MAX); a path longer than
// kAttNameCap is skipped.
void AppendAttachments(AttachmentList& list, const std::vector<std::string>& paths,
                       const std::vector<int64_t>& sizes);

// A new empty draft: folder "Drafts", no account, mode 2, editable, jobDir "T<seconds>.<ms>" of
// the current time (also the job's jobId), an empty attachment list; marked modified.
void NewDraft(MessageSheet* sheet);

// Shows a stored message: reads "info" and "letter" of root/account/folder/jobDir (failures leave
// the fields empty). mode 1 for "Inbox" and "Incoming"; editable only for "Drafts" when
// standalone is 0.
void LoadMessage(MessageSheet* sheet, const std::string& root, const std::string& account,
                 const std::string& folder, const std::string& jobDir, int standalone);

// Saves the draft into root's "Drafts" under its "Q" name (info and letter). A new draft's name is
// reserved first, so that commands started at the same moment never share one: its "T" directory
// in "Drafts" is made exclusively, and while that name is taken (by a directory there, its "Q"
// name there, or the sender's "Outgoing" job of either name) the next millisecond's name is tried.
// Returns 0, or -1 (the draft directory path cannot be built, or no free name), -2 (info path),
// -3 / -4 (rename paths), -5 (the rename failed; jobDir keeps its "Q" name).
int SaveDraft(MessageSheet* sheet, const std::string& root, const DraftFields& fields);

// Sends the saved draft of sheet (SaveDraft must have run with the same fields): validates it,
// builds the outgoing job, hands it to the engine, removes the draft, loads the sent message and
// adds the people to the contacts. progress (optional) follows the packing. A To text naming
// more than kMaxReceivers different receivers is refused before anything is built (nothing is
// queued). Returns 0, or kSendTooManyReceivers, kSendSelf, kSendNoReceiver, kSendBadAddress, kSendTooBig, -2 (declined or packing failed), -1,
// -3, -4, -5 (a path cannot be built), -6 (rename failed), -10 (info file not written). On
// success *queuedDir (optional) receives the job directory's full path.
int SendMessage(MessageSheet* sheet, const std::string& root, const DraftFields& fields,
                PackageProgressFn progress, void* ctx, std::string* queuedDir);

// The text told to the user for a PackFiles failure (empty for -300, which tells nothing);
// badName is the entry a KT_PKG_NAME_UNSENDABLE names, or for -460 the attachment that cannot be
// examined (one that vanished since it was attached), which the text then names.
std::string PackFailureText(int code, const std::string& badName = std::string());
// The first attachment of list (after the letter, entry 0) that is gone or is neither a file nor
// a folder; empty when there is none.
std::string UnexaminableAttachment(const AttachmentList& list);
