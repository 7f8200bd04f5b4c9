// Reply and Forward: the new draft that answers or passes on a shown message.
//
// The new draft is sent from the local account of the old message: for a received message the
// account it was received for (its receiver at uIndex, else the first receiver), for a sent one
// its sender. A Reply goes to the other side (the old sender for a received message, the first
// receiver for a sent one) without attachments; a Forward goes to nobody yet and carries the old
// attachments: for a sent message its attachment list, for a received one the folder "files" of
// its job directory (the unpacked attachments), none when that folder holds nothing.
//
// Threads: the caller's.
#pragma once

#include <string>

#include "frontend/draft_content.h"

struct MessageSheet;

enum : int { kReply = 1, kForward = 2 };

// ">" before the body and after every line feed of it (just ">" for an empty body).
std::string QuoteBody(const std::string& body);

// "RE: " (kReply) or "FWD: " (kForward): the new window's title and the subject's prefix.
std::string ReplyForwardPrefix(int kind);

// Builds the new draft's content for old (loaded from root). Returns 0 with *out filled; -1 for a
// Forward of an "Inbox" message whose "files" does not exist ("Prior to forwarding you need to
// unpack the mail package. Please double click on any of the mail attachments" is shown).
int BuildReplyForward(const MessageSheet& old, const std::string& root, int kind, DraftContent* out);
