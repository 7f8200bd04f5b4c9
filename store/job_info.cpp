#include "store/job_info.h"

#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "log/log.h"
#include "model/router_window.h"
#include "platform/file_layer.h"
#include "store/atomic_save.h"
#include "store/mail_store.h"
#include "store/xor_scramble.h"

namespace {

constexpr size_t kStatePathCap = 2047;

// A value as it may stand in the info text: up to its first line feed.
std::string_view LineValue(std::string_view value, const char* key) {
  // A line feed inside a value would end it early and let the remainder pass for a line of its
  // own: "a\nstatus: 5" would add a status line. Only "a" is kept.
  size_t lf = value.find('\n');
  if (lf == std::string_view::npos) return value;
  Log(40, "line feed in the value of [%s] cut\n", key);
  return value.substr(0, lf);
}

void AppendText(std::string* out, const char* key, std::string_view value) {
  out->append(key);
  out->append(": ");
  out->append(LineValue(value, key));
  out->push_back('\n');
}

void AppendNumber(std::string* out, const char* key, long value) {
  // A 64-bit long needs at most 20 characters with its sign, plus the terminating NUL.
  char number[32];
  std::snprintf(number, sizeof number, "%ld", value);
  AppendText(out, key, number);
}

// The e-mail address in an account name: the name cut before its last "/" (all of it without one).
std::string EmailOfAccount(const std::string& account) {
  size_t slash = account.rfind('/');
  return slash == std::string::npos ? account : account.substr(0, slash);
}

// The counts come from the file and become loop bounds over fixed-size arrays, so they are forced
// into 0 to max. With max 10, a value of 12 gives 10 and -1 gives 0.
int ClampCount(int32_t value, int32_t max, const char* key) {
  if (value > max) {
    Log(40, "%s %d is above %d, only %d read\n", key, value, max, max);
    return max;
  }
  if (value < 0) {
    Log(40, "%s %d is negative, none read\n", key, value);
    return 0;
  }
  return value;
}

}  // namespace

int FormatJobInfo(const Job* job, std::string* out, int brief) {
  out->clear();
  AppendText(out, "jobId", job->jobId);
  AppendText(out, "senderAcct", job->senderAcct);
  AppendText(out, "senderEmail", job->senderEmail);
  AppendNumber(out, "nReceivers", job->nReceivers);
  int receivers =
      job->nReceivers < 0 ? 0 : (job->nReceivers > kMaxReceivers ? kMaxReceivers : job->nReceivers);
  for (int i = 0; i < receivers; ++i) {
    AppendText(out, "receiverAcct", job->receiverAcct[i]);
    AppendText(out, "receiverEmail", job->receiverEmail[i]);
  }
  AppendText(out, "checksum", job->checksum);
  AppendNumber(out, "fileSize", job->fileSize);
  AppendText(out, "dataRouterIp", job->dataRouterIp);
  AppendNumber(out, "dataRouterPort", job->dataRouterPort);
  AppendText(out, "issueTime", job->issueTime);
  AppendText(out, "expireTime", job->expireTime);
  AppendNumber(out, "retryTimes", static_cast<int32_t>(job->retryTimes));
  AppendText(out, "version", job->version);
  if (!brief) {
    AppendNumber(out, "status", job->status.load());
    AppendNumber(out, "encalg", job->encalg);
    if (job->encalg != 0) AppendText(out, "enckey", job->enckey);
  }
  AppendNumber(out, "uIndex", job->uIndex);
  // Only a router that takes requests ahead gives the line; readers that do not know it skip it.
  if (!brief && job->routerWindow > 0) AppendNumber(out, "routerWindow", job->routerWindow);
  // Before the attachment names, which come from the package's sender and so must not be able to
  // stand in for the line.
  if (!brief && !job->packageDigest.empty()) AppendText(out, "packageDigest", job->packageDigest);
  if (!brief && job->attachments) {
    const AttachmentList& list = *job->attachments;
    AppendNumber(out, "nAtts", list.count);
    int count = list.count < 0 ? 0 : (list.count > kMaxAttachments ? kMaxAttachments : list.count);
    for (int i = 0; i < count; ++i) {
      AppendText(out, "AttFileName", list.names[i]);
      AppendNumber(out, "AttFileSize", list.sizes[i]);
    }
  }
  if (out->size() > kInfoFormatCap - 1) {
    Log(40, "job info of [%s] is too long [%zu]\n", job->jobId.c_str(), out->size());
    return -1;
  }
  return 0;
}

