// Settings commands: set-root, config, map, proxy, netcheck, version-check.
#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/cli.h"
#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "frontend/settings.h"
#include "model/globals.h"
#include "platform/file_layer.h"
#include "store/accounts.h"
#include "store/folder_maps.h"
#include "store/mail_store.h"
#include "store/proxy_settings.h"
#include "store/text_utils.h"
#include "transfer/probes.h"
#include "transfer/version_check.h"

namespace cli {

namespace {

bool SplitSettingName(const std::string& name, std::string* group, std::string* key) {
  size_t slash = name.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= name.size()) return false;
  *group = name.substr(0, slash);
  *key = name.substr(slash + 1);
  return true;
}

bool IsNumber(const std::string& text) {
  return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

int CmdSetRoot(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {}, &p, &error)) return Fail(2, error);
  if (p.help) {
    return Usage(
        "usage: cargolane-cli set-root DIR\n\nStores DIR as the mail root (\"MailRootDir/Mail Root "
        "Directory\" "
        "in cargolane.conf), the same setting the desktop client uses, and creates it.\n");
  }
  if (p.positional.size() != 1 || p.positional[0].empty()) return Fail(2, "set-root needs DIR");
  std::error_code ec;
  std::string dir = std::filesystem::absolute(p.positional[0], ec).lexically_normal().string();
  if (ec) return Fail(1, "bad path " + p.positional[0]);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (StoreSetting(kMailRootGroup, kMailRootKey, dir) != 0) {
    return Fail(1, "Sorry, there was a problem with your system registry. Please exit immediately");
  }
  KTStatInfo st;
  if (KTStat(dir, &st) != 0) KTMkDirPrivate(dir);
  std::printf("mail root is %s\n", dir.c_str());
  return 0;
}

int CmdConfig(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {}, &p, &error)) return Fail(2, error);
  constexpr const char* kUsage =
      "usage: cargolane-cli config list\n"
      "       cargolane-cli config get GROUP/KEY\n"
      "       cargolane-cli config set GROUP/KEY VALUE\n"
      "       cargolane-cli config unset GROUP/KEY\n"
      "\n"
      "The settings in cargolane.conf, shared with the desktop client. Keys: \"MailRootDir/Mail Root\n"
      "Directory\", \"MachineId/Client Machine Id\", and in the group Service: ControlHost, ControlPort,\n"
      "TrustAnchor, WebHost, WebPort, ScrambleKey, ProbeWebHostAddress, ProbeSite1, ProbeSite1Address,\n"
      "ProbeSite2, ProbeSite2Address, ProbeEchoHost2 (host[:port]) and ProbeCtrlEchoPort.\n";
  if (p.help) return Usage(kUsage);
  if (p.positional.empty()) return Fail(2, "config needs list, get, set or unset");
  const std::string verb = p.positional[0];
  IniData data;
  if (LoadSettingsFile(&data) != 0) return Fail(1, "can't read " + SettingsFilePath());
  if (verb == "list" && p.positional.size() == 1) {
    for (const auto& g : data.groups) {
      for (const auto& kv : g.second)
        std::printf("%s/%s=%s\n", g.first.c_str(), kv.first.c_str(), kv.second.c_str());
    }
    return 0;
  }
  std::string group;
  std::string key;
  if (p.positional.size() < 2 || !SplitSettingName(p.positional[1], &group, &key)) {
    return Fail(2, "config " + verb + " needs GROUP/KEY");
  }
  if (verb == "get" && p.positional.size() == 2) {
    const std::string* v = data.Find(group, key);
    if (!v) return Fail(1, "no setting " + p.positional[1]);
    std::printf("%s\n", v->c_str());
    return 0;
  }
  if (verb == "unset" && p.positional.size() == 2) {
    data.Remove(group, key);
  } else if (verb == "set" && p.positional.size() == 3) {
    data.Set(group, key, p.positional[2]);
    if (group == kServiceGroup && ApplyServiceSettings(data, &error) != 0) return Fail(1, error);
  } else {
    return Fail(2, "usage: config list | get KEY | set KEY VALUE | unset KEY");
  }
  if (SaveSettingsFile(data) != 0) return Fail(1, "can't write " + SettingsFilePath());
  return 0;
}

