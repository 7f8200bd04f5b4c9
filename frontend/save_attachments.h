// Save Attachments and Extract: what the user is told after the attachments of a received message
// were written into a folder of their choice (frontend/extract.h does the writing).
//
// Threads: any; the texts go through EngineMessageBox.
#pragma once

#include <string>

// The text for ExtractAttachments's result: 0 or more "Attachments successfully extracted!";
// -220 "Sorry. Couldn't find the data file on your hard drive!"; -280 "Sorry. Couldn't create a
// directory on your hard drive."; any other "Sorry. Some of the files were not successfully
// extracted!".
std::string ExtractResultText(int rc);

// Shows ExtractResultText(rc) (caption "Cargolane"); nothing for KT_ERROR_CANCELLED.
void TellExtractResult(int rc);

// Whether the job directory's "data" path can be built; else "Cannot figure out data file name" is
// shown and false returned.
bool CheckDataPath(const std::string& root, const std::string& account, const std::string& folder,
                   const std::string& jobDir);