int WriteJobInfo(const Job* job, const std::string& path) {
  std::string text;
  FormatJobInfo(job, &text, 0);
  if (text.size() > kInfoTextMax) {
    Log(40, "job info of [%s] is too long [%zu]\n", job->jobId.c_str(), text.size());
    Log(40, "compress failed\n");
    return KT_ERROR_COMPRESSION;
  }
  std::vector<unsigned char> zipped(kInfoZipMax);
  uLongf zipLen = static_cast<uLongf>(zipped.size());
  if (compress(zipped.data(), &zipLen, reinterpret_cast<const Bytef*>(text.data()),
               static_cast<uLong>(text.size())) != Z_OK) {
    Log(40, "compress failed\n");
    return KT_ERROR_COMPRESSION;
  }
  zipped.resize(zipLen);
  Log(10, "after compression, size is %d\n", static_cast<int>(zipLen));
  XorScramble(zipped.data(), zipped.size());

  // The new bytes go to a temporary file beside "info" that is flushed and renamed over it: a
  // reader (the engine's scan, a front end) sees the old file or the new one, never a half.
  if (AtomicSave(path, std::string_view(reinterpret_cast<const char*>(zipped.data()), zipped.size())) != 0) {
    return -1;
  }
  return WriteJobState(job->stateFlags, path);
}

int WriteJobState(uint32_t stateFlags, const std::string& path) {
  std::string statePath = path + ".state";
  if (statePath.size() > kStatePathCap) {
    Log(40, "state path too long [%zu]\n", statePath.size());
    return 0;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(stateFlags));
  AtomicSave(statePath, text);  // logged on failure; the old state file is kept
  return 0;
}

int getJobFromFile(const std::string& path, Job* job) {
  KTFile file(KTFopen(path, "rb"));
  if (!file) {
    int err = errno;  // Log may change errno
    Log(40, "can't open1 [%s] for reading\n", path.c_str());
    errno = err;
    LogSysError("fopen");
    return KT_ERROR_OPEN;
  }
  std::vector<unsigned char> zipped(kInfoZipMax);
  size_t zipLen = KTFread(zipped.data(), 1, zipped.size(), file.get());
  // Must come before the expansion, as the scrambling was applied to the compressed bytes. Only
  // the zipLen bytes read are touched.
  XorScramble(zipped.data(), zipLen);
  std::vector<char> expanded(kInfoTextMax);
  uLongf textLen = static_cast<uLongf>(expanded.size());
  if (uncompress(reinterpret_cast<Bytef*>(expanded.data()), &textLen, zipped.data(),
                 static_cast<uLong>(zipLen)) != Z_OK) {
    Log(40, "uncompress failed\n");
    return KT_ERROR_DECOMPRESSION;
  }
  file.reset();
  Log(10, "getJobFromFile: after unzip %d\n", static_cast<int>(textLen));
  // The text ends at its first NUL, as the matcher sees it.
  std::string text(expanded.data(), strnlen(expanded.data(), textLen));

  // Both parsers alter text while reading it, so the same string cannot be parsed a second time
  // with the same result.
  ParseJobFields(text, job);
  int rc = ParseAttachmentList(text, job);

  // Cleared first, so a state file that is absent or holds no number means no flags instead of
  // what the job held before.
  job->stateFlags = 0;
  KTFile state(KTFopen(path + ".state", "r"));
  if (state) {
    int flags = 0;
    if (std::fscanf(state.get(), "%d", &flags) == 1) job->stateFlags = static_cast<uint32_t>(flags);
  }
  return rc;
}

// Finds key, copies the value up to the line feed and marks the line as used. A last line without
// a line feed does not count. When 0 is returned, out and text are unchanged, so the caller's
// field keeps its earlier value.
int GetKeyValue(std::string& text, std::string_view key, std::string* out, size_t cap) {
  if (key.empty()) return 0;
  size_t end = text.find('\0');
  std::string_view view(text.data(), end == std::string::npos ? text.size() : end);
  size_t at = view.find(key);
  if (at == std::string_view::npos) return 0;
  // A key counts only at the start of the text or right after a line feed, not in the middle of a
  // value.
  if (at != 0 && view[at - 1] != '\n') return 0;
  size_t start = at + key.size();
  size_t lf = view.find('\n', start);
  if (lf == std::string_view::npos) return 0;
  SetJobText(*out, view.substr(start, lf - start), cap);
  // Raising the first letter by one hides this line from the next search: "receiverAcct: " becomes
  // "seceiverAcct: ", so the next call with that key finds the following receiver.
  text[at] = static_cast<char>(text[at] + 1);
  return 1;
}

// Returns 1 whenever the line exists, even if it holds no number: "12abc" gives 12 and "abc" gives
// 0.
int GetKeyValue(std::string& text, std::string_view key, int32_t* out) {
  std::string value;
  if (!GetKeyValue(text, key, &value, kInfoTextMax)) return 0;
  // atoi, with values beyond the 32-bit range saturated instead of undefined.
  long long number = std::strtoll(value.c_str(), nullptr, 10);
  // The range is cut at both ends, so 4294967295 becomes 2147483647.
  if (number > INT32_MAX) number = INT32_MAX;
  if (number < INT32_MIN) number = INT32_MIN;
  *out = static_cast<int32_t>(number);
  return 1;
}

