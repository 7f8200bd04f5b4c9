#include "server/process/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <asio/ssl.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "server/control/commands.h"
#include "server/control/control_server.h"
#include "server/control/password_hash.h"
#include "server/control/wait_command.h"
#include "server/control/wait_hub.h"
#include "server/process/tls_identity.h"
#include "server/process/tls_setup.h"
#include "server/router/router.h"
#include "server/storage/open_storage.h"
#include "server/web/echo_service.h"
#include "server/web/web_host.h"
#include "server/webapp/web_app.h"

namespace {

constexpr int kExpirySweepSeconds = 60;
// Jobs removed by one purge statement; a sweep runs them until fewer are left or its time is up.
constexpr int64_t kPurgeBatch = 5000;
constexpr int kPurgeSeconds = 10;

bool MakeDirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      cur = path.substr(0, i);
      if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerConfig c) : cfg(std::move(c)), ssl(asio::ssl::context::tls_server) {}

  // Declaration order is destruction order reversed: the io_context (and any connection it still
  // holds) goes before the TLS context, the store and the settings it refers to.
  ServerConfig cfg;
  TlsIdentity identity;  // what the control server presents; outlives ssl, which calls it
  asio::ssl::context ssl;
  std::unique_ptr<Storage> storage;
  std::unique_ptr<PasswordCache> passwords;
  CommandContext commands;
  TlsFiles tls;
  asio::io_context io;
  std::unique_ptr<asio::thread_pool> pool;
  std::unique_ptr<ControlServer> control;
  std::unique_ptr<WaitHub> waits;  // the held Wait exchanges; stopped before the io_context goes
  std::unique_ptr<WebHost> web;
  std::unique_ptr<WebApp> webApp;
  std::unique_ptr<EchoService> echo;
  std::vector<std::unique_ptr<DataRouterService>> routers;
  std::unique_ptr<asio::steady_timer> sweep;
  std::vector<std::thread> threads;
  bool started = false;
  bool portsWritten = false;  // this start wrote <dataDir>/ports; a clean stop removes it

  // The account and job rules the commands and the expiry sweep read: a snapshot that a reload
  // replaces whole; a command keeps the one it started with.
  std::mutex rulesMutex;
  std::shared_ptr<const ServerConfig> rules;

  std::shared_ptr<const ServerConfig> Rules() {
    std::lock_guard<std::mutex> lock(rulesMutex);
    return rules;
  }

  // "/healthz": a query the storage must answer, run on the command pool (never on an io thread).
  // A SQLite database is a file the open connection may answer from its cache: the file itself
  // must still start as one.
  void CheckHealth(const std::function<void(const std::string&)>& done) {
    asio::post(*pool, [this, done] {
      const bool postgres = IsPostgresUrl(cfg.database);
      const std::string db = cfg.dataDir + "/cargolane.db";
      if (!postgres) {
        char head[16] = {};
        const int fd = open(db.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd >= 0 ? pread(fd, head, sizeof head, 0) : -1;
        const int err = errno;
        if (fd >= 0) close(fd);
        if (n < 0) return done("the storage does not answer: the SQLite database " + db + " cannot be read: " + strerror(err));
        if (n != static_cast<ssize_t>(sizeof head) || memcmp(head, "SQLite format 3", sizeof head) != 0) {
          return done("the storage does not answer: the SQLite database " + db + " is no SQLite database any more");
        }
      }
      AccountRecord none;
      if (storage->FindAccountByUid(-1, none) != kStoreFailed) return done("");
      done(postgres ? "the storage does not answer: the PostgreSQL database failed a query"
                    : "the storage does not answer: the SQLite database " + db + " failed a query");
    });
  }

  void ScheduleSweep() {
    sweep->expires_after(std::chrono::seconds(kExpirySweepSeconds));
    sweep->async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      Expire();
      ScheduleSweep();
    });
  }

  // Expires the jobs past their expiry and the announced jobs whose router has received no
  // byte within cfg.uploadStartSeconds; their quota and send-limit slots are free again. Every
  // control node may run it: both are single idempotent updates.
  void Expire() {
    const std::shared_ptr<const ServerConfig> r = Rules();
    const int64_t now = time(nullptr);
    int64_t n = 0;
    if (storage->ExpireJobs(now, n) == kStoreOk && n > 0) {
      Log(30, "server: %lld jobs expired\n", static_cast<long long>(n));
    }
    if (storage->ExpireUnstartedJobs(now - r->uploadStartSeconds, n) == kStoreOk && n > 0) {
      Log(30, "server: %lld jobs expired without an upload\n", static_cast<long long>(n));
    }
    if (r->jobRetentionSeconds <= 0) return;
    // The ended jobs past their retention, in batches (a first sweep after an upgrade may find
    // years of them), bounded in time so the next sweep is not held up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kPurgeSeconds);
    int64_t purged = 0;
    while (storage->PurgeFinishedJobs(now - r->jobRetentionSeconds, kPurgeBatch, n) == kStoreOk && n > 0) {
      purged += n;
      if (n < kPurgeBatch || std::chrono::steady_clock::now() >= until) break;
    }
    if (purged > 0) Log(30, "server: %lld ended jobs removed after their retention\n", static_cast<long long>(purged));
  }

  int SetUpTls(std::string& error) {
    if (cfg.certFile.empty()) {
      if (EnsureServerCertificate(cfg.dataDir, cfg.publicHosts, tls, error) != 0) return -1;
    } else {
      tls.certFile = cfg.certFile;
      tls.keyFile = cfg.keyFile;
    }
    asio::error_code ec;
    ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                    ec);
    if (!ec && SSL_CTX_set_min_proto_version(ssl.native_handle(), TLS1_2_VERSION) != 1) {
      error = "cannot require TLS 1.2";
      return -1;
    }
    if (!ec) ssl.use_certificate_chain_file(tls.certFile, ec);
    if (!ec) ssl.use_private_key_file(tls.keyFile, asio::ssl::context::pem, ec);
    // A connection waiting for its command's reply gives its TLS record buffers back: thousands
    // of clients at once cost that much less memory.
    SSL_CTX_set_mode(ssl.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // Clients open a new connection per exchange and never resume a session: no session is kept
    // for them and no ticket made (both cost memory and CPU on every handshake).
    SSL_CTX_set_session_cache_mode(ssl.native_handle(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ssl.native_handle(), 0);
    if (ec) {
      error = "TLS set-up failed: " + ec.message();
      return -1;
    }
    if (identity.Load(tls.certFile, tls.keyFile, error) != 0) return -1;
    identity.Attach(ssl.native_handle());
    return 0;
  }

  // The certificate files again (the generated ones made again when due), for new handshakes.
  int ReloadTls(std::string& error) {
    TlsFiles files = tls;
    if (cfg.certFile.empty() && EnsureServerCertificate(cfg.dataDir, cfg.publicHosts, files, error) != 0) return -1;
    if (identity.Load(files.certFile, files.keyFile, error) != 0) return -1;
    tls = files;
    return 0;
  }

  int WritePortsFile(std::string& error) {
    std::string text;
    if (control) text += "control " + std::to_string(control->BoundPort()) + "\n";
    for (size_t i = 0; i < routers.size(); ++i) {
      text += "router " + std::to_string(i) + " " + std::to_string(routers[i]->BoundPort()) + "\n";
    }
    if (web) text += "web " + std::to_string(web->BoundPort()) + "\n";
    if (echo) text += "echo " + std::to_string(echo->BoundPort()) + "\n";
    if (webApp) text += "webapp " + std::to_string(webApp->BoundPort()) + "\n";
    std::string path = cfg.dataDir + "/ports", tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) {
        error = "cannot write " + tmp;
        return -1;
      }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
      error = "cannot write " + path;
      return -1;
    }
    portsWritten = true;
    return 0;
  }
};

