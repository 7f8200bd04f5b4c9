// cargolane-server's settings, each source over the one before: the defaults, the file
// "cargolane-server.conf" in the data directory (where earlier installs keep their settings), the
// file --config names (the system service's /etc/cargolane/cargolane-server.conf), and the
// command-line flags.
//
// A file holds one "key = value" per line; "#" starts a comment line. Keys are the long flag
// names without the leading dashes ("control", "router", "public-host", ...); "data" and
// "config" are flags only. A key that may be repeated ("router", "public-host") adds one entry
// per line; a source that names it replaces the entries of the sources before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One listening endpoint. port 0 asks the system for a free port (tests); the bound port is
// reported once the service is listening.
struct ListenAddress {
  std::string host = "0.0.0.0";
  uint16_t port = 0;
};

// One data router: its name in the database, where it listens and what SendFile replies hand to
// clients for it.
struct RouterConfig {
  std::string name;  // letters, digits, "-" and "_" (1 to 64); empty: its place in the list ("0", ...)
  ListenAddress listen;
  std::string publicHost;   // DataRouterIP; empty: the server's first public host name
  uint16_t publicPort = 0;  // DataRouterPort; 0: the bound port
};

// The parts of the service a process runs (--role, any mix; all by default).
enum : unsigned {
  kRoleControl = 1,  // the control server (TLS) and the expiry sweep
  kRoleRouter = 2,   // the configured data routers
  kRoleWeb = 4,      // the web host
  kRoleEcho = 8,     // the echo service
  kRoleAll = 15,
};

// The control server's ceiling of connections when none is set: waiting clients cost about
// 16 KiB each on the node (TLS state and socket, no buffer while they wait).
inline constexpr int kControlConnections = 100000;

struct ServerConfig {
  std::string dataDir;  // --data; holds the database, keys, packages, log
  std::string configFile;  // --config; empty: none
  std::string database;  // "postgresql://..." (or "postgres://..."); empty: DIR/cargolane.db (SQLite)
  int databasePool = 8;  // PostgreSQL connections per process at most
  unsigned roles = kRoleAll;
  ListenAddress control{"0.0.0.0", 443};
  std::vector<RouterConfig> routers;   // the first is the default router (port 80)
  ListenAddress web{"0.0.0.0", 8080};  // web host: "/versions.txt", "/out-of-quota.htm", "/"
  ListenAddress echo{"0.0.0.0", 7};    // echo service for the client's network check
  bool webEnabled = true;
  bool echoEnabled = true;
  // The web page: sign-in, inbox, sent, download and send in a browser (off unless configured).
  ListenAddress webApp{"0.0.0.0", 8443};
  bool webAppEnabled = false;
  int webSessionSeconds = 43200;
  std::vector<std::string> publicHosts;  // host names the certificate carries; first = default
  std::string certFile;                  // PEM server certificate (chain); empty: generated
  std::string keyFile;                   // PEM private key of certFile
  std::string versionsText =             // the body of "/versions.txt"
      "NewestVersionNum=1.80\nNewestVersionUrl=\nMinimumVersionNum=1.80\nMinimumVersionUrl=\n";
  std::string siteName = "Cargolane";  // shown on the web pages

  // Account and job rules.
  int64_t quotaKB = 10 * 1024 * 1024;     // default quota of a new account (10 GiB)
  int64_t maxPackageBytes = 2147483647;   // SendFile above this: -1080
  int64_t sendLimit = 100;                // live outgoing jobs per account; more: -1090
  int64_t expireSeconds = 7 * 24 * 3600;  // job life from SendFile to ExpireTime
  int64_t activeWindowSeconds = 3900;     // how long a machine counts as active after use
  bool allowRegister = true;              // Register may create accounts
  int64_t uploadStartSeconds = 86400;     // an announced job whose router got no byte by then expires
  int64_t jobRetentionSeconds = 30 * 24 * 3600;  // an ended job's rows go this long after SendFile; 0: kept
  int64_t routerDownSeconds = 8;          // a router silent for this long gets no new jobs
  int routerHeartbeatSeconds = 2;         // how often a router records that it is up

  // Connections.
  int ioThreads = 2;                // threads running the event loop
  int workerThreads = 4;            // threads running commands (password hashing, database)
  int exchangeTimeoutSeconds = 30;  // whole control exchange, TLS handshake included
  int idleTimeoutSeconds = 60;      // web, echo and router peers that send nothing
  // A web request head (request line and headers) and a router's login part must have arrived
  // whole within this many seconds of the connect (and within the idle time-out).
  int headTimeoutSeconds = 10;
  // Per listener; more are closed at once. 0: kControlConnections for the control server (whose
  // clients may each keep a connection waiting), 1024 for the routers, the web host and echo.
  int maxConnections = 0;
  int routerWindow = 4096;          // requests a router takes ahead; 0: no RouterWindow line
  int waitSeconds = 120;            // how long a Wait is held (60 .. 300); 0: no waiting offered

  // Password hashing. The defaults are the stored-hash strength; lower values are for tests
  // only (a test suite that hashes hundreds of passwords).
  uint64_t scryptN = 1u << 17;
  uint32_t scryptR = 8;
  uint32_t scryptP = 1;
  // How long after its last use a verified password stays cheap to verify again: the active window,
  // so that a client keeping alive on its cycle pays scrypt once per node, at its first login.
  int passwordCacheSeconds = 3900;

  bool logToStderr = true;  // print where the services listen at start-up
};

// Fills cfg from argv (argv[0] is the program). The "--data DIR" and "--config FILE" flags are
// read first so that DIR/cargolane-server.conf and then FILE are applied before the other flags.
// Returns 0; 1 when --help was asked (usage written to out); -1 on a bad flag, value or file line,
// or a --config file that cannot be read (reason in err).
int ParseServerArgs(int argc, const char* const* argv, ServerConfig& cfg, std::string& out, std::string& err);

// Applies "key = value" lines to cfg. Returns 0 or -1 with the reason in err.
int ApplyConfigText(const std::string& text, ServerConfig& cfg, std::string& err);

// Reads "host:port" (or ":port", or "port") into addr. Returns 0 or -1.
int ParseListenAddress(const std::string& text, ListenAddress& addr);

// Whether name may name a router: 1 to 64 letters, digits, "-" and "_".
bool ValidRouterName(const std::string& name);
// The name of cfg.routers[index]: its own, else the index in decimal.
std::string RouterName(const ServerConfig& cfg, int index);

// The usage text for --help.
std::string ServerUsage();