int CmdMap(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {{"in", false}, {"out", false}, {"accounts", true}, {"folder", true}}, &p, &error)) {
    return Fail(2, error);
  }
  constexpr const char* kUsage =
      "usage: cargolane-cli map list\n"
      "       cargolane-cli map add (--in|--out) --accounts ADDRESSES --folder DIR\n"
      "       cargolane-cli map remove (--in|--out) --accounts ADDRESSES --folder DIR\n"
      "\n"
      "Folder maps: an incoming map extracts the attachments of messages from its addresses into DIR;\n"
      "an outgoing map sends whatever is dropped into DIR to its addresses (from the first account)\n"
      "and removes it after delivery. ADDRESSES are separated by commas. A running engine reads the\n"
      "maps when it starts.\n";
  if (p.help) return Usage(kUsage);
  if (p.positional.size() != 1) return Fail(2, "map needs list, add or remove");
  const std::string verb = p.positional[0];
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  {
    AccountListPtr list = LoadAccountList();
    if (!list) return 1;
    LoadUsers(list.get());
  }
  if (verb == "list") {
    for (int dir = 0; dir < 2; ++dir) {
      FolderMapListPtr maps =
          LoadFolderMaps(KTRootDir.c_str(), dir == 0 ? kIncomingMapFileName : kOutgoingMapFileName);
      if (!maps) return Fail(1, "can't read the folder maps");
      for (int i = 0; i < maps->count; ++i) {
        std::printf("%s\t%s\t%s\n", dir == 0 ? "in" : "out", maps->maps[i]->folder.c_str(),
                    maps->maps[i]->accounts.c_str());
      }
    }
    return 0;
  }
  if (verb != "add" && verb != "remove") return Fail(2, "map needs list, add or remove");
  if (p.Has("in") == p.Has("out")) return Fail(2, "choose one of --in and --out");
  const bool outgoing = p.Has("out");
  const std::string accounts = p.Get("accounts");
  std::string folder = p.Get("folder");
  if (accounts.empty()) return Fail(1, "Please input account information!");
  if (folder.empty()) return Fail(1, "Please input path information!");
  FolderMapListPtr maps =
      LoadFolderMaps(KTRootDir.c_str(), outgoing ? kOutgoingMapFileName : kIncomingMapFileName);
  if (!maps) return Fail(1, "can't read the folder maps");
  if (verb == "remove") {
    RemoveFolderMap(maps.get(), accounts.c_str(), folder.c_str());
  } else {
    KTStatInfo st;
    if (KTStat(folder, &st) != 0) return Fail(1, "This path is invalid!");
    if (!st.isDir) return Fail(1, "This path is not a directory!");
    if (gUserCount.load() == 0) return Fail(1, "Sorry, you need to set up a Cargolane account first!");
    if (outgoing && FindNoCase(accounts, gUsers[0].email) != std::string::npos) {
      return Fail(1, gUsers[0].email + " can not appear in an outgoing map, please try again.");
    }
    if (outgoing && CountDirEntries(folder) > 0) {
      int answer = EngineAskBox(
          "There are files in the directory. In this version files will be removed after delivering. Do you "
          "want "
          "to continue?",
          "Validate Mapping", KT_MB_YESNO);
      if (answer != KT_IDYES) return Fail(1, "the map was not added");
    }
    if (AddFolderMap(maps.get(), accounts.c_str(), folder.c_str()) != 0)
      return Fail(1, "Failed to add new item!");
  }
  if (SaveFolderMaps(maps.get()) != 0) return Fail(1, "can't write the folder maps");
  return 0;
}

int CmdProxy(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {}, &p, &error)) return Fail(2, error);
  constexpr const char* kUsage =
      "usage: cargolane-cli proxy get\n"
      "       cargolane-cli proxy set HOST PORT\n"
      "       cargolane-cli proxy off\n"
      "\n"
      "The HTTP proxy (proxyInfo.txt in the mail root): host, port and whether it is used.\n";
  if (p.help) return Usage(kUsage);
  if (p.positional.empty()) return Fail(2, "proxy needs get, set or off");
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  const std::string verb = p.positional[0];
  std::string host = "0.0.0.0";
  int32_t port = 80;
  int32_t flag = 0;
  int rc = ReadProxySettings(KTRootDir, &host, &port, &flag);
  if (verb == "get" && p.positional.size() == 1) {
    if (rc != 0) {
      host = "0.0.0.0";
      port = 80;
      flag = 0;
    }
    std::printf("host %s\nport %d\nuse %s\n", host.c_str(), port, flag >= 1 ? "yes" : "no");
    return 0;
  }
  if (verb == "off" && p.positional.size() == 1) {
    flag = 0;
  } else if (verb == "set" && p.positional.size() == 3) {
    host = p.positional[1];
    if (!IsNumber(p.positional[2]) || std::atoi(p.positional[2].c_str()) < 1 ||
        std::atoi(p.positional[2].c_str()) > 65535) {
      return Fail(2, "PORT must be a number from 1 to 65535");
    }
    port = std::atoi(p.positional[2].c_str());
    flag = 1;
  } else {
    return Fail(2, "proxy needs get, set HOST PORT or off");
  }
  if (WriteProxySettings(KTRootDir, host, port, flag) != 0) return Fail(1, "can't write the proxy settings");
  SetProxy(host, port, flag);
  return 0;
}

int CmdNetCheck(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {}, &p, &error)) return Fail(2, error);
  if (p.help) {
    return Usage(
        "usage: cargolane-cli netcheck\n\nFinds out whether this machine reaches the service directly, only "
        "through a transparent proxy (then stored as the proxy), or not at all.\n");
  }
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  if (int rc = StartNetwork(); rc != 0) return rc;
  std::printf("Checking firewall settings, please wait...\n");
  std::fflush(stdout);
  int verdict = CheckFireWallSettings();
  if (verdict == kNetNothing) {
    std::printf(
        "Connecting network failed. You may need to set up an HTTP proxy to run Cargolane. However, if you "
        "don't "
        "think you need a proxy server, you can just go ahead to register your account.\n");
    return 1;
  }
  if (verdict == kNetWebOnly) {
    std::printf(
        "More than likely you are behind a transparent HTTP proxy. The configuration has been saved. If you "
        "think "
        "it's a mistake, you can run the network test tool later for optimal performance.\n");
    return 0;
  }
  std::printf("Direct connection works; no proxy is needed.\n");
  return 0;
}

int CmdVersionCheck(const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {}, &p, &error)) return Fail(2, error);
  if (p.help) {
    return Usage(
        "usage: cargolane-cli version-check\n\nAsks the service's web host for the newest client version and "
        "offers an upgrade address when there is one.\n");
  }
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  if (int rc = StartNetwork(); rc != 0) return rc;
  int rc = CheckNewVersion(0);
  if (rc < 0) return Fail(1, "the version check failed (code " + std::to_string(rc) + ")");
  return 0;
}

}  // namespace cli