int CheckRouterAddresses(const ServerConfig& cfg, std::string& error) {
  if ((cfg.roles & kRoleRouter) == 0) return 0;
  const std::string defaultHost = cfg.publicHosts.empty() ? "127.0.0.1" : cfg.publicHosts.front();
  for (size_t i = 0; i < cfg.routers.size(); ++i) {
    const std::string& host = cfg.routers[i].publicHost.empty() ? defaultHost : cfg.routers[i].publicHost;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found != nullptr) freeaddrinfo(found);
    if (rc != 0) {
      error = "data router " + RouterName(cfg, static_cast<int>(i)) + ": its public address " + host +
              " does not resolve (" + gai_strerror(rc) + "); clients could not reach it";
      return -1;
    }
  }
  return 0;
}

Server::Server(ServerConfig cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}

Server::~Server() {
  Stop();
}

int Server::Start(std::string& error) {
  Impl& s = *impl_;
  if (s.started) {
    error = "already started";
    return -1;
  }
  ServerConfig& cfg = s.cfg;
  auto fail = [&](const std::string& why) {
    error = why;
    Log(40, "server: %s\n", why.c_str());
    Stop();
    return -1;
  };
  if (cfg.dataDir.empty() || !MakeDirs(cfg.dataDir)) return fail("cannot use data directory " + cfg.dataDir);
  if (cfg.routers.empty()) cfg.routers.push_back(RouterConfig{});
  s.storage = MakeStorage(cfg.database);
  s.passwords = std::make_unique<PasswordCache>(cfg.passwordCacheSeconds);
  s.started = true;
  const bool control = (cfg.roles & kRoleControl) != 0;

  // Every listener first: nothing is created on disk or in the database before all are bound.
  // No handler runs before the io threads start at the end.
  if (cfg.roles & kRoleRouter) {
    for (size_t i = 0; i < cfg.routers.size(); ++i) {
      auto r = BindDataRouter(s.io, cfg, static_cast<int>(i), *s.storage);
      if (!r) return fail("cannot start data router " + RouterName(cfg, static_cast<int>(i)));
      s.routers.push_back(std::move(r));
    }
  }
  s.rules = std::make_shared<const ServerConfig>(cfg);
  s.commands.cfg = &cfg;
  s.commands.storage = s.storage.get();
  s.commands.passwords = s.passwords.get();
  s.pool = std::make_unique<asio::thread_pool>(cfg.workerThreads);
  if (control) {
    asio::thread_pool* pool = s.pool.get();
    Impl* impl = &s;
    if (cfg.waitSeconds > 0) s.waits = std::make_unique<WaitHub>(cfg.waitSeconds);
    WaitHub* waits = s.waits.get();
    s.control = std::make_unique<ControlServer>(
        s.io, s.ssl, cfg, [pool, impl, waits](std::string request, std::function<void(std::string)> done) {
          asio::post(*pool, [impl, waits, request = std::move(request), done = std::move(done)]() mutable {
            const std::shared_ptr<const ServerConfig> rules = impl->Rules();
            CommandContext ctx = impl->commands;
            ctx.cfg = rules.get();
            if (IsWaitRequest(request)) return HandleWaitRequest(request, ctx, waits, time(nullptr), std::move(done));
            done(HandleControlRequest(request, ctx, time(nullptr)));
          });
        });
    if (s.control->Listen(cfg.control, error) != 0) return fail(error);
  }
  if (cfg.webEnabled && (cfg.roles & kRoleWeb)) {
    // The web host's "/healthz" asks the storage, in a process that opens one.
    WebHealthCheck health;
    if (control || !s.routers.empty()) {
      Impl* impl = &s;
      health = [impl](std::function<void(const std::string&)> done) { impl->CheckHealth(done); };
    }
    s.web = std::make_unique<WebHost>(s.io, cfg, std::move(health));
    if (s.web->Listen(cfg.web, error) != 0) return fail(error);
  }
  if (cfg.webAppEnabled && (cfg.roles & kRoleWeb) && s.storage && s.passwords) {
    s.webApp = std::make_unique<WebApp>(s.io, s.ssl, cfg, s.commands);
    if (s.webApp->Listen(cfg.webApp, error) != 0) return fail(error);
  }
  if (cfg.echoEnabled && (cfg.roles & kRoleEcho)) {
    s.echo = std::make_unique<EchoService>(s.io, cfg);
    if (s.echo->Listen(cfg.echo, error) != 0) return fail(error);
  }

  if ((control || !s.routers.empty()) &&
      OpenStorage(*s.storage, cfg.database, cfg.dataDir, cfg.databasePool, error) != kStoreOk) {
    return fail(error);
  }
  if (control && s.SetUpTls(error) != 0) return fail(error);
  if (s.waits) {
    WaitHub* waits = s.waits.get();
    ArrivalWatch watch;
    watch.onArrival = [waits](const std::vector<std::string>& keys) { waits->Wake(keys); };
    watch.onGap = [waits] { waits->Gap(); };
    if (s.storage->WatchArrivals(std::move(watch)) != kStoreOk) {
      Log(40, "server: the store cannot wake waiting clients: waiting is not offered\n");
      cfg.waitSeconds = 0;
      auto rules = std::make_shared<ServerConfig>(*s.Rules());
      rules->waitSeconds = 0;
      {
        std::lock_guard<std::mutex> lock(s.rulesMutex);
        s.rules = std::move(rules);
      }
      s.waits->Stop();
    }
  }
  std::string defaultHost = cfg.publicHosts.empty() ? "127.0.0.1" : cfg.publicHosts.front();
  for (size_t i = 0; i < s.routers.size(); ++i) {
    const RouterConfig& rc = cfg.routers[i];
    std::string host = rc.publicHost.empty() ? defaultHost : rc.publicHost;
    int port = rc.publicPort != 0 ? rc.publicPort : s.routers[i]->BoundPort();
    std::string held;
    if (int begun = s.routers[i]->Begin(host, port, held); begun != 0) {
      if (begun == -2) {
        fail("data router name [" + RouterName(cfg, static_cast<int>(i)) + "] is held by a running router: " + held);
        return -2;
      }
      return fail("cannot start data router " + RouterName(cfg, static_cast<int>(i)));
    }
  }
  if (control) {
    s.sweep = std::make_unique<asio::steady_timer>(s.io);
    s.ScheduleSweep();
  }
  for (int i = 0; i < cfg.ioThreads; ++i) {
    s.threads.emplace_back([&io = s.io] { io.run(); });
  }
  if (s.WritePortsFile(error) != 0) return fail(error);
  Log(30, "server: started, control on port [%u], trust anchor [%s]\n", ControlPort(),
      s.tls.trustAnchor.c_str());
  return 0;
}

