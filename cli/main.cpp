// cargolane-cli: the front end for terminals and scripts, on the same mail store and settings as
// the desktop client.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "frontend/settings.h"
#include "model/job.h"
#include "store/protected_storage.h"

namespace {

constexpr const char* kUsage =
    "usage: cargolane-cli [GLOBAL OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Global options (before the command):\n"
    "  --config-dir DIR      settings directory (default $XDG_CONFIG_HOME/Cargolane); the\n"
    "                        password key file lives there too\n"
    "  --mail-root DIR       mail root for this run (see set-root to store it)\n"
    "  --control HOST:PORT   control server for this run\n"
    "  --trust-anchor FILE   PEM trust anchor of the control server for this run\n"
    "  --web HOST:PORT       web host for this run\n"
    "  --machine-id ID       machine id for this run\n"
    "  --launch              the same as the command \"run --launch\"\n"
    "\n"
    "Commands (each takes --help):\n"
    "  set-root DIR          store the mail root\n"
    "  config                get, set and list settings\n"
    "  signup                sign up a new account with the service\n"
    "  add-account           add an existing account\n"
    "  accounts              list the accounts\n"
    "  passwd                change an account's password\n"
    "  quota                 ask the service for the quota of every account\n"
    "  send                  send a message with files and folders\n"
    "  run                   run the transfer engine until Ctrl-C or SIGTERM\n"
    "  folders               list the folders with their message counts\n"
    "  list                  list the messages of a folder\n"
    "  show                  show a message\n"
    "  extract               extract a message's attachments into a folder\n"
    "  delete                delete messages, cancelling transfers\n"
    "  map                   add, remove and list folder maps\n"
    "  proxy                 get and set the HTTP proxy\n"
    "  netcheck              find out whether a proxy is needed\n"
    "  version-check         look for a newer client version\n";

// Paths given on the command line are taken relative to the directory the client was started in;
// the front end later makes the mail root the current directory.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  bool launch = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") return cli::Usage(kUsage);
    if (a == "--version") {
      std::printf("cargolane-cli %s\n", kClientVersion);
      return 0;
    }
    if (a == "--launch") {
      launch = true;
      continue;
    }
    if (a.rfind("--", 0) != 0) break;
    std::string name = a.substr(2);
    std::string value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    } else {
      if (i + 1 >= args.size()) return cli::Fail(2, "--" + name + " needs a value");
      value = args[++i];
    }
    if (!value.empty() && (name == "config-dir" || name == "mail-root" || name == "trust-anchor")) {
      value = AbsolutePath(value);
    }
    if (name == "config-dir") {
      gSettingsDir = value;
      gPasswordKeyFile = value + "/passwords.key";
    } else if (name == "mail-root") {
      cli::gGlobal.mailRoot = value;
    } else if (name == "control") {
      cli::gGlobal.control = value;
    } else if (name == "trust-anchor") {
      cli::gGlobal.trustAnchor = value;
    } else if (name == "web") {
      cli::gGlobal.web = value;
    } else if (name == "machine-id") {
      if (value.empty()) return cli::Fail(2, "--machine-id needs a value");
      cli::gGlobal.machineId = value;
    } else {
      return cli::Fail(2, "unknown option --" + name + " (see --help)");
    }
  }
  if (i >= args.size()) {
    if (launch) return cli::CmdRun({"--launch"});
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  if (launch) rest.insert(rest.begin(), "--launch");
  if (command == "run") return cli::CmdRun(rest);
  if (launch) return cli::Fail(2, "--launch goes with the run command only");
  if (command == "set-root") return cli::CmdSetRoot(rest);
  if (command == "config") return cli::CmdConfig(rest);
  if (command == "signup") return cli::CmdSignup(rest, false);
  if (command == "add-account") return cli::CmdSignup(rest, true);
  if (command == "accounts") return cli::CmdAccounts(rest);
  if (command == "passwd") return cli::CmdPasswd(rest);
  if (command == "quota") return cli::CmdQuota(rest);
  if (command == "send") return cli::CmdSend(rest);
  if (command == "folders") return cli::CmdFolders(rest);
  if (command == "list") return cli::CmdList(rest);
  if (command == "show") return cli::CmdShow(rest);
  if (command == "extract") return cli::CmdExtract(rest);
  if (command == "delete") return cli::CmdDelete(rest);
  if (command == "map") return cli::CmdMap(rest);
  if (command == "proxy") return cli::CmdProxy(rest);
  if (command == "netcheck") return cli::CmdNetCheck(rest);
  if (command == "version-check") return cli::CmdVersionCheck(rest);
  return cli::Fail(2, "unknown command \"" + command + "\" (see --help)");
}
