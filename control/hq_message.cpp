/*
 * Builds control requests as text lines, sends them as compressed frames and picks the replies
 * apart line by line. HQExchange ties it together: it connects, sends, reads one reply, closes the
 * connection and takes the return code, leaving the reply's cursor at the first key line for the
 * caller to read on with NextLine and MatchKey. Local failures come back as the function result,
 * while the server's verdict is in reply.retCode. Password refusals also update a process-wide,
 * mutex-guarded set of disabled callers, which RefusedAsDisabled queries.
 */
#include "control/hq_message.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "codec/frame.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "store/text_utils.h"

namespace {

// The position of a name is its HQKeyIndex value, so both lists must change together. Swapped
// names would still compile and silently put values under the wrong key.
constexpr std::array<std::string_view, kKeyCount> kKeys = {
    "UID",        "Account",    "EMAIL",       "NNAME",        "Password",       "FirstName",   "LastName",
    "WorkPhone",  "HomePhone",  "CellPhone",   "Gender",       "Country",        "State",       "City",
    "HomeAddr1",  "HomeAddr2",  "Zip",         "Gid",          "OWNER",          "GNAME",       "MemberID",
    "IP",         "Port",       "Router",      "MachineID",    "Outgoing",       "Incoming",    "Start",
    "Quota",      "ClientType", "Upload",      "Download",     "DiskSpace",      "ACCEPT",      "VOLUNTEER",
    "VCAPACITY",  "CURTIME",    "JobId",       "SenderAcct",   "ReceiverAcct",   "SMachineID",  "RMachineID",
    "Checksum",   "FileSize",   "TimeStamp",   "BeginTime",    "ExpireTime",     "Status",      "Reply",
    "SENDERIP",   "SENDERPORT", "SENDEROUTER", "SENDEROUTGO",  "SENDERINCOM",    "RCVERIP",     "RCVERPORT",
    "RCVEROUTER", "RCVEROUTGO", "RCVERINCOM",  "DataRouterIP", "DataRouterPort", "nReceivers",  "nMail",
    "newAcct",    "UserMsg",    "UserSubject", "EncryptAlg",   "EncryptKey",     "NewPassword",
};

// Ordered by HQCommandIndex, under the same rule as the key table.
constexpr std::array<std::string_view, kCommandCount> kCommands = {
    "Register",       "UpdateProfile",   "KeepAlive",
    "SendFile",       "FileUploaded",    "CancelJob",
    "FileReceived",   "VerifyEmail",     "ChangePassword",
    "AddGroup",       "UpdateGroup",     "DeleteGroup",
    "AddFriend",      "UpdateFriend",    "DeleteFriend",
    "AddMember",      "DeleteMember",    "DownloadFriend",
    "DownloadGroup",  "DownloadProfile", "DownloadAddressBook",
    "QueryTaskByTid", "QueryUserIP",
};

// The empty check catches a missing name: an array with too few initializers is filled up with
// empty views. The size check leaves room for a NUL, so a name has at most 49 characters.
constexpr bool SlotsFit() {
  for (std::string_view k : kKeys) {
    if (k.empty() || k.size() >= kTableSlot) return false;
  }
  for (std::string_view c : kCommands) {
    if (c.empty() || c.size() >= kTableSlot) return false;
  }
  return true;
}
static_assert(SlotsFit(), "every table name fits its 50-byte slot");

}  // namespace

std::string_view HQKeyName(int key) {
  if (key < 0 || key >= kKeyCount) return {};
  return kKeys[static_cast<size_t>(key)];
}

std::string_view HQCommandName(int command) {
  if (command < 0 || command >= kCommandCount) return {};
  return kCommands[static_cast<size_t>(command)];
}

HQRequest::HQRequest(int command) : HQRequest(HQCommandName(command)) {}

HQRequest::HQRequest(std::string_view commandName) {
  text_ = kControlProtocolVersion;
  text_ += ' ';
  text_ += commandName;
  text_ += '\n';
}

void HQRequest::Add(int key, std::string_view value) {
  AddNamed(HQKeyName(key), value);
}

void HQRequest::AddNamed(std::string_view name, std::string_view value) {
  // A value such as "a\nUID: 7" is written as "a" alone; otherwise its second half would become a
  // field of its own.
  const size_t lf = value.find('\n');
  if (lf != std::string_view::npos) value = value.substr(0, lf);
  text_ += name;
  text_ += ": ";
  text_ += value;
  text_ += '\n';
}

void HQRequest::AddSigned(int key, int64_t value) {
  Add(key, std::to_string(value));
}

void HQRequest::AddUnsigned(int key, uint64_t value) {
  Add(key, std::to_string(value));
}

std::string HQRequest::ForLog() const {
  return RedactSecrets(text_);
}

