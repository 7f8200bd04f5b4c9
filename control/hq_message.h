// Control messages: the request and reply texts, the fixed key and command tables, the line
// reader, and the one exchange every control command runs.
//
// Request text: "1.8 <command>\n", then one "<key>: <value>\n" line per field in the command's
// fixed order; no blank line at the end; at most kRequestMax bytes. A value is written only up to
// its first line feed, so no value can add lines of its own to a request.
// Reply text (at most kFrameMaxText bytes after decompression): the decimal return code on the
// first line, then "<key>: <value>\n" lines in any order. A key matches case-insensitively together
// with its ": " at the start of a line; the value is the rest of the line with one trailing "\n"
// removed (a "\r" before it stays). A last line without "\n" is never read, nor is a line longer
// than kLineMax - 2 characters (the reading of the reply ends there).
//
// Both texts travel in the frame of codec/frame.h. Nothing here keeps shared state: any number
// of threads may run exchanges at once, each on its own connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/ctrl_channel.h"

constexpr size_t kTableSlot = 50;     // one slot of the key and command tables, NUL included
constexpr size_t kLineMax = 1024;     // the line buffer of every reply reader, NUL included
constexpr size_t kRequestMax = 8192;  // the request text area

// The key table: index, name.
enum HQKeyIndex : int {
  KEY_UID = 0,
  KEY_ACCOUNT = 1,
  KEY_EMAIL = 2,
  KEY_NNAME = 3,
  KEY_PASSWORD = 4,
  KEY_FIRST_NAME = 5,
  KEY_LAST_NAME = 6,
  KEY_WORK_PHONE = 7,
  KEY_HOME_PHONE = 8,
  KEY_CELL_PHONE = 9,
  KEY_GENDER = 10,
  KEY_COUNTRY = 11,
  KEY_STATE = 12,
  KEY_CITY = 13,
  KEY_HOME_ADDR1 = 14,
  KEY_HOME_ADDR2 = 15,
  KEY_ZIP = 16,
  KEY_GID = 17,
  KEY_OWNER = 18,
  KEY_GNAME = 19,
  KEY_MEMBER_ID = 20,
  KEY_IP = 21,
  KEY_PORT = 22,
  KEY_ROUTER = 23,
  KEY_MACHINE_ID = 24,
  KEY_OUTGOING = 25,
  KEY_INCOMING = 26,
  KEY_START = 27,
  KEY_QUOTA = 28,
  KEY_CLIENT_TYPE = 29,
  KEY_UPLOAD = 30,
  KEY_DOWNLOAD = 31,
  KEY_DISK_SPACE = 32,
  KEY_ACCEPT = 33,
  KEY_VOLUNTEER = 34,
  KEY_VCAPACITY = 35,
  KEY_CURTIME = 36,
  KEY_JOB_ID = 37,
  KEY_SENDER_ACCT = 38,
  KEY_RECEIVER_ACCT = 39,
  KEY_SMACHINE_ID = 40,
  KEY_RMACHINE_ID = 41,
  KEY_CHECKSUM = 42,
  KEY_FILE_SIZE = 43,
  KEY_TIME_STAMP = 44,
  KEY_BEGIN_TIME = 45,
  KEY_EXPIRE_TIME = 46,
  KEY_STATUS = 47,
  KEY_REPLY = 48,
  KEY_SENDERIP = 49,
  KEY_SENDERPORT = 50,
  KEY_SENDEROUTER = 51,
  KEY_SENDEROUTGO = 52,
  KEY_SENDERINCOM = 53,
  KEY_RCVERIP = 54,
  KEY_RCVERPORT = 55,
  KEY_RCVEROUTER = 56,
  KEY_RCVEROUTGO = 57,
  KEY_RCVERINCOM = 58,
  KEY_DATA_ROUTER_IP = 59,
  KEY_DATA_ROUTER_PORT = 60,
  KEY_N_RECEIVERS = 61,
  KEY_N_MAIL = 62,
  KEY_NEW_ACCT = 63,
  KEY_USER_MSG = 64,
  KEY_USER_SUBJECT = 65,
  KEY_ENCRYPT_ALG = 66,
  KEY_ENCRYPT_KEY = 67,
  KEY_NEW_PASSWORD = 68,
  kKeyCount = 69,
};

// The command table: index, name.
enum HQCommandIndex : int {
  CMD_REGISTER = 0,
  CMD_UPDATE_PROFILE = 1,
  CMD_KEEP_ALIVE = 2,
  CMD_SEND_FILE = 3,
  CMD_FILE_UPLOADED = 4,
  CMD_CANCEL_JOB = 5,
  CMD_FILE_RECEIVED = 6,
  CMD_VERIFY_EMAIL = 7,
  CMD_CHANGE_PASSWORD = 8,
  CMD_ADD_GROUP = 9,
  CMD_UPDATE_GROUP = 10,
  CMD_DELETE_GROUP = 11,
  CMD_ADD_FRIEND = 12,
  CMD_UPDATE_FRIEND = 13,
  CMD_DELETE_FRIEND = 14,
  CMD_ADD_MEMBER = 15,
  CMD_DELETE_MEMBER = 16,
  CMD_DOWNLOAD_FRIEND = 17,
  CMD_DOWNLOAD_GROUP = 18,
  CMD_DOWNLOAD_PROFILE = 19,
  CMD_DOWNLOAD_ADDRESS_BOOK = 20,
  CMD_QUERY_TASK_BY_TID = 21,
  CMD_QUERY_USER_IP = 22,
  kCommandCount = 23,
};

