#include "frontend/receivers.h"

#include "model/job.h"

namespace {

std::string_view TrimBlanks(std::string_view text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

}  // namespace

std::vector<std::string> SplitReceiverText(std::string_view toText) {
  std::vector<std::string> out;
  size_t start = 0;
  // A start equal to the size still gives one last, empty piece, which is dropped for lacking "@";
  // the next start lies past the end and stops the loop.
  while (start <= toText.size()) {
    size_t end = toText.find_first_of(",;", start);
    if (end == std::string_view::npos) end = toText.size();
    std::string_view piece = TrimBlanks(toText.substr(start, end - start));
    if (piece.find('@') != std::string_view::npos) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::string ReceiverAddress(std::string_view text) {
  if (text.empty()) return {};
  char last = text.back();
  char open = 0;
  if (last == '>') {
    open = '<';
  } else if (last == '\'') {
    open = '\'';
  } else if (last == '"') {
    open = '"';
  } else {
    return std::string(text);
  }
  std::string_view inner = text.substr(0, text.size() - 1);
  size_t pos = inner.find(open);
  if (pos == std::string_view::npos) return std::string(inner);
  return std::string(inner.substr(pos + 1));
}

int ParseReceivers(const std::vector<std::string>& texts, Job* job) {
  int n = 0;
  for (const std::string& text : texts) {
    if (n >= kMaxReceivers) break;
    std::string address = ReceiverAddress(text);
    if (address.empty()) continue;
    bool seen = false;
    for (int i = 0; i < n && !seen; ++i)
      seen = job->receiverAcct[i] == address || job->receiverEmail[i] == address;
    if (seen) continue;
    size_t slash = address.rfind('/');
    if (slash != std::string::npos) {
      SetJobText(job->receiverAcct[n], address, kJobTextCap);
      SetJobText(job->receiverEmail[n], address.substr(0, slash), kJobTextCap);
    } else {
      SetJobText(job->receiverEmail[n], address, kJobTextCap);
      SetJobText(job->receiverAcct[n], address + "/PC", kJobTextCap);
    }
    ++n;
  }
  // Clears what an earlier, longer receiver list may have left behind.
  for (int i = n; i < kMaxReceivers; ++i) {
    job->receiverAcct[i].clear();
    job->receiverEmail[i].clear();
  }
  job->nReceivers = n;
  return n;
}

int CountReceivers(const std::vector<std::string>& texts) {
  std::vector<std::string> seen;
  for (const std::string& text : texts) {
    std::string address = ReceiverAddress(text);
    if (address.empty()) continue;
    // "ann@example.net" and "ann@example.net/PC" are one receiver, as ParseReceivers takes them.
    std::string email = address;
    std::string account = address;
    const size_t slash = address.rfind('/');
    if (slash != std::string::npos) {
      email = address.substr(0, slash);
    } else {
      account = address + "/PC";
    }
    bool dup = false;
    for (size_t i = 0; i + 1 < seen.size() && !dup; i += 2) {
      dup = seen[i] == address || seen[i + 1] == address;
    }
    if (dup) continue;
    seen.push_back(account);
    seen.push_back(email);
  }
  return static_cast<int>(seen.size() / 2);
}

std::string TooManyReceiversText(int count) {
  if (count <= kMaxReceivers) return "";
  const int over = count - kMaxReceivers;
  return "Sorry, a message goes to at most " + std::to_string(kMaxReceivers) + " receivers and this one has " +
         std::to_string(count) + ". Please remove " + std::to_string(over) + (over == 1 ? " receiver" : " receivers") +
         " (or send it twice).";
}
