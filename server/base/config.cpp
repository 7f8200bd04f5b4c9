/*
 * Turns the command line and "key = value" settings files into one ServerConfig. A single option
 * table drives the rest: its entries name, describe and check the settings, the file reader and
 * the flag reader look settings up in it, and the usage text is printed from it. ParseServerArgs
 * collects the flags first, applies the data directory's file, then the --config file, then the
 * flags, so a later source overrides an earlier one. Shared state notes which lists the current
 * source has already named and has to be reset before each source. Checks that span several
 * settings run last, on the merged result.
 */
#include "server/base/config.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

// One row of the settings table. name is both the flag without its dashes and the key in a
// settings file; arg and help appear in the usage text, and arg also serves as CLI11's type name.
// set checks a value and stores it; a setter may have changed the config before it returns -1, so
// a caller has to give up on that config or work on a copy.
struct Option {
  const char* name;
  const char* arg;
  const char* help;
  std::function<int(const std::string&, ServerConfig&)> set;  // 0 or -1
};

// Parses a whole decimal number within lo..hi, both included. out is written on success only.
// strtoll skips leading blanks and accepts a sign, so " +5" gives 5, while "5x", "0x10" and an
// empty string are refused.
int ToInt64(const std::string& s, int64_t lo, int64_t hi, int64_t& out) {
  if (s.empty()) return -1;
  // strtoll reports overflow only through errno and leaves it alone on success, so an old value
  // has to be cleared first.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // With no digits at all end stays at the start of the text, so the test for the closing NUL
  // catches "abc" as well as "12abc".
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return -1;
  out = v;
  return 0;
}

// Builds a setter for a numeric field through a pointer to member, so that one body serves fields
// of different types. The cast to T is not checked: lo and hi have to lie within what T can hold.
template <typename T>
std::function<int(const std::string&, ServerConfig&)> Number(T ServerConfig::*field, int64_t lo, int64_t hi) {
  return [field, lo, hi](const std::string& v, ServerConfig& c) {
    int64_t n;
    if (ToInt64(v, lo, hi, n) != 0) return -1;
    c.*field = static_cast<T>(n);
    return 0;
  };
}

// Builds a setter for a listener that can be switched off. The address and the on/off switch are
// separate fields: "off" leaves the address as it was, and a later source that gives an address
// switches the listener on again.
std::function<int(const std::string&, ServerConfig&)> Endpoint(ListenAddress ServerConfig::*field,
                                                               bool ServerConfig::*enabled) {
  return [field, enabled](const std::string& v, ServerConfig& c) {
    if (v == "off") {
      c.*enabled = false;
      return 0;
    }
    c.*enabled = true;
    return ParseListenAddress(v, c.*field);
  };
}

// Returns -1 and leaves out alone when the file cannot be opened. An empty file is a success with
// an empty string, so an empty settings file changes nothing.
int ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return 0;
}

// Strips blanks, tabs and carriage returns at both ends; the carriage return lets files with CRLF
// line ends parse like others.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A source of settings (a file, the command line) that names a list replaces the list an earlier
// source gave; these mark the first entry of each list seen in the source being applied.
struct ListState {
  bool routersSeen = false;
  bool hostsSeen = false;
};
// Kept outside ServerConfig because it describes the source being read, not the result. The
// setters for router and public-host read and set it, so two sources must not be applied at the
// same time.
ListState gListState;

