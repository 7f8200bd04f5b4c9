#include "server/web/web_host.h"

#include <algorithm>
#include <atomic>

#include "log/log.h"
#include "server/base/listener.h"
#include "server/base/url_text.h"

using asio::ip::tcp;

namespace {

std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
    }
  }
  return out;
}

std::string QueryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (part.compare(0, key.size() + 1, key + "=") == 0) return PercentDecode(part.substr(key.size() + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

std::string Reply(int status, const char* reason, const char* type, const std::string& body, bool head) {
  std::string r = "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\n";
  r += std::string("Content-Type: ") + type + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n\r\n";
  if (!head) r += body;
  return r;
}

std::string Page(const ServerConfig& cfg, const std::string& title, const std::string& content) {
  std::string site = HtmlEscape(cfg.siteName);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + site + " - " + title +
         "</title></head>\n<body><h1>" + site + "</h1>\n" + content + "\n</body></html>\n";
}

}  // namespace

namespace {

// The request line of a head; ok is false when it is no HTTP request.
struct WebRequest {
  bool ok = false;
  std::string method;
  std::string path;
  std::string query;
  bool head = false;  // HEAD: the reply without its body
};

WebRequest ParseWebRequest(const std::string& requestHead) {
  WebRequest r;
  size_t eol = requestHead.find('\n');
  std::string line = requestHead.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t s1 = line.find(' ');
  size_t s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
  if (eol == std::string::npos || s1 == std::string::npos || s2 == std::string::npos ||
      line.compare(s2 + 1, 5, "HTTP/") != 0) {
    return r;
  }
  r.ok = true;
  r.method = line.substr(0, s1);
  std::string target = line.substr(s1 + 1, s2 - s1 - 1);
  r.head = r.method == "HEAD";
  // Absolute form: drop "http://host".
  if (target.compare(0, 7, "http://") == 0 || target.compare(0, 8, "https://") == 0) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  r.path = target;
  size_t q = target.find('?');
  if (q != std::string::npos) {
    r.path = target.substr(0, q);
    r.query = target.substr(q + 1);
  }
  return r;
}

}  // namespace

bool WebAsksHealth(const std::string& requestHead) {
  const WebRequest r = ParseWebRequest(requestHead);
  return r.ok && (r.method == "GET" || r.head) && r.path == "/healthz";
}

std::string WebHealthReply(const std::string& requestHead, const std::string& problem) {
  const bool head = ParseWebRequest(requestHead).head;
  if (problem.empty()) return Reply(200, "OK", "text/plain", "ok\n", head);
  return Reply(503, "Service Unavailable", "text/plain", problem + "\n", head);
}

std::string WebResponse(const std::string& requestHead, const ServerConfig& cfg) {
  const WebRequest r = ParseWebRequest(requestHead);
  if (!r.ok) return Reply(400, "Bad Request", "text/plain", "bad request\n", false);
  const std::string& path = r.path;
  const std::string& query = r.query;
  const bool head = r.head;
  if (r.method != "GET" && !head)
    return Reply(405, "Method Not Allowed", "text/plain", "method not allowed\n", false);
  if (path == "/healthz") return WebHealthReply(requestHead, "");
  if (path == "/versions.txt") return Reply(200, "OK", "text/plain", cfg.versionsText, head);
  if (path == "/out-of-quota.htm") {
    std::string account = HtmlEscape(QueryValue(query, "account"));
    std::string who = account.empty() ? "Your account" : "The account <b>" + account + "</b>";
    return Reply(200, "OK", "text/html; charset=utf-8",
                 Page(cfg, "Out of quota",
                      "<p>" + who +
                          " has used up its quota. Packages it has sent count against the quota "
                          "until every receiver has them, or until they are cancelled or expire.</p>\n"
                          "<p>Wait for pending deliveries to finish, or cancel some, and send again.</p>"),
                 head);
  }
  if (path == "/" || path == "/index.htm" || path == "/index.html") {
    return Reply(200, "OK", "text/html; charset=utf-8",
                 Page(cfg, "Home",
                      "<p>" + HtmlEscape(cfg.siteName) +
                          " delivers very large files and whole folders "
                          "between accounts named by e-mail addresses.</p>\n"
                          "<p>Install the client, sign up with your e-mail address, and send.</p>\n"
                          "<p><a href=\"/versions.txt\">Current client versions</a></p>"),
                 head);
  }
  return Reply(404, "Not Found", "text/plain", "not found\n", head);
}

struct WebHost::Shared {
  Shared(asio::io_context& ioIn, const ServerConfig& cfgIn, WebHealthCheck healthIn)
      : io(ioIn), cfg(cfgIn), health(std::move(healthIn)), acceptor(asio::make_strand(ioIn)) {}
  asio::io_context& io;
  const ServerConfig& cfg;
  WebHealthCheck health;
  tcp::acceptor acceptor;
  std::atomic<int> active{0};
  std::atomic<uint16_t> port{0};
};

namespace {

class WebSession : public std::enable_shared_from_this<WebSession> {
 public:
  WebSession(tcp::socket s, AdmissionTicket ticket, std::shared_ptr<WebHost::Shared> shared)
      : shared_(std::move(shared)),
        ticket_(std::move(ticket)),
        socket_(std::move(s)),
        timer_(socket_.get_executor()),
        health_timer_(socket_.get_executor()) {
    ++shared_->active;
  }
  ~WebSession() { --shared_->active; }

  // The head must arrive within the head time-out; the reply then has the idle time-out.
  void Start() {
    const ServerConfig& cfg = shared_->cfg;
    const int headSeconds = cfg.headTimeoutSeconds > 0 ? std::min(cfg.headTimeoutSeconds, cfg.idleTimeoutSeconds)
                                                       : cfg.idleTimeoutSeconds;
    Deadline(headSeconds);
    Read();
  }

 private:
  void Read() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buf_), [self](const asio::error_code& ec, size_t n) {
      if (ec) return self->Close();
      self->head_.append(self->buf_, n);
      bool complete =
          self->head_.find("\r\n\r\n") != std::string::npos || self->head_.find("\n\n") != std::string::npos;
      if (!complete && self->head_.size() < kWebMaxHead) return self->Read();
      if (complete) {
        // A whole request: the peer may use the slots kept for known peers from now on.
        self->ticket_.MarkProven();
        self->Deadline(self->shared_->cfg.idleTimeoutSeconds);
      }
      if (complete && self->shared_->health && WebAsksHealth(self->head_)) return self->AskHealth();
      self->Write(complete ? WebResponse(self->head_, self->shared_->cfg) : WebResponse("", self->shared_->cfg));
    });
  }

  void Deadline(int seconds) {
    auto self = shared_from_this();
    timer_.expires_after(std::chrono::seconds(seconds));
    timer_.async_wait([self](const asio::error_code& ec) {
      if (!ec) self->Close();
    });
  }

  // The process's health check answers on its own thread; a check that takes longer than
  // kWebHealthSeconds is an answer too.
  void AskHealth() {
    auto self = shared_from_this();
    health_timer_.expires_after(std::chrono::seconds(kWebHealthSeconds));
    health_timer_.async_wait([self](const asio::error_code& ec) {
      if (!ec) {
        self->Answer("the storage did not answer within " + std::to_string(kWebHealthSeconds) + " seconds");
      }
    });
    shared_->health([self](const std::string& problem) {
      asio::post(self->socket_.get_executor(), [self, problem] { self->Answer(problem); });
    });
  }

  void Answer(const std::string& problem) {
    if (answered_.exchange(true)) return;
    health_timer_.cancel();
    Write(WebHealthReply(head_, problem));
  }

  void Write(std::string reply) {
    auto self = shared_from_this();
    out_ = std::move(reply);
    asio::async_write(socket_, asio::buffer(out_), [self](const asio::error_code&, size_t) { self->Close(); });
  }

  void Close() {
    asio::error_code ignored;
    timer_.cancel();
    health_timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::shared_ptr<WebHost::Shared> shared_;
  AdmissionTicket ticket_;  // the connection's slot, released with the session
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer health_timer_;
  std::atomic<bool> answered_{false};
  char buf_[2048];
  std::string head_;
  std::string out_;
};

}  // namespace

WebHost::WebHost(asio::io_context& io, const ServerConfig& cfg, WebHealthCheck health)
    : shared_(std::make_shared<Shared>(io, cfg, std::move(health))) {}

WebHost::~WebHost() {
  Stop();
}

int WebHost::Listen(const ListenAddress& addr, std::string& err) {
  auto shared = shared_;
  return ListenAndAccept(
      shared_, addr, err, shared_->cfg.maxConnections, "web",
      [shared](tcp::socket socket, AdmissionTicket ticket) {
        std::make_shared<WebSession>(std::move(socket), std::move(ticket), shared)->Start();
      },
      true);
}

uint16_t WebHost::BoundPort() const {
  return shared_->port;
}

void WebHost::Stop() {
  CloseListener(shared_);
}
