// Message commands: send, folders, list, show, extract.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "cli/cli.h"
#include "cli/progress.h"
#include "engine/message_box.h"
#include "frontend/delete_mail.h"
#include "frontend/extract.h"
#include "frontend/message_json.h"
#include "frontend/message_list.h"
#include "frontend/receivers.h"
#include "frontend/send_message.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "model/job.h"
#include "package/inbox_unpack.h"
#include "package/package_reader.h"
#include "platform/file_layer.h"
#include "store/accounts.h"
#include "store/atomic_save.h"
#include "store/copy.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "store/paths.h"
#include "store/text_utils.h"

namespace cli {

namespace {

// A folder name is accepted when FolderKind gives it a nonzero kind. The four commands that take
// FOLDER call this first, so a misspelled name ends as a usage error before the store is opened.
bool IsKnownFolder(const std::string& folder) {
  return FolderKind(folder) != 0;
}

// Packing progress, 0..100%: redrawn on a terminal, a plain line per 10% otherwise.
struct PackProgress {
  // Descriptor 2 is tested because progress goes to standard error; standard output may be piped
  // to a script while progress is still drawn on the terminal.
  bool tty = isatty(2) == 1;
  // The last percentage shown, -1 while nothing has been shown. CmdSend reads it after packing to
  // learn whether a progress line must be ended.
  int last = -1;
};

// CmdSend hands this to SendMessage as the progress callback, with its PackProgress as ctx. The
// cast is unchecked, so a caller must pass exactly that type.
void ProgressLine(void* ctx, int percent) {
  auto* p = static_cast<PackProgress*>(ctx);
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // A repeated value is dropped in both modes. Off a terminal a value must also enter a new tenth:
  // after 10 the values 11 to 19 are skipped and 20 is printed, while 100 always gets through
  // once. Integer division makes -1 / 10 equal 0, so a first value of 0 to 9 prints no plain line;
  // on a terminal it is drawn.
  if (percent == p->last || (!p->tty && percent / 10 == p->last / 10 && percent != 100)) return;
  p->last = percent;
  if (p->tty) {
    std::fprintf(stderr, "\rpacking %3d%%", percent);
  } else {
    std::fprintf(stderr, "packing %d%%\n", percent);
  }
}

// One shape serves list, show, extract and delete. Each command registers only the options it
// takes, and the other fields keep these defaults. jobs stays empty for list, holds one name for
// show and extract, and one or more for delete.
struct MessageArgs {
  std::string account;
  std::string folder;
  std::vector<std::string> jobs;
  bool json = false;
  bool yes = false;
  bool force = false;
  std::string to;
};

struct SendArgs {
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string message;
  std::string messageFile;
  std::vector<std::string> paths;
};

// The live jobs of the engine serving this store (over its wake socket), by "email/jobId".
struct LiveJob {
  // CmdList reads a negative offset as a transfer that has not begun and shows "starting". It
  // shows a rate only above 0, so the default -1 leaves the rate out of the text.
  int32_t status = 0;
  int64_t offset = -1;
  int64_t size = 0;
  int64_t rate = -1;
};
// 1 with jobs filled when an engine runs, 0 when none does, -1 when its socket did not answer.
int AskLiveJobs(std::map<std::string, LiveJob>* jobs) {
  std::string reply;
  // Only an answer of 1 comes with a reply to parse. Any other code goes back unchanged with jobs
  // untouched, so the caller can tell an absent engine from a silent one.
  if (const int rc = WakeEngine("jobs", &reply); rc != 1) return rc;
  std::istringstream in(reply);
  std::string word, email, id, dir;
  while (in >> word) {
    if (word != "job") break;
    LiveJob j;
    in >> email >> id >> dir >> j.status >> j.offset >> j.size >> j.rate;
    (*jobs)[email + "/" + id] = j;
  }
  return 1;
}

// The one line for a refused send: the cause and what to do.
std::string SendRefusalText(int rc, const DraftFields& fields, const std::string& boxText) {
  // Codes with a known cause get their own wording here. Any other code falls through to the text
  // a message box would have shown, and the bare number is used only when there was no such text.
  switch (rc) {
    case kSendSelf:
      return "you cannot send a message to yourself (" + fields.from + "); give another receiver with --to";
    case kSendNoReceiver:
      return "no receiver: --to names no e-mail address; give one such as --to bob@example.com";
    case kSendBadAddress: {
      std::string bad;
      for (const std::string& text : fields.receivers) {
        const std::string address = ReceiverAddress(text);
        const std::string email = address.substr(0, address.rfind('/'));
        if (!IsEmailAddress(email)) {
          bad = email;
          break;
        }
      }
      return "\"" + Printable(bad) + "\" is not an e-mail address; give the receiver as name@example.com";
    }
    case kSendTooBig:
      return "the attachments hold more than 2,147,483,647 bytes, the most one message carries; send them in "
             "several messages";
    case kSendTooManyReceivers:
      return "a message goes to at most " + std::to_string(kMaxReceivers) + " receivers; remove some from --to "
             "(nothing was queued)";
    default:
      break;
  }
  if (!boxText.empty()) return Printable(boxText) + " (nothing was queued)";
  return "the message was not queued (code " + std::to_string(rc) + "); see the log";
}

}  // namespace

// The arguments are checked and every path is resolved before StartFrontEnd; the account and the
// receiver count follow, and only then is a draft saved. SendMessage then packs and queues that
// draft. Keep checks that need no store ahead of NewDraft, so that a refusal there has nothing to
// remove.
int CmdSend(const SendArgs& a) {
  if (a.paths.size() > static_cast<size_t>(kMaxMessageAttachments)) {
    return Fail(kExitUsage, "a message carries at most 50 attachments; pack the rest into a folder");
  }
  if (!a.message.empty() && !a.messageFile.empty()) return Fail(kExitUsage, "--message and --message-file exclude each other");
  DraftFields fields;
  for (const std::string& to : a.to) {
    // One --to may hold several addresses, so each is split and all go into one list. The receiver
    // limit further down is counted on that list, not on the number of --to options.
    for (std::string& r : SplitReceiverText(to)) fields.receivers.push_back(std::move(r));
  }
  fields.subject = a.subject;
  fields.body = a.message;
  // The file is read before StartFrontEnd, while a relative name still refers to the directory the
  // user started in. The && keeps the --message text when no file is given.
  if (!a.messageFile.empty() && ReadWholeFile(a.messageFile, &fields.body) != 0) {
    return Fail(kExitFailure, "cannot read " + a.messageFile);
  }
  for (const std::string& path : a.paths) {
    // The path is made absolute now because the front end later makes the mail root the current
    // directory, where a relative path would name something else. The error still shows the path
    // as the user typed it.
    std::string full = AbsolutePath(path);
    int64_t size = AttachmentSize(full);
    if (size < 0) return Fail(kExitFailure, "no file or folder " + path);
    // Paths and sizes are parallel lists: entry i of one belongs to entry i of the other, so both
    // must be pushed together.
    fields.attachmentPaths.push_back(full);
    fields.attachmentSizes.push_back(size);
  }
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  AccountListPtr list = LoadAccountList();
  if (!list) return kExitFailure;
  int code = 0;
  AccountInfo* from = ChooseAccount(list.get(), a.from, &code);
  if (!from) return code;
  fields.from = from->email;

  // A message to more receivers than one carries is refused before anything is written.
  if (const int count = CountReceivers(fields.receivers); count > kMaxReceivers) {
    // The text gives the excess as well: with a limit of 10 and 12 receivers named it says to
    // remove 2.
    return Fail(kExitFailure, "a message goes to at most " + std::to_string(kMaxReceivers) + " receivers and --to names " +
                                  std::to_string(count) + "; remove " + std::to_string(count - kMaxReceivers) +
                                  " or send it twice (nothing was queued)");
  }

  MessageSheet sheet;
  NewDraft(&sheet);
  int rc = SaveDraft(&sheet, KTRootDir, fields);
  if (rc != 0) return Fail(kExitFailure, "the message could not be written into " + KTRootDir + " (" + KtCodeName(rc) + ")");
  PackProgress progress;
  std::string queued;
  // The refusals come as the desktop's boxes: the command says them in its own one line.
  std::string boxText;
  // Boxes would need someone to answer them, so a yes/no question is answered yes and the text of
  // any other box is kept for SendRefusalText, the last one winning. The handler refers to the
  // local boxText and must not be called once this function has returned, which is why
  // UseLineBoxes follows SendMessage before any return.
  SetMessageBoxHandler([&boxText](const std::string& text, const std::string&, int flags) {
    if (flags == KT_MB_YESNO) return KT_IDYES;  // no subject: sent anyway, as asked on the command line
    boxText = text;
    return KT_IDOK;
  });
  rc = SendMessage(&sheet, KTRootDir, fields, ProgressLine, &progress, &queued);
  UseLineBoxes();
  // The terminal line is redrawn with a carriage return and has no line end of its own. The
  // newline keeps the next output off it, and is left out when nothing was drawn.
  if (progress.tty && progress.last >= 0) std::fputs("\n", stderr);
  if (rc != 0) {
    // The draft was this command's own: a refused message leaves nothing behind.
    std::string draft;
    // Drafts belong to no account, hence the empty address. RemoveTree deletes a whole directory,
    // so it runs only when the sheet has a job name and a path could be built from it.
    if (!sheet.jobDir.empty() && MakeJobPath(KTRootDir, "", kFolderDrafts, sheet.jobDir, draft) == 0) RemoveTree(draft);
    return Fail(kExitFailure, SendRefusalText(rc, fields, boxText));
  }
  std::printf("The mail will be delivered to account: \n");
  for (int i = 0; i < sheet.job.nReceivers; ++i) std::printf("%s\n", sheet.job.receiverEmail[i].c_str());
  std::printf("queued %s\n", queued.c_str());
  // The message is already queued at this point, so an engine that cannot be woken adds a line of
  // text but does not change the exit code.
  if (const int woke = WakeEngine("sync"); woke != 1) std::printf("%s\n", UnheardWakeText(woke).c_str());
  return kExitOk;
}

int CmdFolders() {
  int started = StartReadOnly(false);
  // StartReadOnly has three outcomes here: -1 ends the command successfully with no output, 0 lets
  // it go on, and any other value is the exit code.
  if (started == -1) return kExitOk;
  if (started != 0) return started;
  AccountListPtr list = LoadAccountList();
  if (!list) return kExitFailure;
  for (int i = 0; i < list->count; ++i) {
    const AccountInfo& a = *list->accounts[i];
    std::printf("%s\n", a.email.c_str());
    for (const FolderCount& c : CountFolders(KTRootDir, a.email)) {
      std::printf("  %-9s %d messages, %d unread\n", c.folder.c_str(), c.messages, c.unread);
    }
  }
  // The empty address asks for the folders that belong to no account, as the other commands do for
  // Drafts. They are printed once, after all the accounts, without an unread count.
  for (const FolderCount& c : CountFolders(KTRootDir, "")) {
    std::printf("%s %d messages\n", c.folder.c_str(), c.messages);
  }
  return kExitOk;
}

// The account a message command names, or null (code set).
const AccountInfo* AccountFor(AccountList* list, const MessageArgs& a, int* code) {
  // Null has two meanings: for Drafts no account is needed and code is left alone, otherwise the
  // choice failed and code is set. Callers must test the folder before treating null as an error,
  // or listing Drafts would stop at once with code 0.
  if (a.folder == kFolderDrafts) return nullptr;
  return ChooseAccount(list, a.account, code);
}

int CmdList(const MessageArgs& a) {
  if (!IsKnownFolder(a.folder)) return Fail(kExitUsage, "no folder " + a.folder + "; give Inbox, Sent, Incoming, Outgoing or Drafts");
  if (int rc = StartReadOnly(true); rc != 0) return rc;
  AccountListPtr list = LoadAccountList();
  if (!list) return kExitFailure;
  int code = 0;
  const AccountInfo* account = AccountFor(list.get(), a, &code);
  if (a.folder != kFolderDrafts && !account) return code;
  std::vector<MessageRow> rows;
  const std::string email = account ? account->email : "";
  if (ListMessages(KTRootDir, email, a.folder, &rows) < 0) return Fail(kExitFailure, "cannot list " + a.folder + " of " + email);
  const bool transfer = a.folder == kFolderIncoming || a.folder == kFolderOutgoing;
  std::map<std::string, LiveJob> live;
  // The engine is asked only for Incoming and Outgoing. For the other folders live stays empty and
  // its socket is not used.
  const int asked = transfer ? AskLiveJobs(&live) : 0;
  const bool engine = asked == 1;
  const char* idle = transfer && !engine && EngineUnanswered(asked) ? "waiting (the engine did not answer)"
                                                                   : "waiting (no engine runs)";
  // The "Processed" column of a transfer, from the engine that runs it.
  auto processed = [&](const MessageRow& r, const LiveJob** job) {
    *job = nullptr;
    // The engine's jobs are keyed by address and job id, so a row finds its transfer when its
    // directory name equals that id. The tests below run from least to most known: no engine gives
    // the idle text, an engine without this job gives "queued", a negative offset gives
    // "starting", and the rest get figures.
    auto it = live.find(email + "/" + r.dirName);
    if (it != live.end()) *job = &it->second;
    if (!engine) return std::string(idle);
    if (!*job) return std::string("queued");
    ProgressRow p;
    p.outgoing = a.folder == kFolderOutgoing;
    p.done = (*job)->offset;
    p.size = (*job)->size;
    p.rate = (*job)->rate;
    if (p.done < 0) return std::string("starting");
    std::string text = std::to_string(ProgressPercent(p)) + "% " + HumanBytes(p.done) + " of " + HumanBytes(p.size);
    if (p.rate > 0) text += ", " + RateText(p.rate);
    return text;
  };
  if (a.json) {
    for (const MessageRow& r : rows) {
      // The keys and types every message has, in list and show alike (README: "JSON output").
      std::vector<std::string> to;
      for (std::string& one : SplitReceiverText(r.receivers)) to.push_back(std::move(one));
      // "read" is the lowest bit of stateFlags alone: flags 5 count as read, flags 4 as unread. An
      // empty folder prints no object at all.
      nlohmann::json m = {{"folder", a.folder},
                          {"job", r.dirName},
                          {"from", r.senderEmail},
                          {"to", to},
                          {"subject", r.subject},
                          {"size", r.fileSize},
                          {"read", (r.stateFlags & 1) != 0},
                          {"status", KtCodeName(r.status)},
                          {"statusCode", r.status},
                          {"state", StatusWords(r.status, a.folder)},
                          {"damaged", r.damaged},
                          {"date", IsoTime(static_cast<time_t>(r.modified))}};
      if (transfer) {
        const LiveJob* job = nullptr;
        // processed also sets job, so it must run before the two lines below use it. Without a
        // live job both bytes and rate are -1.
        m["progress"] = processed(r, &job);
        m["bytes"] = job ? job->offset : -1;
        m["rate"] = job ? job->rate : -1;
      }
      // With an indent of -1 each object stays on one line, so a script can read line by line. The
      // replace handler substitutes bytes that are not valid UTF-8, where the library's default
      // would throw and end the listing.
      std::printf("%s\n", m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    return kExitOk;
  }
  std::vector<std::string> columns = FolderColumns(a.folder);
  // FolderColumns must give at least three titles. The blank first cell stands over the unread
  // mark.
  std::printf(" \tJob\t%s\t%s\t%s\n", columns[0].c_str(), columns[1].c_str(), columns[2].c_str());
  for (const MessageRow& r : rows) {
    const LiveJob* job = nullptr;
    // In a transfer folder the engine's progress takes the place of the stored second column.
    std::string col2 = transfer ? processed(r, &job) : r.column2;
    std::printf("%s\t%s\t%s\t%s\t%s\n", (r.stateFlags & 1) ? " " : "*", Printable(r.dirName).c_str(),
                Printable(r.column1).c_str(), Printable(col2).c_str(), r.column3.c_str());
  }
  return kExitOk;
}

int CmdShow(const MessageArgs& a) {
  if (!IsKnownFolder(a.folder)) return Fail(kExitUsage, "no folder " + a.folder + "; give Inbox, Sent, Incoming, Outgoing or Drafts");
  const std::string jobDir = a.jobs.empty() ? "" : a.jobs[0];
  // The job name becomes part of a path, so it is tested before any path is built. A missing job
  // arrives as the empty string and meets the same test.
  if (!IsStoreComponent(jobDir)) return Fail(kExitUsage, "bad job name " + jobDir);
  if (int rc = StartReadOnly(true); rc != 0) return rc;
  AccountListPtr list = LoadAccountList();
  if (!list) return kExitFailure;
  int code = 0;
  const AccountInfo* account = AccountFor(list.get(), a, &code);
  if (a.folder != kFolderDrafts && !account) return code;
  const std::string email = account ? account->email : "";
  std::string infoPath;
  KTStatInfo st;
  // The message exists if its job information file does. This is settled before LoadMessage, so a
  // wrong name gets its own error and not a printout of an empty sheet.
  if (MakeJobFilePath(KTRootDir, email, a.folder, jobDir, kJobInfoFile, infoPath) != 0 || KTStat(infoPath, &st) != 0) {
    return Fail(kExitFailure, "no message " + jobDir + " in " + a.folder + " (see list " + a.folder + ")");
  }
  MessageSheet sheet;
  LoadMessage(&sheet, KTRootDir, email, a.folder, jobDir, 1);
  const Job& job = sheet.job;
  std::string dirPath;
  MakeJobPath(KTRootDir, email, a.folder, jobDir, dirPath);
  const bool received = a.folder == kFolderInbox;
  // Both states are looked up only for Inbox, and the second only when the first is false, so at
  // most one is true. Elsewhere both are false, which is why the "unpacked" value also tests
  // received: a Sent message is neither damaged nor reported as unpacked.
  const bool damaged = received && IsDamaged(dirPath);
  const bool notUnpacked = received && !damaged && IsNotUnpacked(dirPath);
  std::vector<std::string> receivers;
  for (int i = 0; i < job.nReceivers; ++i) receivers.push_back(job.receiverEmail[i]);
  KTStatInfo dirStat;
  const int64_t modified = KTStat(dirPath, &dirStat) == 0 ? static_cast<int64_t>(dirStat.mtime) : 0;
  // Empty when the service's text gives no time. JSON then carries null, while the text form falls
  // back to the raw text if there is any.
  const std::string expires = IsoTimeOfServiceText(job.expireTime);
  if (a.json) {
    nlohmann::json m = {{"folder", a.folder},
                        {"job", jobDir},
                        {"from", job.senderEmail},
                        {"to", receivers},
                        {"subject", job.subject.value_or("")},
                        {"size", job.fileSize},
                        {"read", (job.stateFlags & 1) != 0},
                        {"status", KtCodeName(job.status.load())},
                        {"statusCode", job.status.load()},
                        {"state", StatusWords(job.status.load(), a.folder)},
                        {"damaged", damaged},
                        {"date", IsoTime(static_cast<time_t>(modified))},
                        {"expires", expires.empty() ? nlohmann::json(nullptr) : nlohmann::json(expires)},
                        {"text", job.body.value_or("")},
                        {"unpacked", received && !damaged && !notUnpacked}};
    nlohmann::json atts = nlohmann::json::array();
    if (job.attachments) {
      for (int i = 0; i < job.attachments->count; ++i) {
        atts.push_back({{"name", LocalAttachmentName(job.attachments->names[i])}, {"size", job.attachments->sizes[i]}});
      }
    }
    // The key is always present, as an empty array when the message has no attachments; "files"
    // appears only for an unpacked Inbox message.
    m["attachments"] = atts;
    if (received && !damaged && !notUnpacked) m["files"] = dirPath + "/files";
    std::printf("%s\n", m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return kExitOk;
  }
  std::string to;
  for (size_t i = 0; i < receivers.size(); ++i) to += (i ? ", " : "") + receivers[i];
  std::printf("Job:      %s\n", Printable(job.jobId).c_str());
  std::printf("From:     %s\n", Printable(job.senderEmail).c_str());
  std::printf("To:       %s\n", Printable(to).c_str());
  std::printf("Subject:  %s\n", Printable(job.subject.value_or("")).c_str());
  std::printf("Status:   %s (%s, %d)\n", StatusWords(job.status.load(), a.folder).c_str(), KtCodeName(job.status.load()),
              job.status.load());
  std::printf("Size:     %s (%d bytes)\n", HumanBytes(job.fileSize).c_str(), job.fileSize);
  if (modified != 0) std::printf("Date:     %s\n", IsoTime(static_cast<time_t>(modified)).c_str());
  if (!expires.empty()) {
    std::printf("Expires:  %s\n", expires.c_str());
  } else if (!job.expireTime.empty()) {
    std::printf("Expires:  %s\n", Printable(job.expireTime).c_str());
  }
  if (damaged) {
    std::printf("Damaged:  yes, its package failed its check; none of its attachments were saved\n");
  } else if (notUnpacked) {
    std::printf("Unpacked: no (extract --to DIR Inbox %s tries again)\n", Printable(jobDir).c_str());
  }
  if (job.attachments) {
    for (int i = 0; i < job.attachments->count; ++i) {
      std::printf("Attach:   %s (%d bytes)\n", Printable(LocalAttachmentName(job.attachments->names[i])).c_str(),
                  job.attachments->sizes[i]);
    }
  }
  if (received && !damaged && !notUnpacked && job.attachments && job.attachments->count > 0) {
    std::printf("Files:    %s/files\n", Printable(dirPath).c_str());
  }
  std::printf("\n%s", Printable(job.body.value_or(""), true).c_str());
  // A text without a final newline gets one, so the next output starts on a fresh line. An empty
  // text needs none.
  if (job.body && !job.body->empty() && job.body->back() != '\n') std::printf("\n");
  return kExitOk;
}

int CmdExtract(const MessageArgs& a) {
  // Drafts is refused here, so the account chosen below is always required and null can only mean
  // failure.
  if (!IsKnownFolder(a.folder) || a.folder == kFolderDrafts) {
    return Fail(kExitUsage, "no folder " + a.folder + " with attachments; give Inbox, Sent, Incoming or Outgoing");
  }
  const std::string jobDir = a.jobs.empty() ? "" : a.jobs[0];
  if (!IsStoreComponent(jobDir)) return Fail(kExitUsage, "bad job name " + jobDir);
  // As in CmdSend, this must come before StartFrontEnd, or a relative --to would be taken from the
  // mail root.
  const std::string target = AbsolutePath(a.to);
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  AccountListPtr list = LoadAccountList();
  if (!list) return kExitFailure;
  int code = 0;
  AccountInfo* account = ChooseAccount(list.get(), a.account, &code);
  if (!account) return code;
  std::string infoPath;
  KTStatInfo st;
  if (MakeJobFilePath(KTRootDir, account->email, a.folder, jobDir, kJobInfoFile, infoPath) != 0 ||
      KTStat(infoPath, &st) != 0) {
    return Fail(kExitFailure, "no message " + jobDir + " in " + a.folder + " (see list " + a.folder + ")");
  }
  // What the message writes at the top of the target: nothing there is replaced unless --force.
  std::vector<std::string> tops;
  {
    MessageSheet sheet;
    LoadMessage(&sheet, KTRootDir, account->email, a.folder, jobDir, 1);
    if (sheet.job.attachments) {
      for (int i = 0; i < sheet.job.attachments->count; ++i) {
        std::string name = LocalAttachmentName(sheet.job.attachments->names[i]);
        // An absolute name keeps only its last part and any other name its first: "/data/photos"
        // gives "photos", and "photos/may/a.jpg" also gives "photos". A name without a slash stays
        // whole, and an empty result is skipped.
        if (!name.empty() && name[0] == '/') {
          name = name.substr(name.rfind('/') + 1);
        } else {
          name = name.substr(0, name.find('/'));
        }
        if (!name.empty()) tops.push_back(name);
      }
    }
  }
  if (!a.force) {
    std::string present;
    // The loop goes through all the names before failing, so one run reports every conflict. It
    // comes before ExtractAttachments, which is what makes "nothing was written" true.
    for (const std::string& name : tops) {
      KTStatInfo there;
      if (KTLstat(target + "/" + name, &there) == 0) present += (present.empty() ? "" : ", ") + Printable(name);
    }
    if (!present.empty()) {
      return Fail(kExitFailure, target + " holds " + present + " already; nothing was written (give --force to "
                                "replace, or another --to)");
    }
  }
  ExtractReport report;
  const int rc =
      ExtractAttachments(KTRootDir, account->email, a.folder, jobDir, target, nullptr, nullptr, &report);
  std::string badNames;
  for (const std::string& name : report.badNames) badNames += (badNames.empty() ? "" : ", ") + Printable(name);
  // The text stays empty when no name was left out, so the messages below can append it without a
  // test.
  if (!badNames.empty()) badNames = "; left out, their names may not be written: " + badNames;
  if (rc == KT_ERROR_LINK_REFUSED) {
    std::string names;
    for (const std::string& name : report.refused) names += (names.empty() ? "" : ", ") + Printable(name);
    return Fail(kExitFailure,
                "not written, a symbolic link stands at its place in " + target + ": " + names + badNames);
  }
  // Attachments were written in this case, but the command still fails so that a script notices
  // the ones left out.
  if (rc == KT_PKG_NAME_REFUSED) {
    return Fail(kExitFailure, "the other attachments were extracted into " + target + badNames);
  }
  if (rc == KT_ERROR_OPEN) return Fail(kExitFailure, "the message " + jobDir + " holds neither its package nor its files");
  if (rc == JOB_CHECKSUM_FAILED) {
    return Fail(kExitFailure, "the message " + jobDir + " arrived damaged: it has nothing to extract; ask the "
                              "sender to send it again");
  }
  if (rc == KT_ERROR_MKDIR) return Fail(kExitFailure, "cannot create " + target + "; choose a directory you may write");
  // The general case must stay behind the named codes, since it would take any negative one of
  // them and lose its specific advice.
  if (rc < 0) {
    return Fail(kExitFailure,
                "some of the files were not extracted into " + target + ": " + UnpackFailureText(rc));
  }
  std::string names;
  for (const std::string& name : tops) names += (names.empty() ? "" : ", ") + Printable(name);
  std::printf("extracted into %s: %s\n", Printable(target).c_str(), names.empty() ? "(no attachments)" : names.c_str());
  return kExitOk;
}

int CmdDelete(const MessageArgs& a) {
  if (!IsKnownFolder(a.folder)) return Fail(kExitUsage, "no folder " + a.folder + "; give Inbox, Sent, Incoming, Outgoing or Drafts");
  // All names are checked before the first deletion: a bad third name leaves the first two
  // messages in place.
  for (const std::string& job : a.jobs) {
    if (!IsStoreComponent(job)) return Fail(kExitUsage, "bad job name " + job);
  }
  const bool transfer = a.folder == kFolderIncoming || a.folder == kFolderOutgoing;
  if (transfer && !a.yes) {
    return Fail(kExitUsage, "deleting messages under transfer cancels them; confirm with --yes");
  }
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  if (transfer) Log(30, "user insisst to remove mails which might be transferring\n");
  AccountListPtr list = LoadAccountList();
  if (!list) return kExitFailure;
  std::string email;
  if (a.folder != kFolderDrafts) {
    int code = 0;
    AccountInfo* account = ChooseAccount(list.get(), a.account, &code);
    if (!account) return code;
    email = account->email;
  }
  int failures = 0;
  for (auto it = a.jobs.rbegin(); it != a.jobs.rend(); ++it) {
    // Jobs are taken from last to first, so A B C are handled as C, B, A. A failure is reported
    // and counted, and the loop goes on; Fail is called for its message alone, and the final exit
    // code comes from the count.
    const std::string& jobDir = *it;
    const int rc = DeleteMessage(KTRootDir, email, a.folder, jobDir);
    if (rc < 0) {
      ++failures;
      if (rc == KT_ERROR_OPEN) {
        Fail(kExitFailure, "no readable message " + jobDir + " in " + a.folder + " (see list " + a.folder + ")");
      } else if (rc == KT_ERROR_RMDIR) {
        Fail(kExitFailure, "cannot remove " + jobDir + "; check the mail store's permissions");
      } else {
        Fail(kExitFailure, "cannot mark " + jobDir + " for cancellation");
      }
      continue;
    }
    if (rc == kMailMarkedForCancel || rc == kMailCancelRequested) {
      // A running engine holds the transfer: it cancels it at once and tells the service.
      std::string reply;
      // "cancelled" is claimed only when the engine answered and its reply begins with "ok
      // cancelled". Otherwise the mark stays in the store and the output says just that.
      if (WakeEngine("cancel " + email + " " + jobDir, &reply) == 1 && reply.rfind("ok cancelled", 0) == 0) {
        std::printf("%s cancelled\n", jobDir.c_str());
      } else {
        std::printf("%s marked for cancellation\n", jobDir.c_str());
      }
    } else {
      if (transfer) WakeEngine("sync");
      std::printf("%s deleted\n", jobDir.c_str());
    }
  }
  return failures == 0 ? kExitOk : kExitFailure;
}

void AddMessageCommands(CLI::App& app) {
  // CLI11 writes parsed values into this object after the function has returned, so it is shared
  // and the callbacks keep it alive.
  auto s = std::make_shared<SendArgs>();
  CLI::App* send = app.add_subcommand("send", "send a message with files and folders");
  send->add_option("--from", s->from, "the sending account (needed when there are several)")->type_name("EMAIL");
  // One value per --to: the paths after it are attachments.
  send->add_option("--to", s->to, "receivers, separated by \",\" or \";\" (repeatable)")->required()->allow_extra_args(false)->type_name("ADDRESSES");
  send->add_option("--subject", s->subject, "the subject")->type_name("TEXT");
  send->add_option("--message", s->message, "the text")->type_name("TEXT");
  send->add_option("--message-file", s->messageFile, "a file holding the text")->type_name("FILE");
  send->add_option("PATHS", s->paths, "files and folders to attach (at most 50)");
  send->footer(
      "Packs the message as the desktop client's Send does (packing 0..100% on standard error) and queues it\n"
      "in the sender's \"Outgoing\" folder; a running engine starts at once. At most 10 receivers and 50\n"
      "attachments, at most 2,147,483,647 bytes in all.");
  // The outer callback runs during the parse and only stores the command in gRun. main calls gRun
  // later, once it has made the global paths absolute; running CmdSend here would come too early
  // for that.
  send->callback([s] { gRun = [s] { return CmdSend(*s); }; });

  app.add_subcommand("folders", "list the folders with their message counts")->callback([] { gRun = CmdFolders; });

  struct Def {
    const char* name;
    const char* help;
    int jobs;  // 0 none, 1 one, 2 one or more
    bool json;
    int (*run)(const MessageArgs&);
  } defs[] = {
      {"list", "list the messages of FOLDER (transfers with their live progress)", 0, true, CmdList},
      {"show", "show a message: sender, receivers, subject, status, attachments, text", 1, true, CmdShow},
      {"extract", "write a message's attachments into the folder --to DIR", 1, false, CmdExtract},
      {"delete", "delete messages; in Incoming and Outgoing (with --yes) cancel their transfers", 2, false, CmdDelete},
  };
  for (const Def& d : defs) {
    // Each command gets its own arguments, so options of the same name on two commands do not
    // share a value.
    auto m = std::make_shared<MessageArgs>();
    CLI::App* sub = app.add_subcommand(d.name, d.help);
    sub->add_option("--account", m->account, "the account (needed when there are several)")->type_name("EMAIL");
    sub->add_option("FOLDER", m->folder, "Inbox, Sent, Incoming, Outgoing or Drafts")->required();
    // The target is a vector, which would accept any number of values; expected(1) holds show and
    // extract to one job. delete leaves it out and takes as many as are given.
    if (d.jobs == 1) sub->add_option("JOB", m->jobs, "the message's job directory (see list)")->required()->expected(1);
    if (d.jobs == 2) sub->add_option("JOB", m->jobs, "the messages' job directories (see list)")->required();
    if (d.json) sub->add_flag("--json", m->json, "one JSON object per message");
    // The name is a plain C string, so it is wrapped before comparing; == on the pointers would
    // compare addresses, not text.
    if (std::string(d.name) == "extract") {
      sub->add_option("--to", m->to, "the target folder")->required()->type_name("DIR");
      sub->add_flag("--force", m->force, "replace files and folders of the same names in the target");
    }
    if (std::string(d.name) == "delete") sub->add_flag("--yes", m->yes, "confirm cancelling transfers");
    // The function pointer is copied because defs is local to this function, and the callback runs
    // after it is gone. Capturing d by reference would leave it dangling.
    auto run = d.run;
    sub->callback([m, run] { gRun = [m, run] { return run(*m); }; });
  }
}

}  // namespace cli