// The table is built on the first call and not changed afterwards, so pointers into it stay valid.
// Its order is the order of the usage text. Bounds guard later arithmetic: quota-kb stops at
// INT64_MAX / 1024 so that the quota in bytes still fits 64 bits, and the limits in years are
// multiplied as long long because 100 years, 3153600000 seconds, exceed a 32-bit int.
const std::vector<Option>& Options() {
  static const std::vector<Option> options = {
      {"data", "DIR", "data directory (database, keys, packages, log); required",
       [](const std::string& v, ServerConfig& c) {
         c.dataDir = v;
         return v.empty() ? -1 : 0;
       }},
      {"config", "FILE",
       "settings file read after DIR/cargolane-server.conf (the system service names "
       "/etc/cargolane/cargolane-server.conf)",
       [](const std::string& v, ServerConfig& c) {
         c.configFile = v;
         return v.empty() ? -1 : 0;
       }},
      {"control", "HOST:PORT", "control server listen address (default 0.0.0.0:443)",
       [](const std::string& v, ServerConfig& c) { return ParseListenAddress(v, c.control); }},
      {"role", "LIST",
       "what this process runs: control, router, web, echo, comma-separated (default all)",
       [](const std::string& v, ServerConfig& c) {
         // Roles are gathered in a local and assigned at the end, so a list replaces the earlier
         // one instead of adding to it, and a bad word leaves c.roles unchanged.
         unsigned roles = 0;
         std::stringstream in(v);
         for (std::string w; std::getline(in, w, ',');) {
           w = Trim(w);
           if (w == "control") roles |= kRoleControl;
           else if (w == "router") roles |= kRoleRouter;
           else if (w == "web") roles |= kRoleWeb;
           else if (w == "echo") roles |= kRoleEcho;
           else if (w == "all") roles |= kRoleAll;
           else return -1;
         }
         // An empty value yields no words, so it gets this far without an error and is refused
         // here.
         if (roles == 0) return -1;
         c.roles = roles;
         return 0;
       }},
      {"database", "URL",
       "postgresql://... to share one PostgreSQL database between nodes (default: SQLite in DIR)",
       [](const std::string& v, ServerConfig& c) {
         // rfind with position 0 matches at the start only, which makes it a prefix test. An empty
         // value passes, so a later source can clear a URL set by an earlier one.
         if (!v.empty() && v.rfind("postgresql://", 0) != 0 && v.rfind("postgres://", 0) != 0) return -1;
         c.database = v;
         return 0;
       }},
      {"database-pool", "N", "PostgreSQL connections per process at most (default 8)",
       Number(&ServerConfig::databasePool, 1, 1000)},
      {"router", "[NAME@]HOST:PORT[=PUBHOST:PUBPORT]",
       "a data router; repeat for more (default 0.0.0.0:80); NAME names it in the database (default its "
       "place in the list), PUBHOST:PUBPORT is what clients are told",
       [](const std::string& v, ServerConfig& c) {
         // The first router of a source drops the routers of earlier sources; the next ones add to
         // it. Two router lines in a file and one --router flag leave one router.
         if (!gListState.routersSeen) {
           c.routers.clear();
           gListState.routersSeen = true;
         }
         RouterConfig r;
         std::string text = v;
         size_t at = text.find('@');
         if (at != std::string::npos) {
           r.name = text.substr(0, at);
           text = text.substr(at + 1);
           if (!ValidRouterName(r.name)) return -1;
         }
         std::string listen = text, pub;
         size_t eq = text.find('=');
         if (eq != std::string::npos) {
           listen = text.substr(0, eq);
           pub = text.substr(eq + 1);
         }
         if (ParseListenAddress(listen, r.listen) != 0) return -1;
         if (!pub.empty()) {
           ListenAddress p;
           // The colon is required here because ParseListenAddress also takes a bare port and
           // would then leave the default host of p as the public one.
           if (ParseListenAddress(pub, p) != 0 || pub.find(':') == std::string::npos) return -1;
           r.publicHost = p.host;
           r.publicPort = p.port;
         }
         c.routers.push_back(r);
         return 0;
       }},
      {"web", "HOST:PORT|off", "web host listen address (default 0.0.0.0:8080)",
       Endpoint(&ServerConfig::web, &ServerConfig::webEnabled)},
      {"web-app", "HOST:PORT|off",
       "the web page (HTTPS with the service's certificate; plain HTTP is sent there) listen address (default off)",
       Endpoint(&ServerConfig::webApp, &ServerConfig::webAppEnabled)},
      {"web-session-time", "SECONDS", "how long a sign-in on the web page lasts (default 43200)",
       Number(&ServerConfig::webSessionSeconds, 1, 31536000)},
      {"echo", "HOST:PORT|off", "echo service listen address (default 0.0.0.0:7)",
       Endpoint(&ServerConfig::echo, &ServerConfig::echoEnabled)},
      {"public-host", "NAME",
       "a host name clients use for this server; repeat for more; the first is handed out for routers",
       [](const std::string& v, ServerConfig& c) {
         // Same replacement rule as for routers: the first name from this source discards those of
         // earlier sources. Order matters afterwards, since the first host is the one handed out.
         if (!gListState.hostsSeen) {
           c.publicHosts.clear();
           gListState.hostsSeen = true;
         }
         if (v.empty()) return -1;
         c.publicHosts.push_back(v);
         return 0;
       }},
      {"cert", "FILE", "PEM certificate chain to present (default: made in the data directory)",
       [](const std::string& v, ServerConfig& c) {
         c.certFile = v;
         return 0;
       }},
      {"key", "FILE", "PEM private key of --cert",
       [](const std::string& v, ServerConfig& c) {
         c.keyFile = v;
         return 0;
       }},
      {"versions-file", "FILE", "file whose contents \"/versions.txt\" serves",
       [](const std::string& v, ServerConfig& c) { return ReadWholeFile(v, c.versionsText); }},
      {"site-name", "TEXT", "name shown on the web pages (default Cargolane)",
       [](const std::string& v, ServerConfig& c) {
         c.siteName = v;
         return 0;
       }},
      {"quota-kb", "N", "quota of a new account in KiB (default 10485760)",
       Number(&ServerConfig::quotaKB, 0, INT64_MAX / 1024)},
      {"max-package-bytes", "N", "largest package an account may send (default 2147483647)",
       Number(&ServerConfig::maxPackageBytes, 0, INT64_MAX)},
      {"send-limit", "N", "live outgoing jobs per account (default 100)",
       Number(&ServerConfig::sendLimit, 0, INT64_MAX)},
      {"expire-seconds", "N", "job life from SendFile to its expiry (default 604800)",
       Number(&ServerConfig::expireSeconds, 1, 10ll * 365 * 24 * 3600)},
      {"active-window-seconds", "N", "how long a machine holds an account after its last use (default 3900)",
       Number(&ServerConfig::activeWindowSeconds, 0, INT32_MAX)},
      {"upload-start-seconds", "N",
       "an announced job whose router received no byte within N seconds expires (default 86400)",
       Number(&ServerConfig::uploadStartSeconds, 1, 10ll * 365 * 24 * 3600)},
      {"job-retention-seconds", "N",
       "a job that ended, its package deleted, is removed with its receivers N seconds after it was sent "
       "(default 2592000; 0: kept for ever)",
       Number(&ServerConfig::jobRetentionSeconds, 0, 100ll * 365 * 24 * 3600)},
      {"router-down-seconds", "N", "a router without a heartbeat for N seconds gets no new jobs (default 8)",
       Number(&ServerConfig::routerDownSeconds, 1, 86400)},
      {"router-heartbeat-seconds", "N", "how often a router records that it is up (default 2)",
       Number(&ServerConfig::routerHeartbeatSeconds, 1, 3600)},
      {"allow-register", "0|1", "whether Register may create accounts (default 1)",
       Number(&ServerConfig::allowRegister, 0, 1)},
      {"io-threads", "N", "event-loop threads (default 2)", Number(&ServerConfig::ioThreads, 1, 64)},
      {"worker-threads", "N", "command threads (default 4)", Number(&ServerConfig::workerThreads, 1, 64)},
      {"exchange-timeout", "SECONDS", "time a control exchange may take (default 30)",
       Number(&ServerConfig::exchangeTimeoutSeconds, 1, 3600)},
      {"idle-timeout", "SECONDS", "time a web, echo or router peer may stay silent (default 60)",
       Number(&ServerConfig::idleTimeoutSeconds, 1, 3600)},
      {"head-timeout", "SECONDS",
       "time a web request head or a router login part may take to arrive whole after the connect (default 10)",
       Number(&ServerConfig::headTimeoutSeconds, 1, 3600)},
      {"max-connections", "N", "open connections per listener (default: 100000 for the control server, 1024 for the others)",
       Number(&ServerConfig::maxConnections, 1, 1000000)},
      {"router-window", "N", "requests a router takes ahead of its replies, told to clients (default 256; 0: none)",
       Number(&ServerConfig::routerWindow, 0, 4096)},
      {"wait-seconds", "N",
       "how long a waiting client is held before it is answered \"nothing\" (default 120, 60 to 300; 0: waiting "
       "not offered)",
       [](const std::string& v, ServerConfig& c) {
         // Digits only and at most three of them, so std::stoi below can neither throw nor
         // overflow; signs and blanks are refused too.
         if (v.empty() || v.size() > 3 || v.find_first_not_of("0123456789") != std::string::npos) return -1;
         const int n = std::stoi(v);
         // 0 is a value of its own outside the range: 0, 60 and 300 pass, 45 and 301 do not.
         if (n != 0 && (n < 60 || n > 300)) return -1;
         c.waitSeconds = n;
         return 0;
       }},
      {"scrypt-n", "N", "scrypt cost of new password hashes (default 131072; lower only for tests)",
       Number(&ServerConfig::scryptN, 2, 1 << 20)},
      {"scrypt-r", "N", "scrypt block size (default 8; tests only)", Number(&ServerConfig::scryptR, 1, 16)},
      {"scrypt-p", "N", "scrypt parallelism (default 1; tests only)", Number(&ServerConfig::scryptP, 1, 16)},
      {"password-cache-seconds", "N", "how long after its last use a verified password stays cheap (default 3900; 0 off)",
       Number(&ServerConfig::passwordCacheSeconds, 0, 86400)},
      {"quiet", "0|1", "1: print nothing at start-up",
       [](const std::string& v, ServerConfig& c) {
         if (v != "0" && v != "1") return -1;
         // The setting is the inverse of the field: quiet 1 turns logToStderr off.
         c.logToStderr = v == "0";
         return 0;
       }},
  };
  return options;
}

