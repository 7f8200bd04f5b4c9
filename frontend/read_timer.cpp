/*
 * Decides when a displayed message counts as read and records that in the job's state and the
 * contact file. The timer holds only a flag and a start time; nothing fires by itself, so the
 * owner has to keep calling ReadTimerTick.
 */
#include "frontend/read_timer.h"

#include "frontend/send_message.h"
#include "store/contacts.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "store/paths.h"

bool ReadTimerWanted(const std::string& folder, uint32_t stateFlags) {
  if (folder == kFolderIncoming || folder == kFolderOutgoing) return false;
  return (stateFlags & 1u) == 0;
}

int StartReadTimer(ReadTimer* timer, const MessageSheet& sheet, int64_t nowMs) {
  StopReadTimer(timer);
  if (!ReadTimerWanted(sheet.folder, sheet.job.stateFlags)) return 0;
  timer->running = true;
  timer->startMs = nowMs;
  return 1;
}

void StopReadTimer(ReadTimer* timer) { timer->running = false; }

int64_t ReadTimerRemainingMs(const ReadTimer& timer, int64_t nowMs) {
  if (!timer.running) return -1;
  // Started at 1000, the timer has 2000 left at 4000 and 0 from 6000 on. Stopping at 0 keeps late
  // calls distinct from -1, which means not running.
  int64_t left = timer.startMs + kReadTimerMs - nowMs;
  return left > 0 ? left : 0;
}

int ReadTimerTick(ReadTimer* timer, MessageSheet* sheet, const std::string& root, int64_t nowMs) {
  if (ReadTimerRemainingMs(*timer, nowMs) != 0) return 0;
  // Stopped before marking, so the timer fires once even when marking fails.
  StopReadTimer(timer);
  return MarkMessageRead(sheet, root) == 0 ? 1 : 0;
}

int MarkMessageRead(MessageSheet* sheet, const std::string& root) {
  sheet->job.stateFlags |= 1u;
  std::string infoPath;
  if (MakeJobFilePath(root, sheet->account, sheet->folder, sheet->jobDir, kJobInfoFile, infoPath) != 0) return -1;
  WriteJobState(sheet->job.stateFlags, infoPath);
  AddContactsFromMessage(root.c_str(), kContactFileName, &sheet->job);
  return 0;
}
