// A new draft with content: what Reply, Forward, the command line and dropped files put into a
// fresh "New Message" sheet.
//
// Threads: the caller's; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MessageSheet;

struct DraftContent {
  std::string sender;    // empty: none; else senderEmail, with senderAcct "<sender>/PC"
  std::string receiver;  // empty: none; else receiver 0, account "<receiver>/PC"
  std::string subject;
  std::string body;
  std::vector<std::string> attachmentNames;  // full paths, at most 50 are taken
  std::vector<int64_t> attachmentSizes;      // same order
};

// NewDraft, then the given parts of content. The sheet is marked modified.
void NewDraftWithContent(MessageSheet* sheet, const DraftContent& content);

// The content of a "New Message" window opened for a path of the command line: the path as the
// single attachment with its size (a folder's recursive size). Returns 0; -1 when the path does not
// exist: "Can't open this file" is shown and "can't open [%s]\n" logged at level 40, *out is empty.
int DraftContentForPath(const std::string& path, DraftContent* out);
