/*
 * Keeps the client's settings as INI text and uses them to bring the program up. ParseIni turns
 * the text into an IniData, a list of groups in file order, and FormatIni turns it back; the
 * escape and unescape functions work in pairs and must change together. ReadSetting and
 * StoreSetting load the whole file at each call, so nothing is cached between them. StartFrontend
 * settles the mail root and the machine id through them, then has ApplyServiceSettings copy the
 * service group into global variables.
 */
#include "frontend/settings.h"

#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "log/log.h"
#include "model/globals.h"
#include "platform/file_layer.h"
#include "store/atomic_save.h"
#include "transfer/probes.h"

// When set, it goes before the environment in SettingsDir. It has to be in place before the first
// setting is read, or that read goes to another file.
std::string gSettingsDir;

namespace {

bool KeyByteKept(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/tmp";
}

}  // namespace

const std::string* IniData::Find(const std::string& group, const std::string& key) const {
  for (const auto& g : groups) {
    if (g.first != group) continue;
    for (const auto& kv : g.second) {
      if (kv.first == key) return &kv.second;
    }
  }
  return nullptr;
}

// A known key keeps its place and a new one goes to the end of its group. ParseIni stores through
// this, so of two lines with the same key the later value wins.
void IniData::Set(const std::string& group, const std::string& key, const std::string& value) {
  for (auto& g : groups) {
    if (g.first != group) continue;
    for (auto& kv : g.second) {
      if (kv.first == key) {
        kv.second = value;
        return;
      }
    }
    g.second.emplace_back(key, value);
    return;
  }
  groups.emplace_back(group, std::vector<std::pair<std::string, std::string>>{{key, value}});
}

int IniData::Remove(const std::string& group, const std::string& key) {
  for (auto& g : groups) {
    if (g.first != group) continue;
    for (auto it = g.second.begin(); it != g.second.end(); ++it) {
      if (it->first == key) {
        // The iterator is invalid after the erase, so the method returns at once. A group left
        // empty stays here, but FormatIni skips it.
        g.second.erase(it);
        return 1;
      }
    }
  }
  return 0;
}

// "Mail Root" becomes "Mail%20Root". The percent sign is escaped too, as "%25", so that
// UnescapeIniKey gets back the same bytes, and so is '=', which would otherwise end the key in
// ParseIni.
std::string EscapeIniKey(const std::string& key) {
  std::string out;
  for (unsigned char c : key) {
    if (KeyByteKept(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string UnescapeIniKey(const std::string& key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it is: "100%" stays "100%", while
    // "%41" gives "A" (4 * 16 + 1 = 65).
    if (key[i] == '%' && i + 2 < key.size() && HexValue(key[i + 1]) >= 0 && HexValue(key[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(key[i + 1]) * 16 + HexValue(key[i + 2]));
      i += 2;
    } else {
      out += key[i];
    }
  }
  return out;
}

std::string EscapeIniValue(const std::string& value) {
  // Blanks at either end would be lost to the Trim in UnescapeIniValue; the quotes shield them.
  bool quote = !value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                                  value.back() == '\t' || value.find_first_of(",;=\"") != std::string::npos);
  std::string out;
  // A leading '@' is doubled and UnescapeIniValue drops one again: "@home" is written as "@@home"
  // and read back as "@home".
  if (!value.empty() && value.front() == '@') out += '@';
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return quote ? "\"" + out + "\"" : out;
}

std::string UnescapeIniValue(const std::string& raw) {
  std::string value = Trim(raw);
  std::string out;
  bool inQuotes = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '"') {
      inQuotes = !inQuotes;
      continue;
    }
    // A backslash at the very end has nothing to escape and is copied as it is.
    if (c == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      switch (n) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          out += n;
      }
      continue;
    }
    out += c;
  }
  if (out.rfind("@@", 0) == 0) out.erase(0, 1);
  return out;
}

IniData ParseIni(const std::string& text) {
  IniData data;
  std::string group = "General";
  for (const std::string& rawLine : SplitTextLines(text)) {
    std::string line = Trim(rawLine);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      // A line without its closing bracket is dropped, and the keys after it still go to the group
      // before.
      if (line.back() == ']') group = UnescapeIniKey(line.substr(1, line.size() - 2));
      continue;
    }
    // The first '=' divides the line; further ones belong to the value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = UnescapeIniKey(Trim(line.substr(0, eq)));
    if (key.empty()) continue;
    data.Set(group, key, UnescapeIniValue(line.substr(eq + 1)));
  }
  return data;
}

