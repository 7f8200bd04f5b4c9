// Shared pieces of cargolane-cli's commands: argument parsing, the one-line error report, the
// start-up of the front end and the network, and passwords read from outside the command line.
//
// Every command returns the process's exit status: 0 on success, 1 when the work failed, 2 for a
// usage error. Errors are written as one line "cargolane-cli: <text>" on standard error.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

struct AccountList;
struct AccountInfo;

namespace cli {

// Options given before the command, valid for every command.
struct GlobalOptions {
  std::string mailRoot;     // --mail-root: this run only
  std::string control;      // --control HOST:PORT: this run only
  std::string trustAnchor;  // --trust-anchor FILE: this run only
  std::string web;          // --web HOST:PORT: this run only
  std::string machineId;    // --machine-id ID: this run only
};
extern GlobalOptions gGlobal;

// One option of a command: "--name" with or without a value.
struct OptionDef {
  std::string name;
  bool takesValue = false;
  bool repeatable = false;
};

struct ParsedArgs {
  std::map<std::string, std::vector<std::string>> options;  // name -> values ("" for flags)
  std::vector<std::string> positional;
  bool help = false;

  bool Has(const std::string& name) const { return options.count(name) != 0; }
  std::string Get(const std::string& name, const std::string& def = "") const;
  const std::vector<std::string>& All(const std::string& name) const;
};

// Parses args against the option table ("--name value" or "--name=value"; "--" ends the options). Returns
// false with *error set for an unknown option or a missing value.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& options, ParsedArgs* out,
               std::string* error);

// Writes "cargolane-cli: text" (line breaks folded into blanks) to standard error. Returns code.
int Fail(int code, const std::string& text);
// Prints usage to standard output and returns 0.
int Usage(const std::string& text);

// Installs the message box handler (caption and text on one line of standard error, the default
// button answered), starts the front end (settings, mail root, log, machine id, endpoints).
// Returns 0 or an exit status.
int StartFrontEnd();
// After StartFrontEnd: the proxy settings, the socket library and the control channel's secure
// context, as the engine thread sets them up. Returns 0 or an exit status.
int StartNetwork();
// Loads the account list of the mail root; null after reporting the failure.
std::unique_ptr<AccountList> LoadAccountList();
// The account of list whose e-mail address is email (ASCII case ignored); with an empty email
// the only account (an error when there are several). Null after reporting the failure.
AccountInfo* ChooseAccount(AccountList* list, const std::string& email);

// A password from the environment variable envName when set, else the next line of standard
// input (without its line end). false when there is none.
bool ReadPassword(const char* envName, std::string* out);

// The commands.
int CmdSetRoot(const std::vector<std::string>& args);
int CmdConfig(const std::vector<std::string>& args);
int CmdSignup(const std::vector<std::string>& args, bool existing);
int CmdAccounts(const std::vector<std::string>& args);
int CmdPasswd(const std::vector<std::string>& args);
int CmdQuota(const std::vector<std::string>& args);
int CmdSend(const std::vector<std::string>& args);
int CmdRun(const std::vector<std::string>& args);
int CmdFolders(const std::vector<std::string>& args);
int CmdList(const std::vector<std::string>& args);
int CmdShow(const std::vector<std::string>& args);
int CmdExtract(const std::vector<std::string>& args);
int CmdDelete(const std::vector<std::string>& args);
int CmdMap(const std::vector<std::string>& args);
int CmdProxy(const std::vector<std::string>& args);
int CmdNetCheck(const std::vector<std::string>& args);
int CmdVersionCheck(const std::vector<std::string>& args);

}  // namespace cli
