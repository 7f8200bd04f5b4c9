// The compose page's Save and Send buttons around the sheet's SaveDraft and SendMessage.
//
// Threads: SendFromPage may run on a worker thread while the user-interface thread shows the
// progress window (its boxes go through EngineMessageBox, which blocks only the calling thread);
// the sheet must then not be touched by anyone else until it returns, except for its cancel word.
#pragma once

#include <string>

#include "frontend/send_message.h"

// Save: SaveDraft; when it fails "Failed to save the Cargolane!" is shown. Returns its result
// (the caller rebuilds the folder tree on 0).
int SaveFromPage(MessageSheet* sheet, const std::string& root, const DraftFields& fields);

// Send: SaveFromPage (a failure is shown, the send goes on), then SendMessage with progress. On
// success the caller tells the user with TellDelivery (after closing the progress window). When the
// packing was cancelled (the cancel word holds -1) the half-built "T"
// directory in "Outgoing" is removed, so a cancelled send leaves nothing behind. Returns
// SendMessage's result.
int SendFromPage(MessageSheet* sheet, const std::string& root, const DraftFields& fields,
                 PackageProgressFn progress, void* ctx);

// The notice shown after a successful send: "The mail will be delivered to account: \n" and each
// receiver's address with a line feed.
std::string DeliveryNoticeText(const Job& job);
// Shows DeliveryNoticeText (caption "Cargolane").
void TellDelivery(const Job& job);
