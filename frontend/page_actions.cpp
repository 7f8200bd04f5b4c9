/*
 * Runs the Save and Send buttons: each stores the draft first, and a send then packs the message
 * and tidies up after a cancel. The worker's result is passed back unchanged, and TellDelivery is
 * left to the caller.
 */
#include "frontend/page_actions.h"

#include "engine/message_box.h"
#include "store/mail_store.h"

int SaveFromPage(MessageSheet* sheet, const std::string& root, const DraftFields& fields) {
  int rc = SaveDraft(sheet, root, fields);
  if (rc != 0) EngineMessageBox("Failed to save the Cargolane!", "Cargolane", KT_MB_OK);
  return rc;
}

std::string DeliveryNoticeText(const Job& job) {
  std::string text = "The mail will be delivered to account: \n";
  const int n = job.nReceivers < kMaxReceivers ? job.nReceivers : kMaxReceivers;
  for (int i = 0; i < n; ++i) text += job.receiverEmail[i] + "\n";
  return text;
}

int SendFromPage(MessageSheet* sheet, const std::string& root, const DraftFields& fields,
                 PackageProgressFn progress, void* ctx) {
  SaveFromPage(sheet, root, fields);
  const std::string sender = sheet->job.senderEmail;
  std::string tName = sheet->jobDir;
  // Only the first letter changes, so "X12" gives "T12". The name is taken before SendMessage,
  // which receives the sheet for writing.
  if (!tName.empty()) tName[0] = 'T';
  int rc = SendMessage(sheet, root, fields, progress, ctx, nullptr);
  if (rc != 0) {
    // Any other failure leaves the directory in place.
    if (sheet->cancel.load() == -1) RemoveJobDir(root, sender, kFolderOutgoing, tName);
    return rc;
  }
  return 0;
}

void TellDelivery(const Job& job) { EngineMessageBox(DeliveryNoticeText(job), "Cargolane", KT_MB_OK); }
