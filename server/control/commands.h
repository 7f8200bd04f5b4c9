// The control server's commands: one request text in, one reply text out.
//
// Every command checks the UID and password first (KT_SVR_RET_PASSWD_ERR, -1030, otherwise;
// Register checks the e-mail address and password instead). A job's commands are accepted only
// from its sender or its receivers. A database failure answers KT_SVR_RET_DB_FAILED (-1020). A
// request whose version is not "1.8", or whose command this server does not serve, answers
// KT_SVR_RET_NEED_SW_UPGRADE (-1010). Replies are "<code>\n" followed by "Key: value\n" lines and
// never exceed kFrameMaxText bytes. Every state the commands share lives in the storage, so any
// number of nodes may answer requests for one account at once. SendFile picks the data router
// among those the storage lists as up (ListLiveRouters).
//
// Threads: HandleControlRequest may run on many threads at once; it may block on the password
// hash and the database, so it runs on the command pool, never on an io thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/base/config.h"
#include "server/control/password_hash.h"
#include "server/storage/storage.h"

struct CommandContext {
  const ServerConfig* cfg = nullptr;
  Storage* storage = nullptr;
  PasswordCache* passwords = nullptr;  // per node
  // A caller a web page session proved (server/webapp): its UID and the StoredHashDigest of the
  // password hash it signed in against. When set, the commands take the UID line of this
  // account with no password, as long as the account still has that hash (a new password or a
  // disable refuses it). 0: every caller gives its password.
  int64_t sessionUid = 0;
  std::string sessionHashDigest;
};

// The check of a caller every command makes: uidText a stored account's UID (decimal, from 1)
// and password its password (1 to 1023 bytes), verified through the node's password cache.
// Returns 0 with account filled, or the code to answer (-1030, or -1020 when the database fails).
int CheckCaller(const std::string* uidText, const std::string* password, const CommandContext& ctx, int64_t now,
                AccountRecord& account);

// now: seconds since the epoch (tests pass their own clock).
std::string HandleControlRequest(const std::string& requestText, const CommandContext& ctx, int64_t now);

// "%02d-%02d-%04d %02d:%02d:%02d" (day, month, year, hours, minutes, seconds) in UTC.
std::string FormatUtcTime(int64_t t);

// 20 random decimal digits, the first non-zero, from the cryptographic generator.
std::string MakeJobId();
