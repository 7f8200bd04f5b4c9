#include "frontend/message_page.h"

#include "frontend/desktop_rules.h"
#include "frontend/receivers.h"
#include "store/accounts.h"
#include "store/mail_store.h"
#include "store/text_utils.h"

std::vector<std::string> AccountAddresses(const std::string& root) {
  std::vector<std::string> out;
  AccountListPtr list = LoadAccounts(root.c_str(), kAccountFileName);
  if (!list) return out;
  for (int i = 0; i < list->count; ++i) out.push_back(list->accounts[i]->email);
  // The addresses are already copied into out, so the result outlives the list.
  FreeAccountList(list);
  return out;
}

PageView MessagePageView(const MessageSheet& sheet, const std::vector<std::string>& accounts) {
  PageView view;
  const Job& job = sheet.job;
  view.compose = sheet.editable;
  const int n = job.nReceivers < kMaxReceivers ? job.nReceivers : kMaxReceivers;
  for (int i = 0; i < n; ++i) {
    std::string address = job.receiverEmail[i];
    if (address.empty()) {
      address = job.receiverAcct[i];
      size_t slash = address.rfind('/');
      if (slash != std::string::npos) address.resize(slash);
    }
    if (!view.toText.empty()) view.toText += ", ";
    view.toText += address;
  }
  if (job.subject) view.subject = *job.subject;
  if (job.body) ToCrLf(job.body->c_str(), &view.body);
  if (job.attachments) {
    for (int i = 0; i < job.attachments->count; ++i)
      view.attachments.push_back({job.attachments->names[i], job.attachments->sizes[i]});
  }
  view.fromList = accounts;
  if (!job.senderEmail.empty()) {
    // fromIndex starts at -1, so the search ends at the first match. An unknown sender is appended
    // to the view's own copy of the list: with two accounts it gets index 2.
    for (size_t i = 0; i < view.fromList.size() && view.fromIndex < 0; ++i)
      if (view.fromList[i] == job.senderEmail) view.fromIndex = static_cast<int>(i);
    if (view.fromIndex < 0) {
      view.fromList.push_back(job.senderEmail);
      view.fromIndex = static_cast<int>(view.fromList.size()) - 1;
    }
  } else if (!view.fromList.empty()) {
    view.fromIndex = 0;
  }
  const bool inbox = sheet.folder == kFolderInbox;
  const bool has = !view.attachments.empty();
  view.showSaveAttachments = !view.compose && inbox && has;
  view.showReplyForward = !view.compose && (inbox || sheet.folder == kFolderSent);
  view.extractEnabled = !view.compose && sheet.mode == 1 && has;
  return view;
}

DraftFields TakeOverFields(MessageSheet* sheet, const std::string& toText, const std::string& subject,
                           const std::string& body, const std::vector<std::string>& fromList, int fromIndex,
                           const std::vector<AttachmentRow>& rows) {
  DraftFields fields;
  fields.receivers = SplitReceiverText(toText);
  if (fromIndex >= 0 && fromIndex < static_cast<int>(fromList.size())) fields.from = fromList[fromIndex];
  fields.subject = subject;
  fields.body = LimitText(body);
  for (const AttachmentRow& row : rows) {
    if (static_cast<int>(fields.attachmentPaths.size()) >= kMaxAttachmentRows) break;
    fields.attachmentPaths.push_back(row.path);
    fields.attachmentSizes.push_back(RowSize(row.path));
  }
  sheet->modified = true;
  return fields;
}
