// Message commands: send, folders, list, show, extract.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "cli/cli.h"
#include "frontend/delete_mail.h"
#include "frontend/extract.h"
#include "frontend/message_list.h"
#include "frontend/receivers.h"
#include "frontend/send_message.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "model/job.h"
#include "platform/file_layer.h"
#include "store/accounts.h"
#include "store/atomic_save.h"
#include "store/copy.h"
#include "store/inbox_unpack.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "store/package_reader.h"
#include "store/paths.h"

namespace cli {

namespace {

// An absolute form of path without resolving links (the mail root becomes the current directory
// once the front end starts).
std::string Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool IsKnownFolder(const std::string& folder) {
  return FolderKind(folder) != 0;
}

// Texts of a received message come from another person: control characters (which a terminal
// would obey) are shown as "?"; line feeds and tabs stay only where keepLines is set.
std::string Printable(const std::string& text, bool keepLines = false) {
  std::string out = text;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 || u == 0x7F) && !(keepLines && (c == '\n' || c == '\t'))) c = '?';
  }
  return out;
}

void ProgressLine(void* ctx, int percent) {
  int* last = static_cast<int*>(ctx);
  if (percent / 10 == *last / 10) return;
  *last = percent;
  std::fprintf(stderr, "packing %d%%\r", percent);
}

}  // namespace

int CmdSend(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(
          args,
          {{"from", true}, {"to", true, true}, {"subject", true}, {"message", true}, {"message-file", true}},
          &p, &error)) {
    return Fail(2, error);
  }
  if (p.help) {
    return Usage(
        "usage: cargolane-cli send [--from EMAIL] --to ADDRESSES [--subject TEXT]\n"
        "                          [--message TEXT | --message-file FILE] [FILE|FOLDER]...\n"
        "\n"
        "Builds the message as the desktop client's Send does and queues it in the sender's\n"
        "\"Outgoing\" folder; the engine (the run command) delivers it. --to takes addresses separated\n"
        "by \",\" or \";\" and may be repeated; at most 10 receivers and 50 attachments, less than two\n"
        "gigabytes in all. Prints the queued job directory.\n");
  }
  if (p.positional.size() > static_cast<size_t>(kMaxMessageAttachments)) {
    return Fail(1, "a message carries at most 50 attachments");
  }
  if (p.Has("message") && p.Has("message-file"))
    return Fail(2, "--message and --message-file exclude each other");
  DraftFields fields;
  for (const std::string& to : p.All("to")) {
    for (std::string& r : SplitReceiverText(to)) fields.receivers.push_back(std::move(r));
  }
  fields.subject = p.Get("subject");
  fields.body = p.Get("message");
  if (p.Has("message-file") && ReadWholeFile(p.Get("message-file"), &fields.body) != 0) {
    return Fail(1, "can't read " + p.Get("message-file"));
  }
  for (const std::string& path : p.positional) {
    std::string full = Absolute(path);
    int64_t size = AttachmentSize(full);
    if (size < 0) {
      Log(40, "can't open [%s]\n", full.c_str());
      return Fail(1, "Can't open this file: " + path);
    }
    fields.attachmentPaths.push_back(full);
    fields.attachmentSizes.push_back(size);
  }
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  AccountListPtr list = LoadAccountList();
  if (!list) return 1;
  AccountInfo* from = ChooseAccount(list.get(), p.Get("from"));
  if (!from) return 1;
  fields.from = from->email;

  MessageSheet sheet;
  NewDraft(&sheet);
  int rc = SaveDraft(&sheet, KTRootDir, fields);
  if (rc != 0) return Fail(1, "Failed to save the Cargolane! (code " + std::to_string(rc) + ")");
  int last = -10;
  std::string queued;
  rc = SendMessage(&sheet, KTRootDir, fields, ProgressLine, &last, &queued);
  if (last >= 0) std::fputs("\n", stderr);
  if (rc != 0) return Fail(1, "the message was not sent (code " + std::to_string(rc) + ")");
  std::printf("The mail will be delivered to account: \n");
  for (int i = 0; i < sheet.job.nReceivers; ++i) std::printf("%s\n", sheet.job.receiverEmail[i].c_str());
  std::printf("queued %s\n", queued.c_str());
  return 0;
}

int CmdFolders(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {}, &p, &error)) return Fail(2, error);
  if (p.help) {
    return Usage(
        "usage: cargolane-cli folders\n\nLists every account's folders and the drafts folder, each with its "
        "number of messages and of unread messages.\n");
  }
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  AccountListPtr list = LoadAccountList();
  if (!list) return 1;
  for (int i = 0; i < list->count; ++i) {
    const AccountInfo& a = *list->accounts[i];
    std::printf("%s\n", a.email.c_str());
    for (const FolderCount& c : CountFolders(KTRootDir, a.email)) {
      std::printf("  %-9s %d messages, %d unread\n", c.folder.c_str(), c.messages, c.unread);
    }
  }
  for (const FolderCount& c : CountFolders(KTRootDir, "")) {
    std::printf("%s %d messages\n", c.folder.c_str(), c.messages);
  }
  return 0;
}

