#include "frontend/save_attachments.h"

#include "engine/message_box.h"
#include "model/codes.h"
#include "store/mail_store.h"
#include "store/paths.h"

std::string ExtractResultText(int rc) {
  if (rc >= 0) return "Attachments successfully extracted!";
  if (rc == KT_ERROR_OPEN) return "Sorry. Couldn't find the data file on your hard drive!";
  if (rc == KT_ERROR_MKDIR) return "Sorry. Couldn't create a directory on your hard drive.";
  if (rc == KT_PKG_NAME_REFUSED) {
    return "Sorry. Some of the files were not extracted: their names may not be written on this computer.";
  }
  if (rc == JOB_CHECKSUM_FAILED) {
    return "This message arrived damaged: none of its attachments could be saved. Ask the sender to send it again.";
  }
  return "Sorry. Some of the files were not successfully extracted!";
}

void TellExtractResult(int rc) {
  if (rc == KT_ERROR_CANCELLED) return;  // the user stopped it: nothing to tell
  EngineMessageBox(ExtractResultText(rc), "Cargolane", KT_MB_OK);
}

bool CheckDataPath(const std::string& root, const std::string& account, const std::string& folder,
                   const std::string& jobDir) {
  std::string path;
  // Only the success of building the path matters here; the path itself is discarded.
  if (MakeJobFilePath(root, account, folder, jobDir, kJobDataFile, path) == 0) return true;
  EngineMessageBox("Cannot figure out data file name", "Cargolane", KT_MB_OK);
  return false;
}
