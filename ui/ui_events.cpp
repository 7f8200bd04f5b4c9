#include "ui/ui_events.h"

CUiEvents* UiEvents() {
  static CUiEvents* events = new CUiEvents;  // lives until the process ends
  return events;
}
