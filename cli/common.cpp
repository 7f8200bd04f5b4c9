#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/cli.h"
#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "frontend/settings.h"
#include "model/globals.h"
#include "net/ctrl_channel.h"
#include "net/socket.h"
#include "store/accounts.h"
#include "store/proxy_settings.h"
#include "store/text_utils.h"

namespace cli {

GlobalOptions gGlobal;

namespace {

std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

int CliBox(const std::string& text, const std::string& caption, int flags) {
  std::fprintf(stderr, "cargolane-cli: %s: %s\n", caption.c_str(), OneLine(text).c_str());
  return flags == KT_MB_YESNO ? KT_IDYES : KT_IDOK;
}

}  // namespace

std::string ParsedArgs::Get(const std::string& name, const std::string& def) const {
  auto it = options.find(name);
  return it == options.end() || it->second.empty() ? def : it->second.back();
}

const std::vector<std::string>& ParsedArgs::All(const std::string& name) const {
  static const std::vector<std::string> kNone;
  auto it = options.find(name);
  return it == options.end() ? kNone : it->second;
}

bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& options, ParsedArgs* out,
               std::string* error) {
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnded || a.size() < 3 || a.rfind("--", 0) != 0) {
      if (a == "--" && !optionsEnded) {
        optionsEnded = true;
        continue;
      }
      out->positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    std::string value;
    bool hasValue = false;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
      hasValue = true;
    }
    if (name == "help") {
      out->help = true;
      continue;
    }
    const OptionDef* def = nullptr;
    for (const OptionDef& s : options) {
      if (s.name == name) def = &s;
    }
    if (!def) {
      *error = "unknown option --" + name;
      return false;
    }
    if (def->takesValue && !hasValue) {
      if (i + 1 >= args.size()) {
        *error = "--" + name + " needs a value";
        return false;
      }
      value = args[++i];
    } else if (!def->takesValue && hasValue) {
      *error = "--" + name + " takes no value";
      return false;
    }
    auto& values = out->options[name];
    if (!values.empty() && !def->repeatable) {
      *error = "--" + name + " given twice";
      return false;
    }
    values.push_back(value);
  }
  return true;
}

int Fail(int code, const std::string& text) {
  std::fprintf(stderr, "cargolane-cli: %s\n", OneLine(text).c_str());
  return code;
}

int Usage(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return 0;
}

int StartFrontEnd() {
  SetMessageBoxHandler(CliBox);
  bool first = false;
  if (StartFrontend(gGlobal.mailRoot, &first) != 0) return 1;
  if (!gGlobal.control.empty()) {
    std::string host;
    int port = gCtrlPort.load();
    if (!ParseEndpoint(gGlobal.control, &host, &port)) return Fail(2, "--control needs HOST:PORT");
    gCtrlHost = host;
    gCtrlPort = port;
  }
  if (!gGlobal.trustAnchor.empty()) gTrustAnchorFile = gGlobal.trustAnchor;
  if (!gGlobal.machineId.empty()) SetMachineId(gGlobal.machineId);
  if (!gGlobal.web.empty()) {
    std::string host;
    int port = gWebPort.load();
    if (!ParseEndpoint(gGlobal.web, &host, &port)) return Fail(2, "--web needs HOST:PORT");
    gWebHost = host;
    gWebPort = port;
  }
  return 0;
}

int StartNetwork() {
  std::string host;
  int32_t port = 0;
  int32_t flag = 0;
  if (ReadProxySettings(KTRootDir, &host, &port, &flag) == 0) SetProxy(host, port, flag);
  if (SockStartup() != 0) return Fail(1, "the socket library cannot be started");
  if (InitCtrlSSL() != 0) return Fail(1, "the secure connection to the control server cannot be set up");
  return 0;
}

std::unique_ptr<AccountList> LoadAccountList() {
  AccountListPtr list = LoadAccounts(KTRootDir.c_str(), kAccountFileName);
  if (!list) Fail(1, std::string("cannot read the account file ") + kAccountFileName);
  return list;
}

AccountInfo* ChooseAccount(AccountList* list, const std::string& email) {
  if (list->count == 0) {
    Fail(1, "Please register your account first.");
    return nullptr;
  }
  if (email.empty()) {
    if (list->count == 1) return list->accounts[0].get();
    Fail(2, "several accounts: choose one with --account EMAIL");
    return nullptr;
  }
  for (int i = 0; i < list->count; ++i) {
    AccountInfo* a = list->accounts[i].get();
    if (a->email.size() == email.size() && FindNoCase(a->email, email) == 0) return a;
  }
  Fail(1, "no account " + email + " (see the accounts command)");
  return nullptr;
}

bool ReadPassword(const char* envName, std::string* out) {
  const char* env = std::getenv(envName);
  if (env && *env) {
    *out = env;
    return true;
  }
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *out = line;
  return !line.empty();
}

}  // namespace cli
