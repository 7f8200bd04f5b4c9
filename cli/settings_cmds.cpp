// Settings commands: set-root, config, map, proxy, netcheck, version-check.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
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
#include "store/protected_storage.h"
#include "store/proxy_settings.h"
#include "store/text_utils.h"
#include "transfer/probes.h"
#include "transfer/version_check.h"

namespace cli {

namespace {

// Every setting cargolane.conf holds for the front ends, as GROUP/KEY.
const std::vector<std::string>& KnownSettings() {
  static const std::vector<std::string> keys = {
      std::string(kMailRootGroup) + "/" + kMailRootKey,
      std::string(kMachineIdGroup) + "/" + kMachineIdKey,
      "Service/ControlHost",
      "Service/ControlPort",
      "Service/TrustAnchor",
      "Service/WebHost",
      "Service/WebPort",
      "Service/ScrambleKey",
      "Service/ProbeWebHostAddress",
      "Service/ProbeSite1",
      "Service/ProbeSite1Address",
      "Service/ProbeSite2",
      "Service/ProbeSite2Address",
      "Service/ProbeEchoHost2",
      "Service/ProbeCtrlEchoPort",
      "Service/ProbeServiceFirst",
  };
  return keys;
}

std::string KnownSettingsText() {
  std::string out;
  for (const std::string& k : KnownSettings()) out += (out.empty() ? "" : ", ") + ("\"" + k + "\"");
  return out;
}

// GROUP/KEY of a known setting (the group and key compared exactly). false for any other name.
bool KnownSetting(const std::string& name, std::string* group, std::string* key) {
  for (const std::string& k : KnownSettings()) {
    if (k != name) continue;
    size_t slash = k.find('/');
    *group = k.substr(0, slash);
    *key = k.substr(slash + 1);
    return true;
  }
  return false;
}

int CmdSetRoot(const std::string& dirArg) {
  std::error_code ec;
  std::string dir = std::filesystem::absolute(dirArg, ec).lexically_normal().string();
  if (ec || dirArg.empty()) return Fail(kExitUsage, "bad path " + dirArg);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (StoreSetting(kMailRootGroup, kMailRootKey, dir) != 0) {
    return Fail(kExitFailure, "cannot write " + SettingsFilePath() + "; check that its directory is writable");
  }
  KTStatInfo st;
  if (KTStat(dir, &st) != 0 && KTMkDirPrivate(dir) != 0) {
    return Fail(kExitFailure, "cannot create " + dir + "; choose a directory you may write");
  }
  std::printf("mail root is %s\n", dir.c_str());
  return kExitOk;
}

struct ConfigArgs {
  std::string name;
  std::string value;
};

int CmdConfig(const std::string& verb, const ConfigArgs& a) {
  IniData data;
  if (LoadSettingsFile(&data) != 0) return Fail(kExitFailure, "cannot read " + SettingsFilePath());
  if (verb == "list") {
    for (const auto& g : data.groups) {
      for (const auto& kv : g.second) std::printf("%s/%s=%s\n", g.first.c_str(), kv.first.c_str(), kv.second.c_str());
    }
    return kExitOk;
  }
  std::string group, key;
  if (!KnownSetting(a.name, &group, &key)) {
    return Fail(kExitUsage, "no setting \"" + a.name + "\"; the settings are " + KnownSettingsText());
  }
  if (verb == "get") {
    const std::string* v = data.Find(group, key);
    if (!v) return Fail(kExitFailure, a.name + " is not set");
    std::printf("%s\n", v->c_str());
    return kExitOk;
  }
  if (verb == "unset") {
    data.Remove(group, key);
  } else {
    data.Set(group, key, a.value);
    std::string error;
    if (group == kServiceGroup && ApplyServiceSettings(data, &error) != 0) return Fail(kExitUsage, error);
  }
  if (SaveSettingsFile(data) != 0) return Fail(kExitFailure, "cannot write " + SettingsFilePath());
  return kExitOk;
}

struct MapArgs {
  bool in = false;
  bool out = false;
  std::string accounts;
  std::string folder;
};

int CmdMapList() {
  int rc = StartReadOnly(false);
  if (rc == -1) return kExitOk;  // no store: no maps
  if (rc != 0) return rc;
  for (int dir = 0; dir < 2; ++dir) {
    FolderMapListPtr maps = LoadFolderMaps(KTRootDir.c_str(), dir == 0 ? kIncomingMapFileName : kOutgoingMapFileName);
    if (!maps) return Fail(kExitFailure, "cannot read the folder maps in " + KTRootDir);
    for (int i = 0; i < maps->count; ++i) {
      std::printf("%s\t%s\t%s\n", dir == 0 ? "in" : "out", maps->maps[i]->folder.c_str(),
                  maps->maps[i]->accounts.c_str());
    }
  }
  return kExitOk;
}

int CmdMapChange(bool add, const MapArgs& a) {
  if (a.in == a.out) return Fail(kExitUsage, "choose one of --in and --out");
  if (a.accounts.empty()) return Fail(kExitUsage, "--accounts ADDRESSES is required");
  if (a.folder.empty()) return Fail(kExitUsage, "--folder DIR is required");
  const std::string folder = AbsolutePath(a.folder);
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  {
    AccountListPtr list = LoadAccountList();
    if (!list) return kExitFailure;
    LoadUsers(list.get());
  }
  const bool outgoing = a.out;
  FolderMapListPtr maps = LoadFolderMaps(KTRootDir.c_str(), outgoing ? kOutgoingMapFileName : kIncomingMapFileName);
  if (!maps) return Fail(kExitFailure, "cannot read the folder maps in " + KTRootDir);
  if (!add) {
    RemoveFolderMap(maps.get(), a.accounts.c_str(), folder.c_str());
  } else {
    KTStatInfo st;
    if (KTStat(folder, &st) != 0) return Fail(kExitFailure, "no folder " + folder + "; create it first");
    if (!st.isDir) return Fail(kExitFailure, folder + " is not a directory");
    if (gUserCount.load() == 0) return Fail(kExitFailure, "no account yet; sign up or add an account first");
    if (outgoing && FindNoCase(a.accounts, gUsers[0].email) != std::string::npos) {
      return Fail(kExitFailure, gUsers[0].email + " can not appear in an outgoing map; leave it out");
    }
    if (outgoing && CountDirEntries(folder) > 0) {
      int answer = EngineAskBox(
          "There are files in the directory. In this version files will be removed after delivering. Do you want "
          "to continue?",
          "Validate Mapping", KT_MB_YESNO);
      if (answer != KT_IDYES) return Fail(kExitFailure, "the map was not added");
    }
    if (AddFolderMap(maps.get(), a.accounts.c_str(), folder.c_str()) != 0) {
      return Fail(kExitFailure, "the map was not added (is it there already? see map list)");
    }
  }
  if (SaveFolderMaps(maps.get()) != 0) return Fail(kExitFailure, "cannot write the folder maps in " + KTRootDir);
  WakeEngine("maps");
  return kExitOk;
}

int CmdProxy(const std::string& verb, const std::string& hostArg, int portArg,
             const std::optional<std::string>& user = std::nullopt) {
  if (verb == "get") {
    int rc = StartReadOnly(false);
    std::string host = "0.0.0.0";
    int32_t port = 80, flag = 0;
    if (rc == 0 && ReadProxySettings(KTRootDir, &host, &port, &flag) != 0) {
      host = "0.0.0.0";
      port = 80;
      flag = 0;
    } else if (rc > 0) {
      return rc;
    }
    std::printf("host %s\nport %d\nuse %s\n", host.c_str(), port, flag >= 1 ? "yes" : "no");
    ProxyCredentials credentials;
    if (rc == 0 && ReadProxyCredentials(KTRootDir, &credentials) == 0 && !credentials.user.empty()) {
      std::printf("user %s\n", Printable(credentials.user).c_str());
    }
    WipeText(credentials.password);
    return kExitOk;
  }
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  std::string host = "0.0.0.0";
  int32_t port = 80, flag = 0;
  ReadProxySettings(KTRootDir, &host, &port, &flag);
  if (verb == "off") {
    flag = 0;
  } else {
    host = hostArg;
    port = portArg;
    flag = 1;
  }
  ProxyCredentials credentials;
  if (user) {
    credentials.user = *user;
    if (user->find_first_of(":\r\n") != std::string::npos) {
      return Fail(kExitUsage, "a proxy user name cannot hold a colon or a line break");
    }
    if (!user->empty() && !ReadPassword("CARGOLANE_PASSWORD", "Password of proxy user " + *user + ": ", &credentials.password)) {
      return Fail(kExitUsage, "no proxy password given; type it at the prompt, set CARGOLANE_PASSWORD or write it on standard input");
    }
  }
  if (WriteProxySettings(KTRootDir, host, port, flag) != 0) {
    WipeText(credentials.password);
    return Fail(kExitFailure, "cannot write the proxy settings in " + KTRootDir);
  }
  if (user && WriteProxyCredentials(KTRootDir, credentials) != 0) {
    WipeText(credentials.password);
    return Fail(kExitFailure, "cannot store the proxy credentials in " + KTRootDir);
  }
  WipeText(credentials.password);
  SetProxy(host, port, flag);
  WakeEngine("proxy");
  return kExitOk;
}

int CmdNetCheck() {
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  if (int rc = StartNetwork(); rc != 0) return rc;
  std::printf("Checking firewall settings, please wait...\n");
  std::fflush(stdout);
  int verdict = CheckFireWallSettings();
  if (verdict == kNetNothing) {
    return Fail(kExitFailure,
                "the service cannot be reached directly nor through a transparent proxy; set an HTTP proxy "
                "(proxy set HOST PORT) or check the network");
  }
  if (verdict == kNetWebOnly) {
    std::printf(
        "More than likely you are behind a transparent HTTP proxy. The configuration has been saved. If you think "
        "it's a mistake, you can run the network test tool later for optimal performance.\n");
    WakeEngine("proxy");
    return kExitOk;
  }
  std::printf("Direct connection works; no proxy is needed.\n");
  return kExitOk;
}

int CmdVersionCheck() {
  if (int rc = StartFrontEnd(); rc != 0) return rc;
  if (int rc = StartNetwork(); rc != 0) return rc;
  int rc = CheckNewVersion(0);
  if (rc < 0) {
    return Fail(kExitFailure, "the version check with the web host " + gWebHost + ":" + std::to_string(gWebPort.load()) +
                                  " failed (" + KtCodeName(rc) + "); check Service/WebHost and WebPort");
  }
  return kExitOk;
}

}  // namespace

void AddSettingsCommands(CLI::App& app) {
  auto dir = std::make_shared<std::string>();
  CLI::App* setRoot = app.add_subcommand("set-root", "store the mail root (the desktop client's setting) and create it");
  setRoot->add_option("DIR", *dir, "the mail root")->required();
  setRoot->callback([dir] { gRun = [dir] { return CmdSetRoot(*dir); }; });

  auto cfg = std::make_shared<ConfigArgs>();
  CLI::App* config = app.add_subcommand("config", "get, set and list the settings in cargolane.conf");
  config->require_subcommand(1);
  config->footer("Settings: " + KnownSettingsText() + ".");
  config->add_subcommand("list", "every stored setting as GROUP/KEY=VALUE")->callback([] {
    gRun = [] { return CmdConfig("list", {}); };
  });
  CLI::App* get = config->add_subcommand("get", "print one setting");
  get->add_option("GROUP/KEY", cfg->name, "the setting")->required();
  get->callback([cfg] { gRun = [cfg] { return CmdConfig("get", *cfg); }; });
  CLI::App* set = config->add_subcommand("set", "store one setting (known names only)");
  set->add_option("GROUP/KEY", cfg->name, "the setting")->required();
  set->add_option("VALUE", cfg->value, "its value")->required();
  set->callback([cfg] { gRun = [cfg] { return CmdConfig("set", *cfg); }; });
  CLI::App* unset = config->add_subcommand("unset", "remove one setting (its default applies)");
  unset->add_option("GROUP/KEY", cfg->name, "the setting")->required();
  unset->callback([cfg] { gRun = [cfg] { return CmdConfig("unset", *cfg); }; });

  auto m = std::make_shared<MapArgs>();
  CLI::App* map = app.add_subcommand("map", "add, remove and list folder maps");
  map->require_subcommand(1);
  map->footer(
      "An incoming map extracts the attachments of messages from its addresses into DIR; an outgoing map sends\n"
      "whatever is dropped into DIR to its addresses (from the first account) and removes it after delivery.\n"
      "A running engine reads the maps again at once.");
  map->add_subcommand("list", "list the maps: in|out, folder, addresses")->callback([] { gRun = CmdMapList; });
  for (const char* verb : {"add", "remove"}) {
    CLI::App* sub = map->add_subcommand(verb, std::string(verb) + " a map");
    auto dirGroup = sub->add_option_group("direction");
    dirGroup->add_flag("--in", m->in, "an incoming map");
    dirGroup->add_flag("--out", m->out, "an outgoing map");
    dirGroup->require_option(1);
    sub->add_option("--accounts", m->accounts, "addresses separated by commas")->required()->type_name("ADDRESSES");
    sub->add_option("--folder", m->folder, "the mapped directory")->required()->type_name("DIR");
    const bool add = std::string(verb) == "add";
    sub->callback([m, add] { gRun = [m, add] { return CmdMapChange(add, *m); }; });
  }

  auto host = std::make_shared<std::string>();
  auto port = std::make_shared<int>(0);
  CLI::App* proxy = app.add_subcommand("proxy", "get and set the HTTP proxy (proxyInfo.txt in the mail root)");
  proxy->require_subcommand(1);
  proxy->add_subcommand("get", "print host, port and whether it is used")->callback([] {
    gRun = [] { return CmdProxy("get", "", 0); };
  });
  CLI::App* pset = proxy->add_subcommand("set", "use the proxy HOST PORT");
  pset->add_option("HOST", *host, "proxy host")->required();
  pset->add_option("PORT", *port, "proxy port (1 to 65535)")->required()->check(CLI::Range(1, 65535).description(""));
  auto user = std::make_shared<std::optional<std::string>>();
  pset->add_option_function<std::string>(
          "--user", [user](const std::string& v) { *user = v; },
          "user name the proxy asks for (its password from CARGOLANE_PASSWORD or standard input); "
          "\"\" removes the stored credentials")
      ->type_name("NAME");
  pset->callback([host, port, user] { gRun = [host, port, user] { return CmdProxy("set", *host, *port, *user); }; });
  proxy->add_subcommand("off", "connect directly")->callback([] { gRun = [] { return CmdProxy("off", "", 0); }; });

  app.add_subcommand("netcheck", "find out whether a proxy is needed")->callback([] { gRun = CmdNetCheck; });
  app.add_subcommand("version-check", "look for a newer client version")->callback([] { gRun = CmdVersionCheck; });
}

}  // namespace cli