int CmdList(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {{"account", true}}, &p, &error)) return Fail(2, error);
  if (p.help) {
    return Usage(
        "usage: cargolane-cli list [--account EMAIL] FOLDER\n\nFOLDER is Inbox, Sent, Incoming, Outgoing or "
        "Drafts. One line per message: the job directory, then the folder's columns, tab-separated;\nunread "
        "messages are marked with \"*\".\n");
  }
  if (p.positional.size() != 1) return Fail(2, "list needs one FOLDER");
  const std::string folder = p.positional[0];
  if (!IsKnownFolder(folder)) return Fail(2, "unknown folder " + folder);
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  AccountListPtr list = LoadAccountList();
  if (!list) return 1;
  const AccountInfo* account = nullptr;
  if (folder != kFolderDrafts) {
    account = ChooseAccount(list.get(), p.Get("account"));
    if (!account) return 1;
  }
  std::vector<MessageRow> rows;
  const std::string email = account ? account->email : "";
  if (ListMessages(KTRootDir, email, folder, &rows) < 0) return Fail(1, "can't list folder " + folder);
  std::vector<std::string> columns = FolderColumns(folder);
  std::printf(" \tJob\t%s\t%s\t%s\n", columns[0].c_str(), columns[1].c_str(), columns[2].c_str());
  for (const MessageRow& r : rows) {
    std::printf("%s\t%s\t%s\t%s\t%s\n", (r.stateFlags & 1) ? " " : "*", Printable(r.dirName).c_str(),
                Printable(r.column1).c_str(), Printable(r.column2).c_str(), r.column3.c_str());
  }
  return 0;
}

int CmdShow(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {{"account", true}}, &p, &error)) return Fail(2, error);
  if (p.help) {
    return Usage(
        "usage: cargolane-cli show [--account EMAIL] FOLDER JOB\n\nShows the message in the job directory "
        "JOB "
        "of FOLDER: sender, receivers, subject, status, size, attachments and text.\n");
  }
  if (p.positional.size() != 2) return Fail(2, "show needs FOLDER and JOB");
  const std::string folder = p.positional[0];
  const std::string jobDir = p.positional[1];
  if (!IsKnownFolder(folder)) return Fail(2, "unknown folder " + folder);
  if (!IsStoreComponent(jobDir)) return Fail(2, "bad job name " + jobDir);
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  AccountListPtr list = LoadAccountList();
  if (!list) return 1;
  AccountInfo* account = nullptr;
  if (folder != kFolderDrafts) {
    account = ChooseAccount(list.get(), p.Get("account"));
    if (!account) return 1;
  }
  const std::string email = folder == kFolderDrafts ? "" : account->email;
  std::string infoPath;
  if (MakeJobFilePath(KTRootDir, email, folder, jobDir, kJobInfoFile, infoPath) != 0) {
    return Fail(1, "no message " + jobDir + " in " + folder);
  }
  KTStatInfo st;
  if (KTStat(infoPath, &st) != 0) return Fail(1, "no message " + jobDir + " in " + folder);
  MessageSheet sheet;
  LoadMessage(&sheet, KTRootDir, email, folder, jobDir, 1);
  const Job& job = sheet.job;
  std::string to;
  for (int i = 0; i < job.nReceivers; ++i) to += (i ? ", " : "") + job.receiverEmail[i];
  std::printf("Job:      %s\n", Printable(job.jobId).c_str());
  std::printf("From:     %s\n", Printable(job.senderEmail).c_str());
  std::printf("To:       %s\n", Printable(to).c_str());
  std::printf("Subject:  %s\n", Printable(job.subject.value_or("")).c_str());
  std::printf("Status:   %s (%d)\n", KtCodeName(job.status.load()), job.status.load());
  std::printf("Size:     %d\n", job.fileSize);
  if (!job.expireTime.empty()) std::printf("Expires:  %s\n", Printable(job.expireTime).c_str());
  if (job.attachments) {
    for (int i = 0; i < job.attachments->count; ++i) {
      std::printf("Attach:   %s (%d bytes)\n", Printable(job.attachments->names[i]).c_str(),
                  job.attachments->sizes[i]);
    }
  }
  std::string messageDir;
  if (folder == kFolderInbox && MakeJobPath(KTRootDir, email, folder, jobDir, messageDir) == 0 &&
      IsNotUnpacked(messageDir)) {
    std::printf("Unpacked: no, the package is kept (extract writes the attachments from it)\n");
  }
  std::printf("\n%s", Printable(job.body.value_or(""), true).c_str());
  if (job.body && !job.body->empty() && job.body->back() != '\n') std::printf("\n");
  return 0;
}

