// Account commands: signing an account up (or in) with the service, and changing its password.
//
// Both run one control exchange (control/hq_message.h) on the caller's thread and block it until
// the exchange ends (at most the socket time-outs). They share nothing with the engine threads.
#pragma once

#include <optional>
#include <string>

struct HQReply;

// The sign-up record. An absent field sends no line. The sign-up dialog sets gender to "M" or "F"
// and account to the e-mail address followed by "/PC".
struct UserProfile {
  std::optional<std::string> firstName;
  std::optional<std::string> lastName;
  std::optional<std::string> password;
  std::optional<std::string> email;
  std::optional<std::string> account;
  std::optional<std::string> workPhone;
  std::optional<std::string> homePhone;
  std::optional<std::string> cellPhone;
  std::optional<std::string> gender;
  std::optional<std::string> homeAddr1;
  std::optional<std::string> homeAddr2;
  std::optional<std::string> city;
  std::optional<std::string> state;
  std::optional<std::string> zip;
  std::optional<std::string> country;
};

constexpr size_t kUidCap = 1023;  // the caller's UID buffer, NUL excluded

// Sends Register with the present fields in the order FirstName, LastName, Password, EMAIL,
// Account, WorkPhone, HomePhone, CellPhone, Gender, HomeAddr1, HomeAddr2, City, State, Zip,
// Country. Returns the server's code (1000 new account, -1060 existing account with this password,
// -1030 wrong account or password, ...) or a local code of the exchange (-530, -580, -150, -10,
// -160). On 1000 and -1060 a UID line of the reply is copied into uidOut (at most kUidCap
// characters); without one uidOut is left as it was. The request is logged without its password.
int Register(const UserProfile& profile, std::string& uidOut);

// Reads the key lines of a Register reply whose code has been taken: on 1000 and -1060 a UID line
// fills uidOut, a TimeStamp line is logged only; any other code is logged as an error.
void ReadRegisterReply(HQReply& reply, std::string& uidOut);

// Sends ChangePassword (UID, Password, NewPassword). Returns 1000 when the password was changed;
// any other code (server or local) means it was not.
int ChangePassword(const std::string& uid, const std::string& oldPassword, const std::string& newPassword);
