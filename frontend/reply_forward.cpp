#include "frontend/reply_forward.h"

#include "engine/message_box.h"
#include "frontend/send_message.h"
#include "package/package_writer.h"
#include "platform/file_layer.h"
#include "store/mail_store.h"
#include "store/paths.h"

namespace {

// The local account of the old message, which the answer is sent from.
std::string LocalAddress(const MessageSheet& old) {
  const Job& job = old.job;
  if (old.folder != kFolderInbox && old.folder != kFolderIncoming) return job.senderEmail;
  const int n = job.nReceivers < kMaxReceivers ? job.nReceivers : kMaxReceivers;
  // uIndex counts from 1, so 2 selects receiverEmail[1]. Zero, a value above the receiver count or
  // an empty entry falls back to the first receiver.
  if (job.uIndex >= 1 && job.uIndex <= n && !job.receiverEmail[job.uIndex - 1].empty())
    return job.receiverEmail[job.uIndex - 1];
  return n > 0 ? job.receiverEmail[0] : std::string();
}

}  // namespace

std::string QuoteBody(const std::string& body) {
  std::string out = ">";
  // "a\nb" becomes ">a\n>b", and a body ending in a line feed ends with a lone ">".
  for (char c : body) {
    out += c;
    if (c == '\n') out += '>';
  }
  return out;
}

std::string ReplyForwardPrefix(int kind) { return kind == kReply ? "RE: " : "FWD: "; }

int BuildReplyForward(const MessageSheet& old, const std::string& root, int kind, DraftContent* out) {
  *out = DraftContent{};
  const Job& job = old.job;
  std::string filesPath;
  bool haveFiles = MakeJobFilePath(root, old.account, old.folder, old.jobDir, kJobFilesDir, filesPath) == 0;
  KTStatInfo st;
  // The path is looked up only if it could be built, and st is read only after KTLstat succeeded.
  // A plain file of that name does not count.
  haveFiles = haveFiles && KTLstat(filesPath, &st) == 0 && st.isDir;
  // Only "Inbox" needs the folder; elsewhere the job's attachment list is used. On refusal *out
  // has already been reset to an empty draft.
  if (kind == kForward && old.folder == kFolderInbox && !haveFiles) {
    EngineMessageBox(
        "Prior to forwarding you need to unpack the mail package. Please double click on any of the mail "
        "attachments",
        "Cargolane", KT_MB_OK);
    return -1;
  }
  out->sender = LocalAddress(old);
  out->subject = ReplyForwardPrefix(kind) + (job.subject ? *job.subject : std::string());
  out->body = QuoteBody(job.body ? *job.body : std::string());
  if (kind == kReply) {
    const bool received = old.folder == kFolderInbox || old.folder == kFolderIncoming;
    out->receiver = received ? job.senderEmail : (job.nReceivers > 0 ? job.receiverEmail[0] : std::string());
    return 0;
  }
  if (old.folder == kFolderInbox) {
    // The whole folder becomes a single attachment with its total size; a size of zero or below
    // adds none.
    int64_t size = GetDirSize(filesPath, 1);
    if (size > 0) {
      out->attachmentNames.push_back(filesPath);
      out->attachmentSizes.push_back(size);
    }
  } else if (job.attachments) {
    for (int i = 0; i < job.attachments->count; ++i) {
      out->attachmentNames.push_back(job.attachments->names[i]);
      out->attachmentSizes.push_back(job.attachments->sizes[i]);
    }
  }
  return 0;
}