std::string FormatIni(const IniData& data) {
  std::string out;
  for (const auto& g : data.groups) {
    if (g.second.empty()) continue;
    if (!out.empty()) out += "\n";
    out += "[" + EscapeIniKey(g.first) + "]\n";
    for (const auto& kv : g.second) out += EscapeIniKey(kv.first) + "=" + EscapeIniValue(kv.second) + "\n";
  }
  return out;
}

std::string SettingsDir() {
  if (!gSettingsDir.empty()) return gSettingsDir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/Cargolane";
  return HomeDir() + "/.config/Cargolane";
}

std::string SettingsFilePath() {
  return SettingsDir() + "/" + kSettingsFileName;
}

int LoadSettingsFile(IniData* data) {
  std::string text;
  if (ReadWholeFile(SettingsFilePath(), &text) != 0) {
    // No file yet means no settings, which is a success. Other read errors give -1, so that
    // StoreSetting does not replace a file it could not read with one that holds a single key.
    if (errno == ENOENT) {
      *data = IniData{};
      return 0;
    }
    return -1;
  }
  *data = ParseIni(text);
  return 0;
}

// The file is loaded afresh and written whole, so the other settings are kept; comment lines are
// not, since ParseIni drops them.
int StoreSetting(const std::string& group, const std::string& key, const std::string& value) {
  IniData data;
  if (LoadSettingsFile(&data) != 0) return -1;
  data.Set(group, key, value);
  return SaveSettingsFile(data);
}

int SaveSettingsFile(const IniData& data) {
  const std::string dir = SettingsDir();
  KTStatInfo st;
  if (KTStat(dir, &st) != 0) {
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) KTMkDir(dir.substr(0, slash), 0700);
    KTMkDirPrivate(dir);
  }
  return AtomicSave(SettingsFilePath(), FormatIni(data)) == 0 ? 0 : -1;
}

std::string ReadSetting(const std::string& group, const std::string& key, const std::string& def) {
  IniData data;
  if (LoadSettingsFile(&data) != 0) return def;
  const std::string* v = data.Find(group, key);
  if (!v) return def;
  return v->substr(0, kSettingValueMax);
}

std::string DefaultMailRoot() {
  const char* docs = std::getenv("XDG_DOCUMENTS_DIR");
  std::string base = docs && *docs == '/' ? docs : HomeDir() + "/Documents";
  return base + "/My Cargolane";
}

// Takes the hex digits of the file, passing over line ends and dashes, if there are exactly 32.
// Otherwise it draws a random id, which differs from call to call; StartFrontend stores the
// result, so later starts see the same one.
std::string HardwareProfileId(const std::string& machineIdFile) {
  std::string hex;
  std::string text;
  if (ReadWholeFile(machineIdFile, &text) == 0) {
    for (char c : text) {
      if (HexValue(c) >= 0) hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  if (hex.size() != 32) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
    // Marks the bytes as a random (version 4) UUID: the high half of byte 6 becomes 4, so 0xAB
    // turns into 0x4B, and the top two bits of byte 8 become 10, so 0xFF turns into 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    hex.clear();
    for (unsigned char b : bytes) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", b);
      hex += two;
    }
  }
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20, 12) + "}";
}

// Without a colon *port is left as it was, so the caller's value serves as the default.
// "example.net:8080" gives "example.net" and 8080, while "example.net:" is refused.
bool ParseEndpoint(const std::string& text, std::string* host, int* port) {
  std::string h = text;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    h = text.substr(0, colon);
    std::string p = text.substr(colon + 1);
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    // Five digits at most have come this far, so atoi cannot overflow; 99999 fails the range test
    // below.
    int n = std::atoi(p.c_str());
    if (n < 1 || n > 65535) return false;
    *port = n;
  }
  if (h.empty()) return false;
  *host = h;
  return true;
}