std::string RedactSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool hasLf = end != std::string_view::npos;
    if (!hasLf) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    bool secret = false;
    for (int key : {KEY_PASSWORD, KEY_NEW_PASSWORD, KEY_ENCRYPT_KEY}) {
      // The prefix includes ": ", and each secret key needs its own entry, since a "NewPassword: "
      // line does not start with "Password: ". The line "Password: abc" comes out as "Password: ".
      std::string prefix(HQKeyName(key));
      prefix += ": ";
      if (StartsWithNoCase(line, prefix)) {
        out.append(line.substr(0, prefix.size()));
        secret = true;
        break;
      }
    }
    if (!secret) out.append(line);
    if (hasLf) out += '\n';
    pos = end + 1;
  }
  return out;
}

bool GetLineFromTextBuf(std::string_view text, std::string& line, size_t maxLineLen) {
  // Below 3 there is no room for a character, its line feed and a NUL; the test also keeps the
  // unsigned maxLineLen - 2 from wrapping.
  if (maxLineLen < 3) return false;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == '\n') break;
    // With the default of 1024, a line feed at index 1022 is still accepted, which makes 1022
    // characters, the line feed and a NUL; any other character there ends the search.
    if (i == maxLineLen - 2) {
      Log(10, "i(%zu) == maxLineLen(%zu) -2", i, maxLineLen);
      return false;
    }
  }
  if (i >= text.size()) return false;
  line.assign(text.substr(0, i + 1));
  return true;
}

bool MatchKey(std::string_view line, int key, std::string& value) {
  const std::string_view name = HQKeyName(key);
  if (name.empty() || !StartsWithNoCase(line, name)) return false;
  std::string_view rest = line.substr(name.size());
  // Requiring ": " directly after the name keeps a key from matching a longer one that begins with
  // it. A line with nothing after the ": " still matches and yields an empty value.
  if (rest.size() < 2 || rest[0] != ':' || rest[1] != ' ') return false;
  rest.remove_prefix(2);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  value.assign(rest);
  return true;
}

int HQSendRequest(HQSock* hs, const char* text, int textLen) {
  if (text == nullptr || textLen < 0) {
    Log(40, "compression failed");
    return KT_ERROR_COMPRESSION;
  }
  std::string frame;
  // EncodeFrame logs "compression failed" itself.
  if (EncodeFrame(std::string_view(text, static_cast<size_t>(textLen)), frame) != 0)
    return KT_ERROR_COMPRESSION;
  const int zipLen = static_cast<int>(frame.size() - kFrameHeaderSize);
  Log(10, "after compression2, size is %d\n", zipLen);
  // One write for header and body: a request never waits for a delayed acknowledgement.
  const int n1 = HQSockWriteAll(hs, frame.data(), static_cast<int>(frame.size()));
  if (n1 != static_cast<int>(frame.size())) {
    Log(40, "n1(%d) != contLen(%d)\n", n1, zipLen);
    return KT_ERROR_NETWORK_SENDING;
  }
  return 0;
}

int HQReadReplyFrom(const HQReadAllFn& readAll, std::string& dst, size_t& dstLen) {
  const size_t capacity = dstLen;
  uint8_t header[kFrameHeaderSize];
  int n = readAll(header, 4);
  if (n != 4) {
    Log(40, "header error %d !!!\n", n);
    return KT_ERROR_UNKNOWN_ERROR;
  }
  n = readAll(header + 4, 4);
  if (n != 4) {
    LogSysError("HQSockReadLong: ");
    Log(40, "read zipLen error %d !!!\n", n);
    return KT_ERROR_UNKNOWN_ERROR;
  }
  // The frame codec checks the length before the body is read, then the checksum and the text.
  FrameHeader frame;
  if (ParseFrameHeader(header, frame) != 0) return KT_ERROR_UNKNOWN_ERROR;
  const int zipLen = static_cast<int>(frame.zipLen);
  Log(10, "data should be = %d bytes\n", zipLen);
  // The array holds the largest body that ParseFrameHeader lets through, so the length check above
  // must stay ahead of this read.
  uint8_t body[kFrameMaxZip];
  n = readAll(body, zipLen);
  if (n != zipLen) {
    Log(40, "only %d of %d received!\n", n, zipLen);
    return KT_ERROR_UNKNOWN_ERROR;
  }
  Log(10, "do a checksum for %d bytes\n", zipLen + 4);
  // The text is decoded into a local, so dst and dstLen keep their old contents on every failure
  // return.
  std::string text;
  if (DecodeFrameBody(frame, body, frame.zipLen, text, capacity) != 0) return KT_ERROR_UNKNOWN_ERROR;
  dst = std::move(text);
  dstLen = dst.size();
  Log(10, "after unzip %d\n", static_cast<int>(dstLen));
  return 0;
}

