#include "frontend/quota_check.h"

#include "engine/engine_ops.h"

bool QuotaTextNow(std::string* text) {
  std::string now;
  if (GetQuotaText(&now) == 0) {
    *text = now;
    return true;
  }
  CheckNow();
  return false;
}

std::string QuotaTextAfterWait() {
  std::string text;
  GetQuotaText(&text);
  return text;
}