int CmdExtract(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {{"account", true}, {"to", true}}, &p, &error)) return Fail(2, error);
  if (p.help) {
    return Usage(
        "usage: cargolane-cli extract [--account EMAIL] --to DIR FOLDER JOB\n\nWrites the attachments of a "
        "received message into DIR: from its package when the job still holds one, else a copy of its\n"
        "unpacked \"files\".\n");
  }
  if (p.positional.size() != 2) return Fail(2, "extract needs FOLDER and JOB");
  if (!p.Has("to")) return Fail(2, "--to DIR is required");
  const std::string folder = p.positional[0];
  const std::string jobDir = p.positional[1];
  if (!IsKnownFolder(folder) || folder == kFolderDrafts) return Fail(2, "unknown folder " + folder);
  if (!IsStoreComponent(jobDir)) return Fail(2, "bad job name " + jobDir);
  const std::string target = Absolute(p.Get("to"));
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  AccountListPtr list = LoadAccountList();
  if (!list) return 1;
  AccountInfo* account = ChooseAccount(list.get(), p.Get("account"));
  if (!account) return 1;
  std::string infoPath;
  KTStatInfo st;
  if (MakeJobFilePath(KTRootDir, account->email, folder, jobDir, kJobInfoFile, infoPath) != 0 ||
      KTStat(infoPath, &st) != 0) {
    return Fail(1, "no message " + jobDir + " in " + folder);
  }
  const int rc = ExtractAttachments(KTRootDir, account->email, folder, jobDir, target, nullptr, nullptr);
  if (rc == KT_ERROR_OPEN) return Fail(1, "Sorry. Couldn't find the data file on your hard drive!");
  if (rc == KT_ERROR_MKDIR) return Fail(1, "Sorry. Couldn't create a directory on your hard drive.");
  if (rc < 0) return Fail(1, "Sorry. Some of the files were not successfully extracted!");
  std::printf("Attachments successfully extracted!\n");
  return 0;
}

int CmdDelete(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {{"account", true}, {"yes", false}}, &p, &error)) return Fail(2, error);
  if (p.help) {
    return Usage(
        "usage: cargolane-cli delete [--account EMAIL] [--yes] FOLDER JOB...\n"
        "\n"
        "Deletes messages. In Inbox, Sent and Drafts the job directories are removed. In Incoming and\n"
        "Outgoing (messages still being transferred, which needs --yes) a job the service knows is\n"
        "marked for cancellation: the engine tells the service and removes it when it next starts (stop\n"
        "a running engine first); a queued message not yet announced is removed at once.\n");
  }
  if (p.positional.size() < 2) return Fail(2, "delete needs FOLDER and at least one JOB");
  const std::string folder = p.positional[0];
  if (!IsKnownFolder(folder)) return Fail(2, "unknown folder " + folder);
  for (size_t i = 1; i < p.positional.size(); ++i) {
    if (!IsStoreComponent(p.positional[i])) return Fail(2, "bad job name " + p.positional[i]);
  }
  const bool transfer = folder == kFolderIncoming || folder == kFolderOutgoing;
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  if (transfer) {
    if (!p.Has("yes")) {
      Log(30, "user cancelled deleting messages\n");
      return Fail(1, "Do you really want to delete the transferring mails? (confirm with --yes)");
    }
    Log(30, "user insisst to remove mails which might be transferring\n");
  }
  AccountListPtr list = LoadAccountList();
  if (!list) return 1;
  std::string email;
  if (folder != kFolderDrafts) {
    AccountInfo* account = ChooseAccount(list.get(), p.Get("account"));
    if (!account) return 1;
    email = account->email;
  }
  for (size_t i = p.positional.size() - 1; i >= 1; --i) {
    const std::string& jobDir = p.positional[i];
    const int rc = DeleteMessage(KTRootDir, email, folder, jobDir);
    if (rc == KT_ERROR_OPEN) return Fail(1, "Sorry, there was a problem reading your disk file (" + jobDir + ")");
    if (rc == KT_ERROR_RMDIR) return Fail(1, "can't remove " + jobDir);
    if (rc < 0) return Fail(1, "can't mark " + jobDir + " for cancellation");
    if (rc == kMailMarkedForCancel) {
      std::printf("%s marked for cancellation\n", jobDir.c_str());
    } else if (rc == kMailCancelRequested) {
      std::printf("%s cancel requested\n", jobDir.c_str());
    } else {
      std::printf("%s deleted\n", jobDir.c_str());
    }
    if (i == 1) break;
  }
  return 0;
}

}  // namespace cli