int HQReadReply(HQSock* hs, std::string& dst, size_t& dstLen) {
  return HQReadReplyFrom([hs](void* buf, int len) { return HQSockReadAll(hs, buf, len); }, dst, dstLen);
}

std::string_view HQReply::Rest() const {
  // Without a NUL, find returns npos and the minimum falls back to the text's size.
  const size_t end = std::min(text.find('\0'), text.size());
  if (cursor >= end) return {};
  return std::string_view(text).substr(cursor, end - cursor);
}

bool HQReply::NextLine(std::string& line) {
  if (!GetLineFromTextBuf(Rest(), line, kLineMax)) return false;
  // The line still has its line feed, so its size is the exact step to the next line. On failure
  // the cursor stays put, and an overlong line therefore stops the reading for good.
  cursor += line.size();
  return true;
}

int HQTakeRetCode(HQReply& reply) {
  std::string line;
  if (!reply.NextLine(line)) {
    Log(20, "GetLineFromTextBuf returned NULL\n");
    return KT_ERROR_NETWORK_RECEIVING;
  }
  Log(20, "lineBuf is [%s]\n", line.c_str());
  reply.retCode = std::atoi(line.c_str());
  Log(20, "retCode is [%d]\n", reply.retCode);
  return 0;
}

namespace {

std::mutex gDisabledMutex;
std::set<std::string> gDisabledCallers;  // UID or EMAIL values of requests refused as disabled

// The value of the request line "key: value" (exact key), "" when there is none.
std::string RequestValue(const std::string& text, std::string_view key) {
  // Starting at the first line feed skips the command line. For the last line, the search for its
  // end may give npos; the resulting huge count is cut to the text's end by substr. In a request
  // with the line "UID: 42", the key "UID" gives "42".
  for (size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size(); at = text.find('\n', at + 1)) {
    const std::string_view line = std::string_view(text).substr(at + 1, text.find('\n', at + 1) - at - 1);
    if (line.size() > key.size() + 2 && line.substr(0, key.size()) == key && line.substr(key.size(), 2) == ": ") {
      return std::string(line.substr(key.size() + 2));
    }
  }
  return "";
}

// Notes whether a refused password was refused because the account is disabled.
void NoteRefusal(const HQRequest& req, const HQReply& reply) {
  // The UID takes precedence, so a request carrying both is noted under its UID only, and
  // RefusedAsDisabled must be asked with that same value.
  std::string who = RequestValue(req.text(), "UID");
  if (who.empty()) who = RequestValue(req.text(), "EMAIL");
  if (who.empty()) return;
  bool disabled = false;
  // Reading through a copy leaves the caller's cursor at the first key line; scanning the original
  // would use those lines up.
  HQReply copy = reply;
  for (std::string line; copy.NextLine(line);) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    disabled = disabled || EqualsNoCase(line, "Refused: disabled");
  }
  std::lock_guard<std::mutex> lock(gDisabledMutex);
  if (disabled) {
    gDisabledCallers.insert(who);
  } else {
    // A refusal without the line withdraws an earlier note, so a plain wrong password is not
    // reported as a disabled account.
    gDisabledCallers.erase(who);
  }
}

}  // namespace

bool RefusedAsDisabled(const std::string& who) {
  std::lock_guard<std::mutex> lock(gDisabledMutex);
  return gDisabledCallers.count(who) != 0;
}

int HQExchange(const HQRequest& req, const char* retLogFormat, HQReply& reply) {
  // Clears text, cursor and code left from an earlier exchange, since reply objects may be reused
  // and the cursor has to start at 0.
  reply = HQReply{};
  HQSockPtr hs = ConnectCtrlSock(gCtrlHost, gCtrlPort.load());
  if (!hs) {
    Log(20, "ConnectCtrlSock failed\n");
    return KT_ERROR_SOCKET;
  }
  if (req.tooLong()) {
    Log(40, "compression failed");
    HQSockClose(hs);
    return KT_ERROR_COMPRESSION;
  }
  int rc = HQSendRequest(hs.get(), req.text().data(), static_cast<int>(req.text().size()));
  if (rc != 0) {
    HQSockClose(hs);
    return rc;
  }
  size_t len = kFrameMaxText;
  rc = HQReadReply(hs.get(), reply.text, len);
  // Closed before the result is looked at, so that success and failure both release the
  // connection.
  HQSockClose(hs);
  if (rc != 0) return rc;
  rc = HQTakeRetCode(reply);
  if (rc != 0) return rc;
  // The format comes from the caller and must hold exactly one int conversion.
  Log(10, retLogFormat, reply.retCode);
  if (reply.retCode == KT_SVR_RET_PASSWD_ERR) NoteRefusal(req, reply);
  // 0 means only that a code arrived; a refusal by the server also ends here, so callers must
  // check reply.retCode.
  return 0;
}
