// The message page without windows: what the page shows for a sheet (fill from the job) and what
// it hands to Save and Send (take the fields over), with the rules of which parts each mode shows.
//
// Compose mode is a draft of an editable sheet; display mode everything else. The From list holds
// the account addresses in account-file order; a sender that is not among them is appended.
//
// Threads: the user-interface thread (reads the account file).
#pragma once

#include <string>
#include <vector>

#include "frontend/attachment_rows.h"
#include "frontend/send_message.h"

struct PageView {
  bool compose = false;
  std::vector<std::string> fromList;
  int fromIndex = -1;       // -1: nothing selected (no accounts, no sender)
  std::string toText;       // the receivers joined with ", "
  std::string subject;
  std::string body;         // every line feed shown as CR LF
  std::vector<AttachmentRow> attachments;  // the job's list: names and sizes
  bool showSaveAttachments = false;  // "Inbox" with attachments
  bool showReplyForward = false;     // "Inbox" and "Sent"
  bool extractEnabled = false;       // a received message with attachments
};

// The e-mail addresses of the accounts in root's account file, in file order (empty when none).
std::vector<std::string> AccountAddresses(const std::string& root);

// What the page shows for sheet, with accounts as the From list's addresses.
PageView MessagePageView(const MessageSheet& sheet, const std::vector<std::string>& accounts);

// The compose page's fields as Save and Send take them: the receivers of toText
// (SplitReceiverText), the sender at fromIndex of fromList (empty when out of range), subject and
// body as typed (the body cut after kMaxMessageTextChars characters, frontend/desktop_rules.h), the rows (at most 50) with their sizes taken again from disk. Marks the sheet
// modified.
DraftFields TakeOverFields(MessageSheet* sheet, const std::string& toText, const std::string& subject,
                           const std::string& body, const std::vector<std::string>& fromList, int fromIndex,
                           const std::vector<AttachmentRow>& rows);