int Server::Reload(const ServerConfig& fresh, std::string& error) {
  Impl& s = *impl_;
  if (!s.started) {
    error = "not started";
    return -1;
  }
  auto rules = std::make_shared<ServerConfig>(*s.Rules());
  rules->quotaKB = fresh.quotaKB;
  rules->maxPackageBytes = fresh.maxPackageBytes;
  rules->sendLimit = fresh.sendLimit;
  rules->expireSeconds = fresh.expireSeconds;
  rules->activeWindowSeconds = fresh.activeWindowSeconds;
  rules->allowRegister = fresh.allowRegister;
  rules->uploadStartSeconds = fresh.uploadStartSeconds;
  rules->jobRetentionSeconds = fresh.jobRetentionSeconds;
  {
    std::lock_guard<std::mutex> lock(s.rulesMutex);
    s.rules = std::move(rules);
  }
  Log(30, "server: settings reloaded: quota-kb [%lld] max-package-bytes [%lld] send-limit [%lld] expire-seconds [%lld] "
          "active-window-seconds [%lld] allow-register [%d] upload-start-seconds [%lld] job-retention-seconds [%lld]\n",
      static_cast<long long>(fresh.quotaKB), static_cast<long long>(fresh.maxPackageBytes),
      static_cast<long long>(fresh.sendLimit), static_cast<long long>(fresh.expireSeconds),
      static_cast<long long>(fresh.activeWindowSeconds), fresh.allowRegister ? 1 : 0,
      static_cast<long long>(fresh.uploadStartSeconds), static_cast<long long>(fresh.jobRetentionSeconds));
  // The certificate files may be named anew; read only on this thread.
  const std::string certFile = s.cfg.certFile, keyFile = s.cfg.keyFile;
  s.cfg.certFile = fresh.certFile;
  s.cfg.keyFile = fresh.keyFile;
  if (ReloadTls(error) != 0) {
    s.cfg.certFile = certFile;
    s.cfg.keyFile = keyFile;
    return -1;
  }
  return 0;
}

