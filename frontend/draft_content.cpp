/*
 * Prepares a new message sheet from given content, or the content itself from one path on disk.
 * DraftContentForPath fills a DraftContent that NewDraftWithContent can then put into a sheet.
 */
#include "frontend/draft_content.h"

#include "engine/message_box.h"
#include "frontend/send_message.h"
#include "log/log.h"
#include "model/job.h"

void NewDraftWithContent(MessageSheet* sheet, const DraftContent& content) {
  NewDraft(sheet);
  Job& job = sheet->job;
  if (!content.sender.empty()) {
    SetJobText(job.senderEmail, content.sender, kJobTextCap);
    // The account name is derived from the address by adding "/PC".
    SetJobText(job.senderAcct, content.sender + "/PC", kJobTextCap);
  }
  if (!content.receiver.empty()) {
    SetJobText(job.receiverEmail[0], content.receiver, kJobTextCap);
    SetJobText(job.receiverAcct[0], content.receiver + "/PC", kJobTextCap);
    // Set only with a receiver; otherwise the count stays as NewDraft left it.
    job.nReceivers = 1;
  }
  job.subject = content.subject.substr(0, kSubjectCap);
  job.body = content.body;
  AppendAttachments(*job.attachments, content.attachmentNames, content.attachmentSizes);
  sheet->modified = true;
}

int DraftContentForPath(const std::string& path, DraftContent* out) {
  *out = DraftContent{};
  // A negative size means the path cannot be examined; out has already been reset by then.
  int64_t size = AttachmentSize(path);
  if (size < 0) {
    Log(40, "can't open [%s]\n", path.c_str());
    EngineMessageBox("Can't open this file", "Cargolane", KT_MB_OK);
    return -1;
  }
  out->attachmentNames.push_back(path);
  out->attachmentSizes.push_back(size);
  return 0;
}