// The name of key index (without ": "), or "" outside 0 .. kKeyCount - 1.
std::string_view HQKeyName(int key);
// The name of command index, or "" outside 0 .. kCommandCount - 1.
std::string_view HQCommandName(int command);

// One request text under construction.
class HQRequest {
 public:
  // Starts the text with "1.8 <command>\n".
  explicit HQRequest(int command);
  // The same for a command outside the command table (an addition, such as "Wait").
  explicit HQRequest(std::string_view commandName);

  // "<key>: <value>\n" with value up to its first line feed.
  void Add(int key, std::string_view value);
  // "<name>: <value>\n" for a line outside the key table (an addition, which goes after the
  // described lines), value up to its first line feed.
  void AddNamed(std::string_view name, std::string_view value);
  // "<key>: %d\n" and "<key>: %lu\n".
  void AddSigned(int key, int64_t value);
  void AddUnsigned(int key, uint64_t value);

  const std::string& text() const { return text_; }
  // True when the text has grown past kRequestMax bytes; the exchange then refuses to send it.
  bool tooLong() const { return text_.size() > kRequestMax; }
  // The text with the values of its secret lines left out (RedactSecrets), for the log.
  std::string ForLog() const;

 private:
  std::string text_;
};

// text (a request, a reply or one line) with the values of its Password, NewPassword and
// EncryptKey lines left out; the keys stay, so the log still shows the message's shape.
std::string RedactSecrets(std::string_view text);

// Takes the next line of text: at most maxLineLen - 2 characters followed by "\n". Copies it with
// its "\n" into line and returns true; returns false (line unchanged) when the text has no "\n"
// before its end, or none within the first maxLineLen - 1 characters (logged "i(%d) ==
// maxLineLen(%d) -2"). The caller advances its cursor by line.size().
bool GetLineFromTextBuf(std::string_view text, std::string& line, size_t maxLineLen = kLineMax);

// When line starts with key's name and ": " (case ignored), stores the rest of the line without
// one trailing "\n" in value and returns true; otherwise false, value unchanged.
bool MatchKey(std::string_view line, int key, std::string& value);

// Compresses text and writes the whole frame with one write. Returns 0; -580 when the text does
// not compress into kFrameMaxZip bytes (logged "compression failed", nothing written); -150 when
// the frame was not completely written (logged "n1(%d) != contLen(%d)\n").
int HQSendRequest(HQSock* hs, const char* text, int textLen);

// Reads exactly len bytes into buf: returns len, or anything else on failure.
using HQReadAllFn = std::function<int(void* buf, int len)>;

// Reads one reply frame and decompresses its text into dst. dstLen is in-out: on entry the
// capacity (kFrameMaxText in every command), on return the text's length. Returns 0, or -10 for a
// short header, a zipLen outside 1 .. kFrameMaxZip (the body is not read), a short body, a
// checksum mismatch or a text that does not expand into the capacity; each logged at level 40.
int HQReadReply(HQSock* hs, std::string& dst, size_t& dstLen);
// The same over any byte source (the socket form uses HQSockReadAll). The header and the body are
// judged by the frame codec of codec/frame.h, the one the server reads requests with.
int HQReadReplyFrom(const HQReadAllFn& readAll, std::string& dst, size_t& dstLen);

// A received reply text and the reading position in it. The text is read as a C string: it ends
// at its first NUL byte, whatever the frame carried after it.
struct HQReply {
  std::string text;
  size_t cursor = 0;
  int retCode = 0;

  // The text from the cursor up to the end of the text (its first NUL).
  std::string_view Rest() const;
  // The next line at the cursor (GetLineFromTextBuf with kLineMax); advances the cursor.
  bool NextLine(std::string& line);
};

// Takes the first line of reply.text as the return code (atoi: leading spaces skipped, anything
// after the digits ignored, 0 when no number). Returns 0 with reply.retCode set, or -160 (logged
// "GetLineFromTextBuf returned NULL\n") when there is no complete first line.
int HQTakeRetCode(HQReply& reply);

// The common exchange: connects to gCtrlHost at gCtrlPort, sends req, reads the reply into
// reply.text, takes the return code (HQTakeRetCode) and logs it with retLogFormat ("ret [%d]\n"
// or "retCode [%d]\n"). The connection is closed before it returns. Returns 0 with reply.retCode
// set, or the local code: -530 no connection, -580 request too long or not compressible, -150
// not sent, -10 bad reply frame, -160 no first line.
// A -1030 reply carrying the added line "Refused: disabled" (after the code) is noted for the
// request's UID (or, without one, its EMAIL): RefusedAsDisabled tells it until a later -1030 for
// the same caller comes without the line.
int HQExchange(const HQRequest& req, const char* retLogFormat, HQReply& reply);

// True when the last refusal (-1030) of a request from who (a UID or e-mail value) said that the
// service has disabled the account (its password was right).
bool RefusedAsDisabled(const std::string& who);
