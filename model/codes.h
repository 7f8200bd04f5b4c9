// The engine-wide result codes and job statuses, in one table.
//
// Every engine function returns a signed 32-bit code: 0 or a count on success, a negative code on
// failure, or the control server's own code as received (1000 success, -1010 .. -1090 refusals).
// Job statuses are small positive numbers plus three negative final or report codes.
#pragma once

#include <cstdint>

enum : int32_t {
  // Control server replies.
  KT_SVR_RET_OK = 1000,                     // success
  KT_SVR_RET_ACCOUNT_EXISTS = -1060,        // Register: account exists, password matches
  KT_SVR_RET_NEED_SW_UPGRADE = -1010,       // the client version is no longer accepted
  KT_SVR_RET_DB_FAILED = -1020,             // the server's database failed
  KT_SVR_RET_PASSWD_ERR = -1030,            // account not activated, or wrong password
  KT_SVR_RET_TASK_BUSY = -1040,             // the account has a task under way on another machine
  KT_SVR_RET_AUTO_LOGOFF = -1050,           // the account is in use on another machine
  KT_ERROR_OUT_OF_QUOTA = -1070,            // the account's quota is used up
  KT_SVR_RET_EXCEED_FILESIZE_LIMIT = -1080, // the package is larger than the account may send
  KT_SVR_RET_EXCEED_SEND_LIMIT = -1090,     // the account may not send any more

  // Local failures.
  KT_ERROR_GENERIC = -1,             // argument or file failure (also KT_INVALID_SOCKET)
  KT_INVALID_SOCKET = -1,            // no usable connection
  KT_ERROR_ARGUMENT2 = -2,           // second-family argument failure
  KT_ERROR_ARGUMENT3 = -3,           // third-family argument failure
  KT_ERROR_UNKNOWN_ERROR = -10,      // a reply cannot be read, verified or unpacked
  KT_ERROR_NETWORK_SENDING = -150,   // a request was not completely written
  KT_ERROR_NETWORK_RECEIVING = -160, // a reply was not completely read
  KT_ERROR_OPEN = -220,              // a file cannot be opened
  KT_ERROR_FILE = -240,              // the package file cannot be opened or read at the offset
  KT_ERROR_DISK_WRITE = -250,        // short write, or a header that does not match
  KT_ERROR_MKDIR = -280,             // a directory cannot be created
  KT_ERROR_RMDIR = -290,             // a directory cannot be removed or renamed
  KT_ERROR_CANCELLED = -300,         // the user cancelled
  KT_ERROR_NO_QUOTA_YET = -350,      // an account has no quota figure yet
  KT_ERROR_HANDSHAKE = -440,         // the secure handshake or its verification failed
  KT_ERROR_SEEK = -470,              // positioning in a file failed
  KT_ERROR_SOCKET = -530,            // a connection could not be made
  KT_ERROR_EXPIRED = -540,           // the job expired
  KT_ERROR_DISK_FULL = -560,         // not enough free disk space
  KT_ERROR_COMPRESSION = -580,       // a text does not compress into its buffer
  KT_ERROR_DECOMPRESSION = -590,     // a compressed text does not expand
  KT_ERROR_PACKAGE_TOO_BIG = -610,   // the package would be too large
  KT_ERROR_STORE_LOCKED = -650,      // another process runs the engine on this mail store
  KT_ERROR_LINK_REFUSED = -660,      // entries not written: a link (or a file for a folder) is in the way

  // Package reader (package/package_reader.h).
  KT_PKG_CANT_OPEN = -701,     // the package cannot be opened
  KT_PKG_BAD_HEADER = -702,    // the header ends early, holds too many entries or is refused
  KT_PKG_HEADER_NAME = -703,   // the header ends within a name, or a name is too long
  KT_PKG_HEADER_SIZE = -704,   // the header ends within a size
  KT_PKG_CANT_CREATE = -713,   // an output file cannot be created
  KT_PKG_SHORT = -714,         // the package ends before its entry does, or a read fails
  KT_PKG_WRITE = -715,         // an output file cannot be written (the disk full: KT_ERROR_DISK_FULL)
  KT_PKG_BAD_PATH = -716,      // a folder stream's path is refused or too long
  KT_PKG_MKDIR = -717,         // a folder cannot be created
  KT_PKG_BAD_MAGIC = -720,     // a folder stream does not begin with "QZ"
  KT_PKG_BAD_RECORD = -721,    // a folder stream record is neither "d", "f" nor "e"
  KT_PKG_FOLDER = -725,        // a folder entry failed (its own code is logged)
  KT_PKG_NAME_REFUSED = -726,  // entries passed over for their refused names; the rest is written
  KT_PKG_NAME_UNSENDABLE = -727,  // a name to pack holds the package's separator (or a drive)
};

// Job statuses (the status field of a Job and the "status" line of its info file).
enum : int32_t {
  JOB_FREE = 0,                 // empty record; a slot holding it is free
  JOB_TRANSFER = 40,            // to be uploaded or downloaded
  JOB_TRANSFERRED = 50,         // the last packet was transferred; verify next
  JOB_VERIFIED = 60,            // the package checksum matches
  JOB_CHECKSUM_FAILED = -331,   // the package checksum differs
  JOB_REPORTED = 70,            // the server accepted FileUploaded or FileReceived
  JOB_CANCEL_REQUESTED = 80,    // the user cancelled; the server must be told
  JOB_CANCELLED = 90,           // the server accepted CancelJob, or the report was given up
  JOB_EXPIRED = -540,           // expired before the transfer ended
  JOB_REPORT_FAILED = -620,     // the final report was refused MAX_HQ_RETRY_TIMES times
};

// The name of a code for logs and the command line ("KT_ERROR_SOCKET", "JOB_REPORTED", ...);
// "unknown" for a code without a name. A code that is both a result and a status (-540) gets its
// result name.
const char* KtCodeName(int32_t code);