void ParseJobFields(std::string& text, Job* job) {
  GetKeyValue(text, "jobId: ", &job->jobId, kJobIdCap);
  GetKeyValue(text, "senderAcct: ", &job->senderAcct, kJobTextCap);
  GetKeyValue(text, "senderEmail: ", &job->senderEmail, kJobTextCap);
  if (job->senderEmail.empty()) SetJobText(job->senderEmail, EmailOfAccount(job->senderAcct), kJobTextCap);

  GetKeyValue(text, "nReceivers: ", &job->nReceivers);
  job->nReceivers = ClampCount(job->nReceivers, kMaxReceivers, "nReceivers");
  for (int i = 0; i < job->nReceivers; ++i) {
    GetKeyValue(text, "receiverAcct: ", &job->receiverAcct[i], kJobTextCap);
    GetKeyValue(text, "receiverEmail: ", &job->receiverEmail[i], kJobTextCap);
    if (job->receiverEmail[i].empty()) {
      SetJobText(job->receiverEmail[i], EmailOfAccount(job->receiverAcct[i]), kJobTextCap);
    }
  }

  GetKeyValue(text, "checksum: ", &job->checksum, kJobTextCap);
  GetKeyValue(text, "fileSize: ", &job->fileSize);
  GetKeyValue(text, "dataRouterIp: ", &job->dataRouterIp, kJobTextCap);
  GetKeyValue(text, "dataRouterPort: ", &job->dataRouterPort);
  GetKeyValue(text, "issueTime: ", &job->issueTime, kJobTextCap);
  GetKeyValue(text, "expireTime: ", &job->expireTime, kJobTextCap);
  int32_t number = 0;
  if (GetKeyValue(text, "retryTimes: ", &number)) job->retryTimes = static_cast<uint32_t>(number);
  if (GetKeyValue(text, "status: ", &number)) job->status = number;
  GetKeyValue(text, "uIndex: ", &job->uIndex);
  GetKeyValue(text, "version: ", &job->version, kVersionCap);
  GetKeyValue(text, "encalg: ", &job->encalg);
  if (job->encalg != 0) GetKeyValue(text, "enckey: ", &job->enckey, kEncKeyCap);
  int32_t window = 0;
  if (GetKeyValue(text, "routerWindow: ", &window)) {
    job->routerWindow = window < 0 ? 0 : (window > kRouterWindowMax ? kRouterWindowMax : window);
  }
  GetKeyValue(text, "packageDigest: ", &job->packageDigest, kJobTextCap);
}

int ParseAttachmentList(std::string& text, Job* job) {
  if (job == nullptr) return KT_ERROR_UNKNOWN_ERROR;
  // The old list is replaced by a new one, so no names or sizes from an earlier parse remain.
  FreeAttachmentList(job);
  NewAttachmentList(job);
  AttachmentList& list = *job->attachments;
  // Stays 0 when the text has no nAtts line, as in the brief form, and the job then gets an empty
  // list.
  int32_t count = 0;
  GetKeyValue(text, "nAtts: ", &count);
  list.count = ClampCount(count, kMaxAttachments, "nAtts");
  for (int i = 0; i < list.count; ++i) {
    // Names and sizes pair up by order, in the same way as the receivers; a missing line leaves
    // its slot as NewAttachmentList made it.
    GetKeyValue(text, "AttFileName: ", &list.names[i], kAttNameCap);
    GetKeyValue(text, "AttFileSize: ", &list.sizes[i]);
  }
  return 0;
}

int RemoveStaleInfoTemps(const std::string& dir, int minAgeSeconds) {
  KTDir listing;
  if (listing.Open(dir) != 0) return 0;
  const std::string infoTemp = std::string(kJobInfoFile) + ".tmp.";
  const std::string stateTemp = std::string(kJobInfoFile) + ".state.tmp.";
  const time_t now = time(nullptr);
  int removed = 0;
  std::string name;
  while (listing.Next(&name) == 1) {
    if (name.rfind(infoTemp, 0) != 0 && name.rfind(stateTemp, 0) != 0) continue;
    const std::string path = dir + kPathSep + name;
    KTStatInfo st;
    if (KTLstat(path, &st) != 0 || !st.isRegular || now - st.mtime < minAgeSeconds) continue;
    if (KTUnlink(path) == 0) {
      Log(30, "removed the unfinished save [%s]\n", path.c_str());
      ++removed;
    }
  }
  return removed;
}
