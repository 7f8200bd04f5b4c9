#include "frontend/close_question.h"

#include "engine/message_box.h"
#include "frontend/send_message.h"

int CloseSheet(MessageSheet* sheet, const std::string& root, const DraftFields& fields) {
  if (sheet->sending) {
    sheet->cancel = -1;
    return kCloseCancelledPack;
  }
  if (!sheet->editable) return kCloseNothing;
  int answer = EngineAskBox("Do you want to save the changes to your Cargolane?", "Save Changes", KT_MB_YESNOCANCEL);
  if (answer == KT_IDCANCEL) return kCloseKeepOpen;
  if (answer != KT_IDYES) return kCloseNothing;
  int rc = SaveDraft(sheet, root, fields);
  return rc == 0 ? kCloseSaved : rc;
}
