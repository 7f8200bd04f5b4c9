// The per-user settings of the front ends, kept without Qt in the file the desktop client reads
// through QSettings: "cargolane.conf" in the user's configuration directory
// ($XDG_CONFIG_HOME, else ~/.config, then "Cargolane"; a 0700 directory).
//
// File format (QSettings' INI form): "[Group]" lines, then "key=value" lines; keys are written
// with every byte other than ASCII letters, digits, "-", "_" and "." as "%XX" (a space is
// "%20"); a value is written in double quotes when it begins or ends with a blank or holds one of
// ",;=\"", with "\\" and "\"" escaped by a backslash; a value beginning with "@" is written with a
// second "@". Lines beginning with ";" or "#" are comments. Writes replace the whole file
// atomically with mode 0600, keeping the groups and keys it already held.
//
// Groups and keys:
//   [MailRootDir]  "Mail Root Directory"   the mail root
//   [MachineId]    "Client Machine Id"     "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
//   [Service]      ControlHost, ControlPort, TrustAnchor (PEM file; empty: the system's store),
//                  WebHost, WebPort, ScrambleKey, ProbeWebHostAddress, ProbeSite1,
//                  ProbeSite1Address, ProbeSite2, ProbeSite2Address, ProbeEchoHost2 (each
//                  "host[:port]"), ProbeCtrlEchoPort, ProbeServiceFirst (0 or 1)
//
// Threads: the front end's thread, before the engine starts.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

inline constexpr char kSettingsFileName[] = "cargolane.conf";
inline constexpr char kMailRootGroup[] = "MailRootDir";
inline constexpr char kMailRootKey[] = "Mail Root Directory";
inline constexpr char kMachineIdGroup[] = "MachineId";
inline constexpr char kMachineIdKey[] = "Client Machine Id";
inline constexpr char kServiceGroup[] = "Service";
constexpr size_t kSettingValueMax = 1023;  // longer values are cut when read

// The groups of an INI file in file order, each with its keys in file order.
struct IniData {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> groups;

  // The value of group/key, or nullptr.
  const std::string* Find(const std::string& group, const std::string& key) const;
  void Set(const std::string& group, const std::string& key, const std::string& value);
  // 1 when it was there.
  int Remove(const std::string& group, const std::string& key);
};

// Parses an INI text (LF or CR LF). Malformed lines are skipped.
IniData ParseIni(const std::string& text);
// The file text of data.
std::string FormatIni(const IniData& data);
// Key and value escaping as QSettings writes them.
std::string EscapeIniKey(const std::string& key);
std::string UnescapeIniKey(const std::string& key);
std::string EscapeIniValue(const std::string& value);
std::string UnescapeIniValue(const std::string& value);

// The configuration directory: when set, gSettingsDir; else $XDG_CONFIG_HOME/Cargolane, else
// $HOME/.config/Cargolane.
extern std::string gSettingsDir;
std::string SettingsDir();
std::string SettingsFilePath();

// Reads the settings file; a missing file gives empty data. Returns 0, -1 when it exists but
// cannot be read.
int LoadSettingsFile(IniData* data);
// Replaces the settings file with data. Creates the directory (0700) when missing. Returns 0, -1
// when the file cannot be written.
int SaveSettingsFile(const IniData& data);
// Sets group/key (an empty value is stored as empty) and saves. Creates the directory (0700) when
// missing. Returns 0, -1 when the file cannot be written.
int StoreSetting(const std::string& group, const std::string& key, const std::string& value);
// The stored value of group/key, cut to kSettingValueMax bytes; def when absent.
std::string ReadSetting(const std::string& group, const std::string& key, const std::string& def = "");

// The default mail root: the user's documents folder ($XDG_DOCUMENTS_DIR, else $HOME/Documents)
// plus "/My Cargolane".
std::string DefaultMailRoot();
// The machine's hardware-profile id: /etc/machine-id (32 hex digits) in the form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case), or a random UUID in that form when the
// machine has none. Empty only when no random bytes can be had.
std::string HardwareProfileId(const std::string& machineIdFile = "/etc/machine-id");

// The start-up of a front end without windows, in the desktop client's order: the mail root from
// the settings (or overrideRoot for this run when not empty; on the first start the default,
// stored), created (0700) and made the current directory; the log started there; the
// machine id from the settings (made and stored once); both handed to the engine; the service
// endpoints applied (ApplyServiceSettings). *firstStart tells whether the mail root setting was
// empty. Returns 0; -1 when a setting cannot be stored ("Sorry, there was a problem with your
// system registry. Please exit immediately" is shown), -2 when no machine id can be had.
int StartFrontend(const std::string& overrideRoot, bool* firstStart);

// Copies the [Service] settings that are present into the engine globals (gCtrlHost, gCtrlPort,
// gTrustAnchorFile, gWebHost, gWebPort, gScrambleKey, gProbeSettings). Returns 0, -1 when a
// number or endpoint is malformed (nothing after it is applied; the text names it in *error).
int ApplyServiceSettings(const IniData& data, std::string* error);

// "host[:port]" into host and port (port kept when absent). false for an empty host or a port
// outside 1..65535.
bool ParseEndpoint(const std::string& text, std::string* host, int* port);