int Server::ReloadTls(std::string& error) {
  if (!impl_->started) {
    error = "not started";
    return -1;
  }
  if (!impl_->control) {
    Log(30, "server: no control server in this process, no certificate to reload\n");
    return 0;
  }
  if (impl_->ReloadTls(error) != 0) {
    Log(40, "server: certificate not reloaded: %s\n", error.c_str());
    return -1;
  }
  Log(30, "server: certificate reloaded, sha256 [%s]\n", impl_->identity.Fingerprint().c_str());
  return 0;
}

void Server::Stop() {
  Impl& s = *impl_;
  if (!s.started) return;
  s.started = false;
  if (s.control) s.control->Stop();
  if (s.web) s.web->Stop();
  if (s.webApp) s.webApp->Stop();
  if (s.echo) s.echo->Stop();
  for (auto& r : s.routers) r->Stop();
  if (s.sweep) asio::post(s.io, [t = s.sweep.get()] { t->cancel(); });
  if (s.pool) {
    s.pool->join();  // commands under way finish; their replies are posted to the io_context
  }
  s.io.stop();
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
  // Held Waits go unanswered (their connections close); the storage's wake-ups stop with it.
  if (s.waits) s.waits->Stop();
  s.control.reset();
  s.web.reset();
  s.webApp.reset();
  s.echo.reset();
  s.routers.clear();
  s.pool.reset();
  s.storage->Close();  // ends the storage's wake-ups before the hub goes
  s.waits.reset();
  // A clean stop: the ports no longer hold a service of this directory.
  if (s.portsWritten) {
    unlink((s.cfg.dataDir + "/ports").c_str());
    s.portsWritten = false;
  }
}

uint16_t Server::ControlPort() const {
  return impl_->control ? impl_->control->BoundPort() : 0;
}
uint16_t Server::RouterPort(int i) const {
  return i >= 0 && static_cast<size_t>(i) < impl_->routers.size() ? impl_->routers[i]->BoundPort() : 0;
}
uint16_t Server::WebPort() const {
  return impl_->web ? impl_->web->BoundPort() : 0;
}
uint16_t Server::EchoPort() const {
  return impl_->echo ? impl_->echo->BoundPort() : 0;
}
std::string Server::TrustAnchorPath() const {
  return impl_->tls.trustAnchor;
}
const ServerConfig& Server::config() const {
  return impl_->cfg;
}
Storage& Server::storage() {
  return *impl_->storage;
}
