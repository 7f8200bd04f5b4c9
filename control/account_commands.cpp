/*
 * Runs account requests as single request-and-reply exchanges. Each command fills an HQRequest,
 * hands it to HQExchange and gets back either a local failure or a reply whose first line has
 * already been taken as the server's code. Register then walks the remaining reply lines for the
 * UID; ChangePassword needs nothing beyond the code.
 */
#include "control/account_commands.h"

#include "control/hq_message.h"
#include "log/log.h"
#include "model/codes.h"

void ReadRegisterReply(HQReply& reply, std::string& uidOut) {
  if (reply.retCode != KT_SVR_RET_OK && reply.retCode != KT_SVR_RET_ACCOUNT_EXISTS) {
    Log(40, "ERROR: retCode [%d]\n", reply.retCode);
    return;
  }
  std::string line, value;
  while (reply.NextLine(line)) {
    if (MatchKey(line, KEY_UID, value)) {
      // Keeps at most the first 1023 characters. If a reply holds several UID lines, the last one
      // wins.
      uidOut.assign(value, 0, kUidCap);
      Log(10, "%s [%s]\n", "UID: ", uidOut.c_str());
    } else if (MatchKey(line, KEY_TIME_STAMP, value)) {
      Log(10, "%s [%s]\n", "TimeStamp: ", value.c_str());
    }
  }
}

int Register(const UserProfile& profile, std::string& uidOut) {
  Log(10, "Enter register\n");
  HQRequest req(CMD_REGISTER);
  // The order of this table is the order of the lines on the wire. It holds pointers, so the
  // strings are not copied; the double dereference below goes through the pointer and then the
  // optional.
  const std::pair<int, const std::optional<std::string>*> fields[] = {
      {KEY_FIRST_NAME, &profile.firstName}, {KEY_LAST_NAME, &profile.lastName},
      {KEY_PASSWORD, &profile.password},    {KEY_EMAIL, &profile.email},
      {KEY_ACCOUNT, &profile.account},      {KEY_WORK_PHONE, &profile.workPhone},
      {KEY_HOME_PHONE, &profile.homePhone}, {KEY_CELL_PHONE, &profile.cellPhone},
      {KEY_GENDER, &profile.gender},        {KEY_HOME_ADDR1, &profile.homeAddr1},
      {KEY_HOME_ADDR2, &profile.homeAddr2}, {KEY_CITY, &profile.city},
      {KEY_STATE, &profile.state},          {KEY_ZIP, &profile.zip},
      {KEY_COUNTRY, &profile.country},
  };
  for (const auto& [key, value] : fields) {
    if (value->has_value()) {
      req.Add(key, **value);
    } else if (key == KEY_ACCOUNT) {
      Log(40, "up->account is NULL\n");
    }
  }
  Log(10, "reqBuf is [%s]\n", req.ForLog().c_str());

  HQReply reply;
  const int rc = HQExchange(req, "ret [%d]\n", reply);
  // A nonzero rc means no server code was obtained, so reply must not be read. With rc 0 the
  // server may still have refused, which only retCode tells.
  if (rc != 0) return rc;
  ReadRegisterReply(reply, uidOut);
  return reply.retCode;
}

int ChangePassword(const std::string& uid, const std::string& oldPassword, const std::string& newPassword) {
  Log(10, "Enter ChangePassword\n");
  HQRequest req(CMD_CHANGE_PASSWORD);
  req.Add(KEY_UID, uid);
  req.Add(KEY_PASSWORD, oldPassword);
  req.Add(KEY_NEW_PASSWORD, newPassword);
  HQReply reply;
  const int rc = HQExchange(req, "ret [%d]\n", reply);
  if (rc != 0) return rc;
  return reply.retCode;
}