// Exact, case-sensitive match; nullptr for an unknown name. The pointer refers to the static table
// and must not be freed.
const Option* FindOption(const std::string& name) {
  for (const Option& o : Options()) {
    if (name == o.name) return &o;
  }
  return nullptr;
}


}  // namespace

// Reads "HOST:PORT", ":PORT" or "PORT" into addr, which is left unchanged on failure. Port 0 is
// accepted, 65536 is not, and a host without a port fails because it is read as the port. The host
// is not resolved or checked here.
int ParseListenAddress(const std::string& text, ListenAddress& addr) {
  std::string host = addr.host, port = text;
  // The last colon is the separator, so that the colons inside a bracketed IPv6 address stay with
  // the host: "[::1]:443" gives host "::1" and port 443.
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // ":8080" names no host and means every IPv4 interface, whereas "8080" keeps the host addr
    // already had.
    if (host.empty()) host = "0.0.0.0";
  }
  int64_t p;
  if (ToInt64(port, 0, 65535, p) != 0) return -1;
  addr.host = host;
  addr.port = static_cast<uint16_t>(p);
  return 0;
}

// Accepts 1 to 64 ASCII letters, digits, "-" and "_". The ranges are spelled out so that the
// result does not depend on the locale.
bool ValidRouterName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '_';
    if (!ok) return false;
  }
  return true;
}