// A setting that is absent leaves its global as it is. The first bad value ends the call, and the
// globals set before it keep their new values.
int ApplyServiceSettings(const IniData& data, std::string* error) {
  auto text = [&](const char* key) { return data.Find(kServiceGroup, key); };
  auto number = [&](const char* key, int lo, int hi, int* out) {
    const std::string* v = text(key);
    if (!v) return true;
    if (v->empty() || v->size() > 9 || v->find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(v->c_str()) < lo || std::atoi(v->c_str()) > hi) {
      if (error)
        *error = std::string("setting ") + kServiceGroup + "/" + key + " is not a number from " +
                 std::to_string(lo) + " to " + std::to_string(hi);
      return false;
    }
    *out = std::atoi(v->c_str());
    return true;
  };
  auto endpoint = [&](const char* key, ProbeEndpoint* ep) {
    const std::string* v = text(key);
    if (!v) return true;
    // An empty value is valid: it clears the host and leaves the port.
    if (v->empty()) {
      ep->host.clear();
      return true;
    }
    if (!ParseEndpoint(*v, &ep->host, &ep->port)) {
      if (error) *error = std::string("setting ") + kServiceGroup + "/" + key + " is not host[:port]";
      return false;
    }
    return true;
  };
  if (const std::string* v = text("ControlHost")) gCtrlHost = *v;
  int port = gCtrlPort.load();
  if (!number("ControlPort", 1, 65535, &port)) return -1;
  gCtrlPort = port;
  if (const std::string* v = text("TrustAnchor")) gTrustAnchorFile = *v;
  if (const std::string* v = text("WebHost")) gWebHost = *v;
  port = gWebPort.load();
  if (!number("WebPort", 1, 65535, &port)) return -1;
  gWebPort = port;
  if (const std::string* v = text("ScrambleKey")) gScrambleKey = *v;
  if (!endpoint("ProbeWebHostAddress", &gProbeSettings.webHostAddress)) return -1;
  if (!endpoint("ProbeSite1", &gProbeSettings.site1)) return -1;
  if (!endpoint("ProbeSite1Address", &gProbeSettings.site1Address)) return -1;
  if (!endpoint("ProbeSite2", &gProbeSettings.site2)) return -1;
  if (!endpoint("ProbeSite2Address", &gProbeSettings.site2Address)) return -1;
  if (!endpoint("ProbeEchoHost2", &gProbeSettings.echoHost2)) return -1;
  if (!number("ProbeCtrlEchoPort", 1, 65535, &gProbeSettings.ctrlEchoPort)) return -1;
  int serviceFirst = gProbeSettings.serviceFirst ? 1 : 0;
  if (!number("ProbeServiceFirst", 0, 1, &serviceFirst)) return -1;
  gProbeSettings.serviceFirst = serviceFirst != 0;
  return 0;
}

int StartFrontend(const std::string& overrideRoot, bool* firstStart) {
  const char* registryText = "Sorry, there was a problem with your system registry. Please exit immediately";
  std::string root = ReadSetting(kMailRootGroup, kMailRootKey);
  // Taken from the stored root before the override is applied, so a start with an override and
  // nothing stored still counts as the first.
  if (firstStart) *firstStart = root.empty();
  if (!overrideRoot.empty()) {
    root = overrideRoot;
  } else if (root.empty()) {
    root = DefaultMailRoot();
    if (StoreSetting(kMailRootGroup, kMailRootKey, root) != 0) {
      EngineMessageBox(registryText, "Hello", KT_MB_OK);
      return -1;
    }
  }
  KTStatInfo st;
  if (KTStat(root, &st) != 0) {
    size_t slash = root.rfind('/');
    if (slash != std::string::npos && slash > 0) KTMkDir(root.substr(0, slash), 0755);
    KTMkDirPrivate(root);
  }
  KTChDir(root);
  LogInit();

  std::string machineId = ReadSetting(kMachineIdGroup, kMachineIdKey);
  if (machineId.empty()) {
    machineId = HardwareProfileId();
    if (machineId.empty()) {
      Log(40, "GetCurrentHwProfile failed with error %lx\n", 0UL);
      EngineMessageBox("Sorry, some information about yuor computer is unavailable. Please exit Cargolane",
                       "Error", KT_MB_OK);
      return -2;
    }
    // Stored before it is used: a random id that was not kept would be a different one at the next
    // start.
    if (StoreSetting(kMachineIdGroup, kMachineIdKey, machineId) != 0) {
      EngineMessageBox(registryText, "Error", KT_MB_OK);
      return -1;
    }
  }
  SetMachineId(machineId);
  SetRootDir(root);
  IniData data;
  // Read again, since StoreSetting may have rewritten the file. If that fails, data stays empty
  // and the globals keep their values.
  LoadSettingsFile(&data);
  std::string error;
  if (ApplyServiceSettings(data, &error) != 0) {
    EngineMessageBox(error, "Error", KT_MB_OK);
    return -1;
  }
  return 0;
}