// The effective name: the configured one, or the place in the list counted from 0. An unnamed
// router is therefore renamed when the list is reordered. An index outside the list also gives its
// number instead of failing.
std::string RouterName(const ServerConfig& cfg, int index) {
  if (index >= 0 && static_cast<size_t>(index) < cfg.routers.size() && !cfg.routers[index].name.empty()) {
    return cfg.routers[index].name;
  }
  return std::to_string(index);
}

// Applies one settings file's text and stops at the first bad line. Settings from the lines before
// it stay in cfg, so a caller that needs all or nothing should pass a copy. err holds the line
// number but no file name; ParseServerArgs puts that in front.
int ApplyConfigText(const std::string& text, ServerConfig& cfg, std::string& err) {
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  // Makes the first router or public-host line of this text replace the list from an earlier
  // source.
  gListState = ListState{};
  while (std::getline(in, line)) {
    ++lineNo;
    std::string t = Trim(line);
    // "#" starts a comment only at the beginning of a line; later in a line it belongs to the
    // value.
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      err = "line " + std::to_string(lineNo) + ": expected key = value";
      return -1;
    }
    std::string key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
    const Option* o = FindOption(key);
    // data and config are in the table for the command line but refused in a file: they decide
    // which files are read, and that is settled before this text is applied.
    if (o == nullptr || key == "data" || key == "config") {
      err = "line " + std::to_string(lineNo) + ": unknown key " + key;
      return -1;
    }
    if (o->set(value, cfg) != 0) {
      err = "line " + std::to_string(lineNo) + ": bad value for " + key;
      return -1;
    }
  }
  return 0;
}

std::string ServerUsage() {
  std::string u =
      "usage: cargolane-server --data DIR [options]\n"
      "       cargolane-server admin --data DIR COMMAND [ARGS]\n"
      "       cargolane-server migrate --from sqlite:DIR --to postgresql://...\n"
      "Serves the Cargolane control server (TLS), data routers, web host and echo service, all in\n"
      "one process or split over several by --role on one PostgreSQL database (--database).\n"
      "Options may also be given as \"key = value\" lines in DIR/cargolane-server.conf and in\n"
      "the file of --config; the --config file wins over DIR's, flags win over both.\n\n";
  for (const Option& o : Options()) {
    std::string left = std::string("  --") + o.name + " " + o.arg;
    // Help starts in column 34, counted from 0. A left part of 34 characters or more would touch
    // it, so it gets a line of its own and the help goes below it.
    if (left.size() > 33) {
      u += left + "\n";
      left.clear();
    }
    left.resize(34, ' ');
    u += left + o.help + "\n";
  }
  // These two are not in the table, so their padding is counted by hand: 11 + 23 and 8 + 26 both
  // make 34.
  u += std::string("  --version").append(23, ' ') + "print the version and exit\n";
  u += std::string("  --help").append(26, ' ') + "this text\n";
  u += "\nSignals: SIGINT or SIGTERM stop the service; SIGHUP re-reads the certificate and key and\n"
       "the settings files, and applies the settings that can change while the service runs:\n"
       "quota-kb, max-package-bytes, send-limit, expire-seconds, active-window-seconds,\n"
       "allow-register, upload-start-seconds, job-retention-seconds, cert and key.\n"
       "Operator's commands: cargolane-server admin --data DIR COMMAND (see admin --help).\n";
  return u;
}

// Returns 0 with cfg complete, 1 with the usage text in out when help was asked for, or -1 with
// err set. On -1 cfg may be partly filled and should not be used.
int ParseServerArgs(int argc, const char* const* argv, ServerConfig& cfg, std::string& out,
                    std::string& err) {
  // The command line through CLI11: "--name value" or "--name=value", each flag one value, a
  // flag that names a list repeatable. The values are applied below, after the file.
  std::vector<std::pair<std::string, std::string>> flags;
  CLI::App app{"cargolane-server", "cargolane-server"};
  // Removes CLI11's own help flag, which would end the parse with an exception and CLI11's text;
  // the plain flag below lets ServerUsage answer instead.
  app.set_help_flag();
  bool help = false;
  app.add_flag("-h,--help", help);
  for (const Option& o : Options()) {
    const std::string name = o.name;
    // The callback only records the values, because the files have to be applied before them. name
    // is captured by value since the loop variable is gone when parse runs it. Without
    // allow_extra_args(false) a flag taking a vector would also swallow the words after its value.
    app.add_option_function<std::vector<std::string>>(
           "--" + name,
           [&flags, name](const std::vector<std::string>& values) {
             for (const std::string& v : values) flags.emplace_back(name, v);
           })
        ->type_name(o.arg)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    err = e.what();
    return -1;
  }
  // Tested after the parse but before the data directory is required, so --help works alone, while
  // an unknown flag beside it is still an error.
  if (help) {
    out = ServerUsage();
    return 1;
  }
  // These two are needed before the other flags can be applied, because they locate the files. The
  // later pass over the flags sets them again through their setters.
  for (const auto& [name, value] : flags) {
    if (name == "data") cfg.dataDir = value;
    if (name == "config") cfg.configFile = value;
  }
  if (cfg.dataDir.empty()) {
    err = "--data DIR is required";
    return -1;
  }
  // The data directory's file (where earlier installs keep their settings), then the file of
  // --config over it, then the flags over both.
  std::string text;
  // This file is optional: when it cannot be opened it is skipped without a message. One that can
  // be read but holds a bad line stops the start.
  if (ReadWholeFile(cfg.dataDir + "/cargolane-server.conf", text) == 0 &&
      ApplyConfigText(text, cfg, err) != 0) {
    err = cfg.dataDir + "/cargolane-server.conf " + err;
    return -1;
  }
  if (!cfg.configFile.empty()) {
    // Unlike the data directory's file, this one was asked for by name, so failing to read it is
    // an error.
    if (ReadWholeFile(cfg.configFile, text) != 0) {
      err = "cannot read the settings file " + cfg.configFile;
      return -1;
    }
    if (ApplyConfigText(text, cfg, err) != 0) {
      err = cfg.configFile + " " + err;
      return -1;
    }
  }
  // The flags count as a new source, so a --router or --public-host replaces the list from the
  // files.
  gListState = ListState{};
  for (const auto& [name, value] : flags) {
    // FindOption cannot return nullptr here: the names were registered from the same table.
    if (FindOption(name)->set(value, cfg) != 0) {
      err = "bad value for --" + name + ": " + value;
      return -1;
    }
  }
  gListState = ListState{};
  // The default is added only after the sources have been merged, so it never mixes with
  // configured routers.
  if (cfg.routers.empty()) {
    RouterConfig r;
    r.listen = ListenAddress{"0.0.0.0", 80};
    cfg.routers.push_back(r);
  }
  // Checked on the merged settings, so the certificate may come from a file and its key from a
  // flag.
  if (cfg.certFile.empty() != cfg.keyFile.empty()) {
    err = "--cert and --key go together";
    return -1;
  }
  for (size_t i = 0; i < cfg.routers.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (RouterName(cfg, static_cast<int>(i)) == RouterName(cfg, static_cast<int>(j))) {
        err = "two routers are named " + RouterName(cfg, static_cast<int>(i));
        return -1;
      }
    }
  }
  return 0;
}
