/*
 * Serves the web page for messages: sign-in, lists of received and sent jobs, downloads as files
 * or zips, and sending from a form. Listen gives each accepted socket its own thread, where a
 * Connection makes the TLS handshake and then alternates ReadRequest and Serve until one returns
 * false. The threads meet in Shared, which holds the sign-in failures and the table of sockets
 * with their deadlines. The send form and upload chunks reach their handlers unread, so these take
 * the first bytes from pending_ and the rest from the stream. Stop waits for the threads, so it
 * must run before the storage goes.
 */
#include "server/webapp/web_app.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <poll.h>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "codec/checksum.h"
#include "codec/frame.h"
#include "codec/package_digest.h"
#include "log/log.h"
#include "model/codes.h"
#include "package/package_names.h"
#include "package/package_writer.h"
#include "store/letter.h"
#include "store/text_utils.h"
#include "server/base/listener.h"
#include "server/storage/storage.h"
#include "server/webapp/multipart.h"
#include "server/webapp/router_reader.h"
#include "server/webapp/web_text.h"
#include "server/webapp/zip_stream.h"

using asio::ip::tcp;

namespace {

// The size is tested before each further read, so a head may pass this by one read before it is
// refused.
constexpr size_t kMaxHead = 16384;
// Holds for bodies that ReadRequest collects in memory; the send form and upload chunks are exempt
// and have limits of their own.
constexpr size_t kMaxFormBody = 65536;
// SignIn sets this cookie, SignedIn reads it, and sign-out and a dead session clear it; the name
// and Path must agree in all of them or the browser keeps the old one.
constexpr const char* kCookie = "cl_session";
// Chunks of a resumable upload (upload.js): at most this many bytes each.
constexpr int64_t kMaxChunk = 16 << 20;
// Uploads under way per account (each at most a package's size).
constexpr int kMaxUploads = 60;
// Sign-in attempts: after kMaxFailures wrong ones within kThrottleSeconds from one address, or
// for one account, further attempts of it are refused until the window has passed.
constexpr int kMaxFailures = 5;
// The window runs from the first failure, not the latest, because Failed sets its start only when
// a new count begins.
constexpr int64_t kThrottleSeconds = 300;

// Spliced as it stands between other header lines, by Status and by the hand-built heads of Zip
// and Download, so each line in it must end in CRLF and no blank line may appear.
constexpr const char* kSecurityHeaders =
    "Content-Security-Policy: default-src 'none'; style-src 'self'; script-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Frame-Options: DENY\r\n"
    "Cache-Control: no-store\r\n";

// Served at /app/app.css, because the policy's style-src 'self' makes the browser ignore styles
// written into the page. A class used in the markup gets its look only from here.
constexpr const char* kStyle =
    "body{font-family:sans-serif;max-width:60em;margin:0 auto;padding:0 1em}"
    "table{border-collapse:collapse;width:100%}td,th{text-align:left;padding:.3em;border-bottom:1px solid #ccc}"
    "label{display:block;margin-top:.6em}input[type=email],input[type=password],input[type=text],textarea"
    "{width:100%;max-width:30em;padding:.3em}button{margin-top:.8em;padding:.4em 1em}"
    "nav a,nav form{display:inline-block;margin-right:1em}.error{color:#a00}pre{white-space:pre-wrap}";

// The send form's upload script, served as a file (the page's policy runs no inline script).
constexpr const char* kUploadScript = R"js(// Large files go up in chunks that resume after a dropped connection; small ones with the form.
(function () {
  "use strict";
  var form = document.getElementById("send");
  if (!form || !window.fetch || !window.FormData || !window.XMLHttpRequest) return;
  var CHUNK = 8 * 1024 * 1024, SMALL = 8 * 1024 * 1024;
  var csrf = form.elements.csrf.value;
  var state = document.getElementById("upload-state");
  var bar = document.getElementById("progress");
  var percent = document.getElementById("percent");
  function show(done, total) {
    var p = total > 0 ? Math.floor(done * 100 / total) : 100;
    bar.value = p;
    percent.textContent = p + "%";
  }
  function wait(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  function json(r) { if (!r.ok) throw new Error("status " + r.status); return r.json(); }
  function put(id, offset, blob, onProgress) {
    return new Promise(function (resolve, reject) {
      var x = new XMLHttpRequest();
      x.open("PUT", "/app/upload/chunk?id=" + id + "&offset=" + offset);
      x.setRequestHeader("X-CSRF-Token", csrf);
      x.upload.onprogress = function (e) { onProgress(e.loaded); };
      x.onload = function () {
        try { resolve({status: x.status, body: JSON.parse(x.responseText)}); } catch (e) { reject(e); }
      };
      x.onerror = function () { reject(new Error("network")); };
      x.send(blob);
    });
  }
  async function upload(file, before, total) {
    var body = new URLSearchParams({csrf: csrf, name: file.name, size: String(file.size)});
    var made = await fetch("/app/upload/new", {method: "POST", body: body, credentials: "same-origin"}).then(json);
    var have = 0, failures = 0;
    while (have < file.size) {
      try {
        var end = Math.min(file.size, have + CHUNK);
        var r = await put(made.id, have, file.slice(have, end), function (n) { show(before + have + n, total); });
        if (r.status !== 200 && r.status !== 409) throw new Error("status " + r.status);
        have = r.body.have;
        failures = 0;
      } catch (e) {
        // Dropped: ask where the upload stands and go on from there.
        if (++failures > 20) throw e;
        await wait(Math.min(10000, 500 * failures));
        try {
          have = (await fetch("/app/upload/status?id=" + made.id, {credentials: "same-origin"}).then(json)).have;
        } catch (ignored) { /* asked again after the next wait */ }
      }
      show(before + have, total);
    }
    return made.id;
  }
  form.addEventListener("submit", async function (ev) {
    var files = Array.prototype.slice.call(form.elements.files.files);
    var total = files.reduce(function (n, f) { return n + f.size; }, 0);
    // The plain form carries small files, and folders (their paths travel with it).
    if (total <= SMALL || (form.elements.folders && form.elements.folders.files.length)) return;
    ev.preventDefault();
    state.hidden = false;
    try {
      var ids = [], before = 0;
      for (var i = 0; i < files.length; i++) {
        ids.push(await upload(files[i], before, total));
        before += files[i].size;
      }
      var data = new FormData();
      ["csrf", "to", "subject", "text"].forEach(function (k) { data.append(k, form.elements[k].value); });
      data.append("uploads", ids.join(","));
      var done = await fetch("/app/send", {method: "POST", body: data, credentials: "same-origin"});
      window.location.assign(done.url);
    } catch (e) {
      percent.textContent = "The upload failed: " + e.message + ". Send again.";
    }
  });
})();
)js";

// Storage holds session tokens only in this form, so a row of the session table does not yield a
// cookie that would be accepted.
std::string Sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return WebHex(std::string(reinterpret_cast<char*>(md), n));
}

// Gives two digits per byte, so RandomHex(32) is the 64 characters SignedIn asks for and
// RandomHex(16) the 32 that UploadDir asks for. The result is empty when the generator fails;
// SignIn tests for that before it stores a session.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return "";
  return WebHex(raw);
}

// gmtime_r fills the caller's own struct, which matters because connections format times on
// several threads at once. Time 0 gives "1970-01-01 00:00 UTC".
std::string UtcText(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  gmtime_r(&tt, &tmv);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tmv);
  return buf;
}

// The unit is picked before rounding: 1023 gives "1023 B", 1536 gives "1.5 KiB", and 1048575,
// still under a MiB, gives "1024.0 KiB".
std::string SizeText(int64_t n) {
  char buf[64];
  if (n < 1024) std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  else if (n < 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024.0);
  else if (n < 1024LL * 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / 1048576.0);
  else std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(n) / 1073741824.0);
  return buf;
}

// Filled by ReadRequest. head keeps the CRLF of its last header line but not the blank line after
// it. When bodyLength is 0 or more, body is empty and the handler must read that many bytes
// itself, beginning with those already in pending_.
struct Request {
  std::string method;
  std::string path;
  std::string query;
  std::string head;
  std::string body;
  int64_t bodyLength = -1;  // the send form: its body is still to be read
};

}  // namespace

// What the listener, the watchdog and the connection threads have in common. They hold it by
// shared_ptr, so it outlives the WebApp if one of them still runs; io, ssl and cfg are plain
// references, and their owners must outlive all of those.
struct WebApp::Shared {
  Shared(asio::io_context& ioIn, asio::ssl::context& sslIn, const ServerConfig& cfgIn, CommandContext ctxIn)
      : io(ioIn), ssl(sslIn), cfg(cfgIn), ctx(ctxIn), acceptor(asio::make_strand(ioIn)) {}
  asio::io_context& io;
  asio::ssl::context& ssl;
  const ServerConfig& cfg;
  // Connections use this one context from many threads. Command makes a copy before it enters a
  // session's identity, so the shared one stays the same for all.
  CommandContext ctx;
  tcp::acceptor acceptor;
  // Atomic because RedirectPlain reads it on connection threads to build the HTTPS address.
  std::atomic<uint16_t> port{0};
  // A hash of a random password with the service's costs: an address with no account is checked
  // against it, so a refusal takes as long whether or not the account exists.
  std::string decoyHash;

  // The sockets of the connections under way, so that Stop can end them, and how many run.
  std::mutex liveMu;
  // Notified under liveMu when a connection thread has lowered liveCount; Stop waits on it.
  std::condition_variable liveCv;
  // fd -> the time (steady seconds) by which its current read or write must be done (0: none).
  std::map<int, std::shared_ptr<std::atomic<int64_t>>> liveSockets;
  // Counts threads, not sockets: it falls after the Connection is destroyed, whereas the entry in
  // liveSockets goes just before. Zero therefore means that no connection thread still touches the
  // storage.
  int liveCount = 0;
  // Set and read under liveMu. Once true, the accept callback drops new sockets and Watch does not
  // arm itself again.
  bool stopping = false;
  // Made by Listen, so it is null when Stop runs without a Listen before it.
  std::unique_ptr<asio::steady_timer> watchdog;

  // Steady seconds, which a change of the system clock does not move. Socket deadlines use them,
  // while session expiry and the sign-in window use time(nullptr); the two scales must not be
  // mixed.
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // Once a second: a connection whose read or write is past its deadline is shut down, which
  // ends the blocking call on its thread.
  void Watch(std::shared_ptr<Shared> self) {
    // The handler holds self, so Shared stays alive as long as a wait is pending.
    watchdog->expires_after(std::chrono::seconds(1));
    watchdog->async_wait([self](const asio::error_code& ec) {
      // A cancelled wait arrives here with an error, and returning without a new wait ends the
      // chain.
      if (ec) return;
      const int64_t now = Now();
      {
        std::lock_guard<std::mutex> lock(self->liveMu);
        if (self->stopping) return;
        for (auto& [fd, deadline] : self->liveSockets) {
          const int64_t d = deadline->load();
          // Deadlines are whole seconds and compared strictly: one of 130 is acted on at the first
          // tick that reads 131. Holding liveMu guarantees that fd still belongs to this
          // connection, since a thread takes its entry out under the same lock before its socket
          // closes.
          if (d != 0 && d < now) ::shutdown(fd, SHUT_RDWR);
        }
      }
      self->Watch(self);
    });
  }

  // Sign-in failures by "a:<address>" and "e:<e-mail key>": count and start of the window.
  std::mutex throttleMu;
  std::map<std::string, std::pair<int, int64_t>> failures;

  // Only looks; Failed does the counting. Five failures with the first at 1000 give true up to
  // 1299, and at 1300 the entry is erased and attempts are free again. An attempt refused here is
  // not counted, so it does not lengthen the wait.
  bool Throttled(const std::string& key, int64_t now) {
    std::lock_guard<std::mutex> lock(throttleMu);
    auto it = failures.find(key);
    if (it == failures.end()) return false;
    if (now - it->second.second >= kThrottleSeconds) {
      failures.erase(it);
      return false;
    }
    return it->second.first >= kMaxFailures;
  }
  void Failed(const std::string& key, int64_t now) {
    std::lock_guard<std::mutex> lock(throttleMu);
    if (failures.size() > 100000) failures.clear();  // a flood forgets rather than grows
    // A key not seen before arrives as {0, 0}; the zero count makes the next line start its window
    // at now, and the increment then makes it 1.
    auto& f = failures[key];
    if (f.first == 0 || now - f.second >= kThrottleSeconds) f = {0, now};
    ++f.first;
  }
};

namespace {

// One connection: TLS, then requests until the browser closes or a reply closes it.
class Connection {
 public:
  Connection(std::shared_ptr<WebApp::Shared> shared, tcp::socket socket, AdmissionTicket ticket,
             std::shared_ptr<std::atomic<int64_t>> deadline)
      : shared_(std::move(shared)),
        ticket_(std::move(ticket)),
        stream_(std::move(socket), shared_->ssl),
        deadline_(std::move(deadline)) {}

  // Runs the whole life of the connection on the calling thread. Any false from ReadRequest or
  // Serve returns from here, after which the destructor closes the socket and gives up the ticket.
  void Run() {
    auto& sock = stream_.next_layer();
    asio::error_code ec;
    // Taken once, as SignIn's throttle key. The error-code overload matters: a peer that has
    // already gone must not throw on this thread.
    peer_ = sock.remote_endpoint(ec).address().to_string();
    // A first byte that is no TLS handshake is plain HTTP: it is sent to HTTPS.
    unsigned char first = 0;
    // The wait is bounded by poll itself, since no deadline has been set yet and the watchdog
    // passes over a deadline of 0.
    if (!WaitReadable(shared_->cfg.headTimeoutSeconds)) return;
    // MSG_PEEK leaves the byte in the socket; taken out, it would be missing from the client's
    // hello and the handshake would fail.
    if (::recv(sock.native_handle(), &first, 1, MSG_PEEK) != 1) return;
    // A TLS connection opens with a handshake record, whose type byte is 0x16. Plain "GET" starts
    // with 0x47 and goes to the redirect.
    if (first != 0x16) return RedirectPlain();
    Within(shared_->cfg.headTimeoutSeconds);
    stream_.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    // Reached only after a completed handshake; a plain HTTP client or a failed handshake leaves
    // the ticket unmarked.
    ticket_.MarkProven();
    // A connection is closed after 1000 requests, so one browser cannot hold a thread and its
    // ticket for ever by staying busy.
    for (int served = 0; served < 1000; ++served) {
      Request req;
      if (!ReadRequest(req)) return;
      if (!Serve(req)) return;
    }
  }

 private:
  // The next blocking call must be done within seconds (the watchdog shuts the socket down).
  void Within(int seconds) { deadline_->store(WebApp::Shared::Now() + seconds); }

  // Asks the raw socket, so it cannot see bytes the TLS layer has already taken in. That is why it
  // serves only the time before the handshake and the plain redirect. A hang-up also counts as
  // readable, and the read after it reports the end.
  bool WaitReadable(int seconds) {
    pollfd p{stream_.next_layer().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, seconds * 1000) == 1;
  }

  void RedirectPlain() {
    auto& sock = stream_.next_layer();
    std::string head;
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
      if (!WaitReadable(shared_->cfg.headTimeoutSeconds)) return;
      asio::error_code ec;
      size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) return;
      head.append(buf, n);
    }
    std::string target = "/app/inbox";
    size_t s1 = head.find(' ');
    size_t s2 = s1 == std::string::npos ? s1 : head.find(' ', s1 + 1);
    // A target that does not begin with a slash, such as a full URL, is not carried over and the
    // inbox is used. Finding the second space also proves that head[s1 + 1] exists.
    if (s2 != std::string::npos && head[s1 + 1] == '/') target = head.substr(s1 + 1, s2 - s1 - 1);
    std::string host = WebHeaderValue(head, "Host");
    // These characters would end the host part of the address or turn it into a user name, so that
    // the redirect led elsewhere.
    if (host.empty() || host.find_first_of(" \r\n/\\@") != std::string::npos) host = "localhost";
    size_t colon = host.rfind(':');
    // The port in Host is that of the plain request and is replaced below. For "[::1]" the last
    // colon lies inside the brackets, and cutting there would leave "[:".
    if (colon != std::string::npos && host.find(']') == std::string::npos) host = host.substr(0, colon);
    std::string location = "https://" + host + ":" + std::to_string(shared_->port.load()) + target;
    // The target can hold a line break: in a request line without a version, "GET /x" followed by
    // "Host: y", the second space is found on the next line. Written out, the break would begin a
    // header line of its own.
    if (location.find_first_of("\r\n") != std::string::npos) location = "https://localhost/";
    std::string r = "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::error_code ec;
    asio::write(sock, asio::buffer(r), ec);
  }

  // Takes one request off the front of pending_ and leaves what follows for the next call, so
  // requests sent back to back are not lost. False means that the connection must end, for after a
  // broken head the start of the next request is unknown.
  bool ReadRequest(Request& req) {
    const int idle = shared_->cfg.idleTimeoutSeconds;
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      if (pending_.size() > kMaxHead) return false;
      if (!Fill(idle)) return false;
    }
    size_t end = pending_.find("\r\n\r\n");
    // end + 2 keeps the CRLF of the last header line, so all lines in head end alike; the erase
    // takes two bytes more, which removes the blank line.
    req.head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    size_t eol = req.head.find("\r\n");
    std::string line = req.head.substr(0, eol);
    size_t s1 = line.find(' ');
    size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
    // Without two spaces there is no method and target to split. The version after the second
    // space is not examined.
    if (s2 == std::string::npos) return false;
    req.method = line.substr(0, s1);
    std::string target = line.substr(s1 + 1, s2 - s1 - 1);
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    std::string lenText = WebHeaderValue(req.head, "Content-Length");
    size_t len = 0;
    if (!lenText.empty()) {
      char* endp = nullptr;
      unsigned long long v = std::strtoull(lenText.c_str(), &endp, 10);
      // Anything after the digits, as in "12x", refuses the request, because a wrong length would
      // make body bytes look like the next request.
      if (*endp != '\0') return false;
      // A message's files are read by their handler as they arrive.
      if ((req.method == "POST" && req.path == "/app/send") || (req.method == "PUT" && req.path == "/app/upload/chunk")) {
        // Cut to INT64_MAX before the cast, so that a length of 2^63 or more cannot become
        // negative and pass for "no length given".
        req.bodyLength = static_cast<int64_t>(std::min<unsigned long long>(v, INT64_MAX));
        // Body bytes that came along with the head are still in pending_; the handler has to take
        // them from there before it reads the stream.
        return true;
      }
      if (v > kMaxFormBody) {
        Send(Status(413, "Payload Too Large", "text/plain", "too large\n", true));
        // The body was not read, so the connection cannot go on: its bytes would be parsed as a
        // request.
        return false;
      }
      len = static_cast<size_t>(v);
    }
    while (pending_.size() < len) {
      if (!Fill(idle)) return false;
    }
    // Exactly len bytes are the body; what a read brought beyond them begins the next request.
    req.body = pending_.substr(0, len);
    pending_.erase(0, len);
    return true;
  }

  // Makes one read and appends what came, which may be less or more than the caller needs, so
  // callers loop. Each call renews the deadline: the limit is on silence, not on the whole
  // request. The peer's orderly close is an error here too.
  bool Fill(int seconds) {
    char buf[8192];
    Within(seconds);
    asio::error_code ec;
    size_t n = stream_.read_some(asio::buffer(buf), ec);
    if (ec) return false;
    pending_.append(buf, n);
    return true;
  }

  // Writes the whole reply under one deadline. Handlers pass the result on to Run, so true lets
  // the connection take another request and false ends it.
  bool Send(const std::string& bytes) {
    Within(shared_->cfg.idleTimeoutSeconds);
    asio::error_code ec;
    asio::write(stream_, asio::buffer(bytes), ec);
    return !ec;
  }

  // Builds a complete reply with its length counted in bytes. extra is inserted as it stands, so
  // it must be empty or whole header lines, each ended by CRLF.
  static std::string Status(int code, const char* reason, const char* type, const std::string& body, bool close,
                            const std::string& extra = "") {
    std::string r = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    r += std::string("Content-Type: ") + type + "\r\n";
    r += kSecurityHeaders;
    r += extra;
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) r += "Connection: close\r\n";
    r += "\r\n";
    r += body;
    return r;
  }

  // A 303 makes the browser fetch the target with GET, so reloading the page after a POST does not
  // send the form again. The upload script's fetch follows it as well and goes to the address it
  // ended at.
  static std::string Redirect(const std::string& to, const std::string& extra = "") {
    return Status(303, "See Other", "text/plain", "", false, "Location: " + to + "\r\n" + extra);
  }

  // title, site name, address and token are escaped here, but content goes in as markup: callers
  // must have escaped all text in it. The navigation and its sign-out form appear only when both s
  // and a are given, which the sign-in page uses by passing null.
  std::string Page(const std::string& title, const std::string& content, const WebSessionRecord* s,
                   const AccountRecord* a) {
    std::string site = WebHtmlEscape(shared_->cfg.siteName);
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                       "<link rel=\"stylesheet\" href=\"/app/app.css\"><title>" +
                       WebHtmlEscape(title) + " - " + site + "</title></head>\n<body><header><h1>" + site + "</h1>";
    if (s != nullptr && a != nullptr) {
      html += "<nav><a href=\"/app/inbox\">Inbox</a><a href=\"/app/sent\">Sent</a><a href=\"/app/send\">Send</a>"
              "<span>" + WebHtmlEscape(a->email) + "</span>"
              "<form method=\"post\" action=\"/app/signout\"><input type=\"hidden\" name=\"csrf\" value=\"" +
              WebHtmlEscape(s->csrf) + "\"><button type=\"submit\">Sign out</button></form></nav>";
    }
    html += "</header>\n<main><h2>" + WebHtmlEscape(title) + "</h2>\n" + content + "\n</main></body></html>\n";
    return Status(200, "OK", "text/html; charset=utf-8", html, false);
  }

  // The session of the request's cookie, still valid, and its account; false otherwise.
  bool SignedIn(const Request& req, WebSessionRecord& s, AccountRecord& a) {
    std::string token = WebCookieValue(WebHeaderValue(req.head, "Cookie"), kCookie);
    // A token made by SignIn has 64 characters, so anything else, including a missing cookie, is
    // turned away without a hash or a storage lookup.
    if (token.size() != 64) return false;
    Storage* st = shared_->ctx.storage;
    if (st->FindWebSession(Sha256Hex(token), s) != kStoreOk) return false;
    const int64_t now = time(nullptr);
    // A session is over in the very second of its expiry. Its row is deleted here, though SignIn
    // sweeps expired rows too.
    if (s.expires <= now) {
      st->DeleteWebSession(s.tokenHash);
      return false;
    }
    // A new password, a disable or a removal ends the session.
    if (st->FindAccountByUid(s.uid, a) != kStoreOk || StoredHashDigest(a.passwordHash) != s.hashDigest) {
      st->DeleteWebSession(s.tokenHash);
      return false;
    }
    return true;
  }

  // Page answers 200, so with an error the status line is rewritten to 401. The first "200 OK" in
  // the reply is the one in the status line, and Content-Length counts only the body, so the
  // longer text does no harm to it.
  std::string SignInPage(const std::string& error, const std::string& email) {
    std::string c;
    if (!error.empty()) c += "<p class=\"error\" role=\"alert\">" + WebHtmlEscape(error) + "</p>\n";
    c += "<form method=\"post\" action=\"/app/signin\">"
         "<label for=\"email\">E-mail address</label>"
         "<input type=\"email\" id=\"email\" name=\"email\" autocomplete=\"username\" required value=\"" +
         WebHtmlEscape(email) + "\">"
         "<label for=\"password\">Password</label>"
         "<input type=\"password\" id=\"password\" name=\"password\" autocomplete=\"current-password\" required>"
         "<button type=\"submit\">Sign in</button></form>";
    std::string r = Page("Sign in", c, nullptr, nullptr);
    if (!error.empty()) r.replace(r.find("200 OK"), 6, "401 Unauthorized");
    return r;
  }

  // Goes from throttle to account to password to session, and answers a failure of the last three
  // groups alike or as a storage fault. Only a refused password or unknown account is counted as a
  // failure; a success leaves earlier counts standing until their window ends.
  bool SignIn(const Request& req) {
    auto form = WebParseForm(req.body);
    const std::string email = form["email"];
    const std::string password = form["password"];

    const int64_t now = time(nullptr);
    const std::string byAddress = "a:" + peer_;
    const std::string byAccount = "e:" + EmailKey(email);
    // Two counts are needed: by address against one client trying many accounts, by account
    // against many clients trying one. Tested before the storage and the password hash, so a
    // throttled attempt costs neither.
    if (shared_->Throttled(byAddress, now) || shared_->Throttled(byAccount, now)) {
      Log(30, "web: sign-in throttled\n");
      return Send(SignInPage("Too many failed sign-ins. Wait a few minutes and try again.", email));
    }
    AccountRecord a;
    // An empty or overlong address is treated as an unknown account and takes the same path, with
    // the same message and the same failure count.
    int rc = email.empty() || email.size() > 320 ? kStoreNotFound : shared_->ctx.storage->FindAccountByEmail(email, a);
    // A storage fault says nothing about the password, so it returns before the failure counts are
    // raised.
    if (rc == kStoreFailed) return Send(Status(503, "Service Unavailable", "text/plain", "storage failed\n", true));
    int check = -1;
    if (rc == kStoreOk) {
      const std::string uidText = std::to_string(a.uid);
      check = CheckCaller(&uidText, &password, shared_->ctx, now, a);
    } else if (!shared_->decoyHash.empty()) {
      // The result is dropped on purpose: check stays -1, so even a match with the decoy signs
      // nobody in.
      PasswordVerify(password, shared_->decoyHash);
    }
    if (check != 0) {
      shared_->Failed(byAddress, now);
      shared_->Failed(byAccount, now);
      Log(30, "web: sign-in refused\n");
      // One text for an unknown address, a wrong password and a disabled account, so the reply
      // does not tell which addresses have accounts.
      return Send(SignInPage("The e-mail address or the password is wrong, or the account is disabled.", email));
    }
    std::string token = RandomHex(32);
    WebSessionRecord s;
    // The token itself goes only into the cookie. SignedIn hashes what the browser sends and looks
    // that up.
    s.tokenHash = Sha256Hex(token);
    s.uid = a.uid;
    // Ties the session to the password hash of this moment; SignedIn compares it on each request
    // and ends the session when the two differ.
    s.hashDigest = StoredHashDigest(a.passwordHash);
    s.csrf = RandomHex(16);
    s.created = now;
    s.expires = now + shared_->cfg.webSessionSeconds;
    // The two emptiness tests come first, so a session whose random values could not be made is
    // never stored.
    if (token.empty() || s.csrf.empty() || shared_->ctx.storage->CreateWebSession(s) != kStoreOk) {
      return Send(Status(503, "Service Unavailable", "text/plain", "storage failed\n", true));
    }
    int64_t gone = 0;
    // Each sign-in clears away expired sessions. The result is ignored, as the new session is
    // already stored and does not depend on it.
    shared_->ctx.storage->DeleteExpiredWebSessions(now, gone);
    Log(30, "web: uid [%lld] signed in\n", static_cast<long long>(a.uid));
    // HttpOnly keeps the token from scripts, Secure from plain HTTP, and SameSite=Strict from
    // requests that other sites cause. Max-Age equals the lifetime stored with the session, so
    // browser and server let go of it together.
    return Send(Redirect("/app/inbox", std::string("Set-Cookie: ") + kCookie + "=" + token +
                                           "; Path=/app; Max-Age=" + std::to_string(shared_->cfg.webSessionSeconds) +
                                           "; HttpOnly; Secure; SameSite=Strict\r\n"));
  }

  // For POSTs whose form ReadRequest has put into req.body. Sizes are compared first because
  // CRYPTO_memcmp needs equal lengths; its time does not depend on where the bytes differ. A form
  // without the field gives an empty string, which fails on size.
  bool CsrfOk(const Request& req, const WebSessionRecord& s) {
    auto form = WebParseForm(req.body);
    const std::string& given = form["csrf"];
    return given.size() == s.csrf.size() && CRYPTO_memcmp(given.data(), s.csrf.data(), given.size()) == 0;
  }

  // The job if the account may see it: a receiver of it, or its sender. receiver: the receiver
  // row of the account, when it is one.
  bool VisibleJob(const std::string& jobId, const AccountRecord& a, JobRecord& job, ReceiverRecord* receiver,
                  std::vector<ReceiverRecord>& rs) {
    // Turns away an id that is empty or longer than 40 characters before it reaches the storage.
    if (jobId.empty() || jobId.size() > 40) return false;
    Storage* st = shared_->ctx.storage;
    if (st->FindJob(jobId, job) != kStoreOk || st->ListReceivers(jobId, rs) != kStoreOk) return false;
    const std::string key = EmailKey(a.email);
    bool mine = job.senderUid == a.uid;
    for (const ReceiverRecord& r : rs) {
      if (r.emailKey == key) {
        mine = true;
        // Written only on a match. For an account that is merely the sender it stays as the caller
        // made it, which is why callers test me.jobId.empty() to tell whether they face a
        // receiver.
        if (receiver != nullptr) *receiver = r;
      }
    }
    return mine;
  }

  // One table row, its cells in the order of the headings in Inbox and Sent. who is escaped here,
  // so callers pass it plain.
  std::string JobRow(const JobRecord& j, const std::string& who) {
    return "<tr><td><a href=\"/app/message?job=" + WebHtmlEscape(j.jobId) + "\">" +
           WebHtmlEscape(j.subject.empty() ? "(no subject)" : j.subject) + "</a></td><td>" + WebHtmlEscape(who) +
           "</td><td>" + SizeText(j.fileSize) + "</td><td>" + UtcText(j.beginTime) + "</td><td>" +
           UtcText(j.expireTime) + "</td></tr>\n";
  }

  bool Inbox(const WebSessionRecord& s, const AccountRecord& a) {
    std::vector<JobRecord> jobs;
    if (shared_->ctx.storage->ListJobsForReceiver(EmailKey(a.email), time(nullptr), jobs) != kStoreOk) {
      return Send(Status(503, "Service Unavailable", "text/plain", "storage failed\n", true));
    }
    std::string c = "<table><thead><tr><th>Subject</th><th>From</th><th>Size</th><th>Sent</th><th>Expires</th>"
                    "</tr></thead><tbody>\n";
    // Walked from the back, so the last job in the storage's answer heads the table; Sent keeps
    // the storage's order.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) c += JobRow(*it, EmailOfAccount(it->senderAcct));
    c += "</tbody></table>";
    if (jobs.empty()) c += "<p>Nothing waits for you.</p>";
    return Send(Page("Inbox", c, &s, &a));
  }

  bool Sent(const WebSessionRecord& s, const AccountRecord& a) {
    std::vector<JobRecord> jobs;
    Storage* st = shared_->ctx.storage;
    if (st->ListJobsOfSender(a.uid, 200, jobs) != kStoreOk) {
      return Send(Status(503, "Service Unavailable", "text/plain", "storage failed\n", true));
    }
    std::string c = "<table><thead><tr><th>Subject</th><th>To</th><th>Size</th><th>Sent</th><th>Expires</th>"
                    "</tr></thead><tbody>\n";
    for (const JobRecord& j : jobs) {
      // Jobs announced but not yet uploaded are left out here, as Message also answers 404 for
      // them.
      if (j.senderUid != a.uid || j.state == kJobAnnounced) continue;
      std::vector<ReceiverRecord> rs;
      // A failure here is let pass: it can leave the To cell short but does not cost the user the
      // rest of the list.
      st->ListReceivers(j.jobId, rs);
      std::string to;
      for (const ReceiverRecord& r : rs) to += (to.empty() ? "" : ", ") + EmailOfAccount(r.account);
      c += JobRow(j, to);
    }
    c += "</tbody></table>";
    return Send(Page("Sent", c, &s, &a));
  }

  // Shows details and text from the stored job, and for a receiver who may still fetch it also the
  // attachments, which takes a connection to the router. If that fails, the error stands in place
  // of the list and the rest of the page remains.
  bool Message(const Request& req, const WebSessionRecord& s, const AccountRecord& a) {
    auto q = WebParseForm(req.query);
    JobRecord job;
    ReceiverRecord me;
    std::vector<ReceiverRecord> rs;
    // A job that is unknown, someone else's or only announced gets the same answer, so the reply
    // does not tell which ids exist.
    if (!VisibleJob(q["job"], a, job, &me, rs) || job.state == kJobAnnounced) {
      return Send(Status(404, "Not Found", "text/plain", "no such message\n", false));
    }
    std::string to;
    for (const ReceiverRecord& r : rs) to += (to.empty() ? "" : ", ") + EmailOfAccount(r.account);
    std::string c = "<dl><dt>From</dt><dd>" + WebHtmlEscape(EmailOfAccount(job.senderAcct)) + "</dd><dt>To</dt><dd>" +
                    WebHtmlEscape(to) + "</dd><dt>Size</dt><dd>" + SizeText(job.fileSize) + "</dd><dt>Sent</dt><dd>" +
                    UtcText(job.beginTime) + "</dd><dt>Expires</dt><dd>" + UtcText(job.expireTime) + "</dd></dl>\n";
    c += "<pre class=\"text\">" + WebHtmlEscape(job.message) + "</pre>\n";
    // Offered only to a receiver whose own row still waits, on an uploaded job not yet expired. A
    // sender who is no receiver has an empty me.jobId and sees neither the list nor the note
    // below.
    const bool canRead = !me.jobId.empty() && me.state == kReceiverWaiting && job.state == kJobUploaded &&
                         job.expireTime > time(nullptr);
    if (canRead) {
      RouterReader reader;
      PackageHeader header;
      std::string err;
      // Only the header is read, so listing the attachments does not fetch their bytes.
      if (reader.Open(job, me.account, err) != 0 || reader.ReadHeader(header, err) < 0) {
        c += "<p class=\"error\">The attachments cannot be listed now: " + WebHtmlEscape(err) + "</p>";
      } else {
        c += "<h3>Attachments</h3><ul class=\"attachments\">\n";
        // Entry 0 is the letter that SendMessage packs first, so the list starts at 1. i goes into
        // the link unchanged, and Download reads it as the same index.
        for (int i = 1; i < header.count; ++i) {
          // A leading kWireSep in the stored name marks a folder; Zip and Download go by the same
          // sign.
          const bool folder = !header.names[i].empty() && header.names[i][0] == kWireSep;
          std::string name = WebEntryBaseName(header.names[i]);
          c += "<li><span class=\"name\">" + WebHtmlEscape(name) + (folder ? " (folder, as a zip)" : "") + "</span> " +
               SizeText(header.sizes[i]) + " <a href=\"/app/download?job=" + WebHtmlEscape(job.jobId) +
               "&amp;entry=" + std::to_string(i) + "\" download>Download</a></li>\n";
        }
        c += "</ul>";
        // The letter counts as an entry, so more than 2 means at least two attachments; for one
        // alone a zip of all would add nothing.
        if (header.count > 2) {
          c += "<p><a href=\"/app/download?job=" + WebHtmlEscape(job.jobId) +
               "&amp;entry=all\" download>Download all as one zip</a></p>";
        }
      }
    } else if (!me.jobId.empty()) {
      c += "<p>The attachments are no longer offered here (received, withdrawn or expired).</p>";
    }
    return Send(Page(job.subject.empty() ? "(no subject)" : job.subject, c, &s, &a));
  }


  // Entries [first, last) of the package as one zip, streamed while the router's bytes arrive:
  // files as themselves, folders with everything in them.
  bool Zip(RouterReader& reader, const JobRecord& job, const PackageHeader& header, int headerLen, int first,
           int last) {
    // A single folder "photos" arrives as photos.zip, several entries as message-<job id>.zip. The
    // zip's length is not known beforehand, so the head has no Content-Length and the end of the
    // connection marks the end of the body.
    std::string name = last - first == 1 ? WebEntryBaseName(header.names[first]) : "message-" + job.jobId;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n";
    head += kSecurityHeaders;
    head += "Content-Disposition: " + WebContentDisposition(name + ".zip") + "\r\nConnection: close\r\n\r\n";
    if (!Send(head)) return false;
    std::string out;
    // Sends what has gathered and empties the buffer even after an error, so that a failed write
    // is not repeated; the result tells the zip writer's sink whether to go on.
    auto flush = [&] {
      Within(shared_->cfg.idleTimeoutSeconds);
      asio::error_code ec;
      asio::write(stream_, asio::buffer(out), ec);
      out.clear();
      return !ec;
    };
    // Small pieces are gathered to 64 KiB before they are written, which saves a TLS record and a
    // system call for each.
    ZipWriter zip([&](std::string_view b) {
      out.append(b);
      return out.size() < 65536 || flush();
    });
    FolderStreamReader folder([&](const std::string& p) { return zip.AddFolder(p); },
                              [&](const std::string& p, uint32_t) { return zip.BeginFile(p); },
                              [&](std::string_view b) { return zip.FileData(b); }, [&] { return zip.EndFile(); });
    // Entries lie one after another behind the header. With a header of 100 bytes, sizes 10, 5 and
    // 7, first 1 and last 3, from becomes 110 and to 122.
    int64_t from = headerLen;
    for (int i = 0; i < first; ++i) from += header.sizes[i];
    int64_t to = from;
    for (int i = first; i < last; ++i) to += header.sizes[i];
    int current = first;
    int64_t leftInEntry = -1;  // -1: the entry has not begun
    bool ok = true;
    // Starts the entries from current on that are due at this point (empty ones end at once).
    auto begin = [&] {
      // Each round either ends an entry with nothing left or starts the next. With sizes 5, 0 and
      // 7, after the fifth byte the first is ended, the empty one is started and ended, and the
      // third is started; the loop stops there because 7 bytes are due.
      while (ok && leftInEntry <= 0 && current < last) {
        if (leftInEntry == 0) {
          const bool isFolder = header.names[current][0] == kWireSep;
          ok = isFolder ? folder.Done() : zip.EndFile();
          // A folder's stream ends with its entry, so the next folder gets a new reader rather
          // than the state of the finished one.
          if (isFolder) folder = FolderStreamReader(
              [&](const std::string& p) { return zip.AddFolder(p); },
              [&](const std::string& p, uint32_t) { return zip.BeginFile(p); },
              [&](std::string_view b) { return zip.FileData(b); }, [&] { return zip.EndFile(); });
          ++current;
          leftInEntry = -1;
          continue;
        }
        const bool isFolder = header.names[current][0] == kWireSep;
        // Only a plain file is opened here. A folder's own stream names the files and folders in
        // it, and the reader opens them through its callbacks.
        if (!isFolder) ok = zip.BeginFile(WebEntryBaseName(header.names[current]));
        leftInEntry = header.sizes[current];
      }
    };
    // Needed before the read, because a range of empty entries holds no bytes that would bring the
    // sink to start them.
    begin();
    std::string err;
    int rc = reader.Read(from, to, [&](const unsigned char* d, size_t n) {
      std::string_view bytes(reinterpret_cast<const char*>(d), n);
      while (ok && !bytes.empty()) {
        begin();
        if (!ok || current >= last) break;
        // One run of bytes may cross from entry to entry: with 5 bytes left and a run of 12, five
        // go to this entry and the loop gives the other seven to the next.
        size_t take = static_cast<size_t>(std::min<int64_t>(leftInEntry, static_cast<int64_t>(bytes.size())));
        const bool isFolder = header.names[current][0] == kWireSep;
        ok = isFolder ? folder.Feed(bytes.substr(0, take)) : zip.FileData(bytes.substr(0, take));
        leftInEntry -= static_cast<int64_t>(take);
        bytes.remove_prefix(take);
      }
      // Ends the entry whose last byte was in this run, without waiting for a run that may not
      // come.
      begin();
      return ok;
    }, err);
    if (rc == 0 && ok) {
      begin();
      // Finish is reached only when all entries were handed over whole. The flush sends the rest
      // that stayed under 64 KiB.
      ok = current == last && zip.Finish() && flush();
    }
    if (rc != 0 || !ok) Log(40, "web: zip of job [%s] broke off %s\n", job.jobId.c_str(), err.c_str());
    // False on success too: the reply has no length, so the browser learns its end from the close.
    return false;
  }

  // Finds the entry's place from the package header and passes that byte range through as it
  // arrives. Folders and "all" go to Zip. Both ways end the connection once a reply with data has
  // begun.
  bool Download(const Request& req, const AccountRecord& a) {
    auto q = WebParseForm(req.query);
    JobRecord job;
    ReceiverRecord me;
    std::vector<ReceiverRecord> rs;
    // An account that is only the sender passes VisibleJob but has no receiver row, so it is
    // answered as if there were nothing to fetch.
    if (!VisibleJob(q["job"], a, job, &me, rs) || me.jobId.empty() || job.state != kJobUploaded) {
      return Send(Status(404, "Not Found", "text/plain", "no such attachment\n", false));
    }
    char* endp = nullptr;
    long entry = std::strtol(q["entry"].c_str(), &endp, 10);
    RouterReader reader;
    PackageHeader header;
    std::string err;
    // Stays -1 when Open fails, so one test below covers both a router that cannot be reached and
    // a header that cannot be read.
    int headerLen = -1;
    if (reader.Open(job, me.account, err) == 0) headerLen = reader.ReadHeader(header, err);
    if (headerLen < 0) {
      Log(40, "web: job [%s] cannot be read: %s\n", job.jobId.c_str(), err.c_str());
      return Send(Status(502, "Bad Gateway", "text/plain", "the package cannot be read now\n", false));
    }
    const bool all = q["entry"] == "all";
    // Counts from 1, as entry 0 is the letter. "3x" fails on the character after the digits, and
    // an empty value reads as 0 and fails on the lower bound; "all" also reads as 0, hence the
    // test of all first.
    if (!all && (*endp != '\0' || entry < 1 || entry >= header.count)) {
      return Send(Status(404, "Not Found", "text/plain", "no such attachment\n", false));
    }
    if (all || header.names[entry][0] == kWireSep) {
      return Zip(reader, job, header, headerLen, all ? 1 : static_cast<int>(entry), all ? header.count : static_cast<int>(entry) + 1);
    }
    int64_t from = headerLen;
    // Starts at 0 because the letter's bytes lie between the header and the first attachment.
    for (long i = 0; i < entry; ++i) from += header.sizes[i];
    const int64_t size = header.sizes[entry];
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    head += kSecurityHeaders;
    head += "Content-Disposition: " + WebContentDisposition(header.names[entry]) + "\r\n";
    // The size is known here, so if the router breaks off, the browser sees fewer bytes than
    // promised and can tell that the download is incomplete.
    head += "Content-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    if (!Send(head)) return false;
    // Each piece gets a fresh deadline, so a long download may take its time while the browser
    // keeps reading. A failed write returns false, which makes Read stop with 1; only its own
    // errors, below zero, are logged.
    int rc = reader.Read(from, from + size, [&](const unsigned char* d, size_t n) {
      Within(shared_->cfg.idleTimeoutSeconds);
      asio::error_code ec;
      asio::write(stream_, asio::buffer(d, n), ec);
      return !ec;
    }, err);
    if (rc < 0) Log(40, "web: download of job [%s] broke off: %s\n", job.jobId.c_str(), err.c_str());
    return false;  // the reply's end is the connection's
  }



  // Resumable uploads: one folder per file below <data>/web-uploads, named by the account's uid
  // and a random id, holding "data" (the bytes so far) and "meta" (declared size, then name).
  std::string UploadDir(const WebSessionRecord& s, const std::string& id) {
    // Exactly 32 lower-case hex digits, so the id can hold no slash or dots and the path stays in
    // web-uploads. Anything else gives "", which callers must test. The uid in the name keeps one
    // account from reaching another's upload by its id.
    if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
    return shared_->cfg.dataDir + "/web-uploads/u" + std::to_string(s.uid) + "-" + id;
  }

  // The upload script reads have and id from this. The id is hex, so it needs no escaping.
  static std::string Json(int64_t have, const std::string& id = "") {
    std::string j = "{\"have\":" + std::to_string(have);
    if (!id.empty()) j += ",\"id\":\"" + id + "\"";
    return j + "}";
  }

  // A chunk's body is the file's raw bytes and has no room for a form field, so the script sends
  // the token as a header. The comparison is that of CsrfOk.
  bool UploadCsrf(const Request& req, const WebSessionRecord& s) {
    const std::string given = WebHeaderValue(req.head, "X-CSRF-Token");
    return given.size() == s.csrf.size() && CRYPTO_memcmp(given.data(), s.csrf.data(), given.size()) == 0;
  }

  // Checks the declared size and name, sweeps old uploads, then makes the folder the chunks go
  // into. The reply's id is what the script names in later requests and finally in the form's
  // "uploads" field.
  bool UploadNew(const Request& req, const WebSessionRecord& s) {
    auto form = WebParseForm(req.body);
    char* endp = nullptr;
    const long long size = std::strtoll(form["size"].c_str(), &endp, 10);
    const std::string name = WebEntryBaseName(form["name"]);
    // The name will be a file name on this disk when SendMessage links the data under it, so path
    // parts are cut off and "." and ".." refused now, before any bytes are sent.
    if (*endp != '\0' || size < 0 || size > shared_->cfg.maxPackageBytes || size >= kPackageSizeLimit ||
        !IsPlainWireName(name) || name == "." || name == ".." || name.size() > 255) {
      return Send(Status(400, "Bad Request", "application/json", "{\"error\":\"refused\"}", false));
    }
    const std::string id = RandomHex(16);
    const std::string dir = UploadDir(s, id);
    std::error_code ec;
    // Uploads left unsent for a day are given up; an account holds at most kMaxUploads at once.
    const auto dayAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    // The dash belongs to the prefix: without it uid 7 would also count the folders of uid 71.
    const std::string mine = "u" + std::to_string(s.uid) + "-";
    int held = 0;
    for (const auto& e : std::filesystem::directory_iterator(shared_->cfg.dataDir + "/web-uploads", ec)) {
      std::error_code e2;
      const std::string leaf = e.path().filename().string();
      // Sweeps the stale uploads of all accounts. SendMessage's working folders lie in the same
      // place, but their names are hex digits alone and so do not begin with 'u'. The time is the
      // folder's own, which moves when entries are made in it, not when data grows.
      if (leaf.rfind('u', 0) == 0 && e.last_write_time(e2) < dayAgo && !e2) {
        std::filesystem::remove_all(e.path(), e2);
      } else if (leaf.rfind(mine, 0) == 0) {
        ++held;
      }
    }
    // A web-uploads folder that does not exist yet has set ec, but that is no failure: the next
    // step creates it.
    ec.clear();
    if (held >= kMaxUploads) {
      return Send(Status(429, "Too Many Requests", "application/json", "{\"error\":\"too many uploads\"}", false));
    }
    std::filesystem::create_directories(dir, ec);
    // Size, line break, name: UploadState reads it back in this order. The empty data file is made
    // at once so that UploadState finds a length of 0 before the first chunk.
    std::ofstream(dir + "/meta", std::ios::binary) << size << "\n" << name;
    std::ofstream(dir + "/data", std::ios::binary);
    if (ec) return Send(Status(503, "Service Unavailable", "application/json", "{\"error\":\"disk\"}", false));
    return Send(Status(200, "OK", "application/json", Json(0, id), false));
  }

  // The declared size and name of an upload, and the bytes it holds; false when there is none.
  static bool UploadState(const std::string& dir, int64_t& size, std::string& name, int64_t& have) {
    std::ifstream meta(dir + "/meta", std::ios::binary);
    if (!(meta >> size)) return false;
    // Skips the line break after the size. The name then runs to the end of the file, so spaces in
    // it survive: "12", a line break and "a b.txt" give 12 and "a b.txt".
    meta.get();
    std::getline(meta, name, '\0');
    std::error_code ec;
    // The data file's length is the only record of progress, so after a broken chunk there is no
    // second count that could disagree with it.
    have = static_cast<int64_t>(std::filesystem::file_size(dir + "/data", ec));
    return !ec;
  }

  // What the script asks after a dropped connection. It changes nothing, so a GET without the form
  // token is enough.
  bool UploadStatus(const Request& req, const WebSessionRecord& s) {
    const std::string dir = UploadDir(s, WebParseForm(req.query)["id"]);
    int64_t size = 0, have = 0;
    std::string name;
    if (dir.empty() || !UploadState(dir, size, name, have)) {
      return Send(Status(404, "Not Found", "application/json", "{\"error\":\"none\"}", false));
    }
    return Send(Status(200, "OK", "application/json", Json(have), false));
  }

  // A chunk at offset: taken when offset is where the upload stands (a chunk sent again after a
  // dropped connection is answered with where it stands instead), written as it arrives.
  bool UploadChunk(const Request& req, const WebSessionRecord& s) {
    auto q = WebParseForm(req.query);
    const std::string dir = UploadDir(s, q["id"]);
    int64_t size = 0, have = 0;
    std::string name;
    char* endp = nullptr;
    const long long offset = std::strtoll(q["offset"].c_str(), &endp, 10);
    if (!UploadCsrf(req, s)) return Send(Status(403, "Forbidden", "application/json", "{\"error\":\"csrf\"}", true));
    if (dir.empty() || !UploadState(dir, size, name, have)) {
      return Send(Status(404, "Not Found", "application/json", "{\"error\":\"none\"}", true));
    }
    // A 409 carries the true position, and the script goes on from there as after a 200. If the
    // reply to a first chunk of 8388608 bytes is lost and the chunk is sent again at 0, have is
    // answered and nothing is appended twice. Limiting bodyLength to kMaxChunk before the sum
    // keeps the sum from overflowing.
    if (*endp != '\0' || offset != have || req.bodyLength < 0 || req.bodyLength > kMaxChunk ||
        have + req.bodyLength > size) {
      return Send(Status(409, "Conflict", "application/json", Json(have), true));
    }
    std::ofstream out(dir + "/data", std::ios::binary | std::ios::app);
    int64_t left = req.bodyLength;
    // The start of the chunk may have come in with the head and must be written first. Bytes
    // beyond the chunk belong to the next request and stay in pending_. The view points into
    // pending_, so it is not to be used after the erase.
    std::string_view first(pending_);
    if (static_cast<int64_t>(first.size()) > left) first = first.substr(0, static_cast<size_t>(left));
    out.write(first.data(), static_cast<std::streamsize>(first.size()));
    left -= static_cast<int64_t>(first.size());
    pending_.erase(0, first.size());
    char buf[65536];
    while (left > 0 && out) {
      Within(shared_->cfg.idleTimeoutSeconds);
      asio::error_code ec;
      // Never asks for more than the chunk still lacks, so no byte of a following request ends up
      // in the file.
      size_t n = stream_.read_some(asio::buffer(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf))), ec);
      if (ec) break;  // what arrived stays: the browser asks where to go on
      out.write(buf, static_cast<std::streamsize>(n));
      left -= static_cast<int64_t>(n);
    }
    // Closed before the length is taken, since buffered bytes would not be counted yet.
    out.close();
    // The body was not read to its end, so the connection closes without a reply; the script then
    // asks for the status.
    if (left > 0) return false;
    std::error_code ec;
    // Asked of the file instead of added up, so the reply states what is really on disk.
    have = static_cast<int64_t>(std::filesystem::file_size(dir + "/data", ec));
    Log(have == size ? 30 : 20, "web: upload of uid [%lld] holds %lld of %lld bytes\n", static_cast<long long>(s.uid),
        static_cast<long long>(have), static_cast<long long>(size));
    return Send(Status(200, "OK", "application/json", Json(have), false));
  }

  // The plain form works without the script. The script finds its parts by the ids send,
  // upload-state, progress and percent and by the field names, so these must change in both places
  // together.
  std::string SendPage(const WebSessionRecord& s, const AccountRecord& a, const std::string& error,
                       const std::string& note) {
    std::string c;
    if (!error.empty()) c += "<p class=\"error\" role=\"alert\">" + WebHtmlEscape(error) + "</p>\n";
    if (!note.empty()) c += "<p class=\"note\" role=\"status\">" + WebHtmlEscape(note) + "</p>\n";
    c += "<form method=\"post\" action=\"/app/send\" enctype=\"multipart/form-data\" id=\"send\">"
         "<input type=\"hidden\" name=\"csrf\" value=\"" + WebHtmlEscape(s.csrf) + "\">"
         "<label for=\"to\">Receivers (e-mail addresses, separated by commas)</label>"
         "<input type=\"text\" id=\"to\" name=\"to\" required autocomplete=\"email\">"
         "<label for=\"subject\">Subject</label><input type=\"text\" id=\"subject\" name=\"subject\">"
         "<label for=\"text\">Text</label><textarea id=\"text\" name=\"text\" rows=\"6\"></textarea>"
         "<label for=\"files\">Files</label><input type=\"file\" id=\"files\" name=\"files\" multiple>"
         "<label for=\"folders\">A folder (where the browser allows)</label>"
         "<input type=\"file\" id=\"folders\" name=\"folders\" webkitdirectory multiple>"
         "<button type=\"submit\">Send</button>"
         "<p id=\"upload-state\" role=\"status\" hidden><label for=\"progress\">Uploading</label> "
         "<progress id=\"progress\" max=\"100\" value=\"0\"></progress> <span id=\"percent\"></span></p>"
         "</form><script src=\"/app/upload.js\"></script>";
    return Page("Send", c, &s, &a);
  }

  // The send form's body: fields into memory, files into dir (one sub-folder per file, so that
  // two files of one name stay apart), at most maxBytes of files in all.
  struct Upload {
    std::map<std::string, std::string> fields;
    std::vector<std::string> paths;
    std::vector<std::string> folders;  // the chosen folders, rebuilt below the upload's "tree"
    int64_t bytes = 0;
    std::string error;
  };

  // Feeds the body to a MultipartReader whose three callbacks open a part, take its data and close
  // it. They share two states: field is set inside a form field, file is open inside a file, and
  // with neither the data is dropped. A callback that returns false ends the reading; up.error
  // then holds the reason if there is one to show.
  bool ReadUpload(const Request& req, const std::string& dir, int64_t maxBytes, Upload& up) {
    std::string boundary = MultipartBoundary(WebHeaderValue(req.head, "Content-Type"));
    if (boundary.empty()) {
      up.error = "The form was not sent as a form with files.";
      return false;
    }
    std::ofstream file;
    std::string* field = nullptr;
    MultipartReader reader(
        boundary,
        [&](const MultipartPart& p) {
          field = nullptr;
          if (!p.isFile) {
            // Bounds the memory taken by field names; the data callback bounds each value at 65536
            // bytes. A field sent twice has its values joined, since the same string is appended
            // to.
            if (up.fields.size() > 20) return false;
            field = &up.fields[p.name];
            return true;
          }
          if (p.filename.empty()) return true;  // an empty file input
          if (p.name == "folders") {
            // A file of a chosen folder: its name is its path below the folder's parent.
            std::string rel;
            std::string_view rest = p.filename;
            // Both kinds of slash part the path, and each part is checked alone, so ".." cannot
            // lead out of dir/tree. "Photos/2024/a.jpg" gives the folder dir/tree/Photos and the
            // file dir/tree/Photos/2024/a.jpg.
            while (!rest.empty()) {
              size_t cut = rest.find_first_of("/\\");
              std::string part(rest.substr(0, cut));
              if (!IsPlainWireName(part) || part == "." || part == ".." || part.size() > 255) {
                up.error = "A file's name cannot be sent: " + std::string(p.filename);
                return false;
              }
              rel += (rel.empty() ? "" : "/") + part;
              rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
            }
            const size_t slash = rel.find('/');
            if (slash == std::string::npos || rel.size() > kPackageMaxPathLen) {
              up.error = "A folder's file came without its folder.";
              return false;
            }
            const std::string top = dir + "/tree/" + rel.substr(0, slash);
            // Many files share one chosen folder, which is a single entry of the package, so it is
            // added and counted once. The limit is one below kPackageMaxEntries to leave a place
            // for the letter.
            if (std::find(up.folders.begin(), up.folders.end(), top) == up.folders.end()) {
              if (up.paths.size() + up.folders.size() >= kPackageMaxEntries - 1) {
                up.error = "At most 50 files and folders can be sent at once.";
                return false;
              }
              up.folders.push_back(top);
            }
            const std::string path = dir + "/tree/" + rel;
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
            file.open(path, std::ios::binary | std::ios::trunc);
            return !ec && file.is_open();
          }
          std::string name = WebEntryBaseName(p.filename);
          if (!IsPlainWireName(name) || name == "." || name == ".." || name.size() > 255) {
            up.error = "A file's name cannot be sent: " + name;
            return false;
          }
          if (up.paths.size() >= kPackageMaxEntries - 1) {
            up.error = "At most 50 files can be sent at once.";
            return false;
          }
          // The number is the count of files so far: the first goes to f0/<name>, the second to
          // f1/<name>.
          std::string sub = dir + "/f" + std::to_string(up.paths.size());
          std::error_code ec;
          std::filesystem::create_directory(sub, ec);
          up.paths.push_back(sub + "/" + name);
          file.open(up.paths.back(), std::ios::binary | std::ios::trunc);
          return !ec && file.is_open();
        },
        [&](std::string_view d) {
          if (field != nullptr) {
            if (field->size() + d.size() > 65536) return false;
            field->append(d);
            return true;
          }
          if (!file.is_open()) return true;
          // Added up over all files of the form and tested before writing, so the disk never takes
          // more than maxBytes.
          up.bytes += static_cast<int64_t>(d.size());
          if (up.bytes > maxBytes) {
            up.error = "The files are larger than a message may be.";
            return false;
          }
          file.write(d.data(), static_cast<std::streamsize>(d.size()));
          return static_cast<bool>(file);
        },
        [&] {
          // Closing writes out what is still buffered, so a full disk may show only here; the
          // stream is tested again for that.
          if (file.is_open()) {
            file.close();
            if (!file) return false;
          }
          field = nullptr;
          return true;
        });
    int64_t left = req.bodyLength;
    std::string_view first(pending_);
    if (static_cast<int64_t>(first.size()) > left) first = first.substr(0, static_cast<size_t>(left));
    left -= static_cast<int64_t>(first.size());
    // Fed before pending_ is cleared, because first is a view into it.
    bool ok = reader.Feed(first);
    pending_.clear();
    char buf[65536];
    while (ok && left > 0) {
      Within(shared_->cfg.idleTimeoutSeconds);
      asio::error_code ec;
      size_t n = stream_.read_some(asio::buffer(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf))), ec);
      if (ec) return false;
      left -= static_cast<int64_t>(n);
      ok = reader.Feed(std::string_view(buf, n));
    }
    // Success of each Feed is not enough: a body that stops before the reader is Done is refused
    // too, so a cut file is not sent as a whole one.
    if (!ok || !reader.Done()) {
      if (up.error.empty()) up.error = "The form arrived incomplete.";
      return false;
    }
    return true;
  }

  // One command of the control server for the session's account, run in this process.
  std::string Command(const WebSessionRecord& s, const std::string& command,
                      const std::vector<std::pair<std::string, std::string>>& lines) {
    // Builds the request as lines of text, the command first, then UID and the given pairs as
    // "Key: value".
    std::string text = std::string(kControlProtocolVersion) + " " + command + "\nUID: " + std::to_string(s.uid) + "\n";
    for (const auto& [k, v] : lines) {
      // A line break inside a value would begin a line of its own and so add a field the caller
      // did not mean.
      if (v.find_first_of("\r\n") != std::string::npos) return "-1030\n";
      text += k + ": " + v + "\n";
    }
    // A copy, because the session's identity holds for this one call and other threads use
    // shared_->ctx at the same time.
    CommandContext ctx = shared_->ctx;
    ctx.sessionUid = s.uid;
    ctx.sessionHashDigest = s.hashDigest;
    return HandleControlRequest(text, ctx, time(nullptr));
  }

  // The number at the start is the code, and the lines after it are split at their first ": ".
  // "7", then "JobId: A1", gives 7 and JobId -> A1. Lines without the separator are passed over,
  // and of a key that comes twice the first value stays.
  static int ReplyCode(const std::string& reply, std::map<std::string, std::string>* lines = nullptr) {
    int code = std::atoi(reply.c_str());
    if (lines != nullptr) {
      size_t pos = reply.find('\n');
      while (pos != std::string::npos && pos + 1 < reply.size()) {
        size_t end = reply.find('\n', pos + 1);
        std::string line = reply.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        size_t colon = line.find(": ");
        if (colon != std::string::npos) lines->emplace(line.substr(0, colon), line.substr(colon + 2));
        pos = end;
      }
    }
    return code;
  }

  // The message as the desktop client makes it: the letter (subject and text) as entry 0 and the
  // files after it, packed into one package, announced with SendFile, uploaded to the router the
  // service names, and reported with FileUploaded.
  bool SendMessage(const Request& req, const WebSessionRecord& s, const AccountRecord& a) {
    // The working folder for the form's files, the letter and the package. Its random name is not
    // tied to the account, unlike those of UploadDir.
    const std::string dir = shared_->cfg.dataDir + "/web-uploads/" + RandomHex(16);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Only the service's own user may enter, since the files lie here unenciphered until they are
    // sent.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    // Deletes the folder on each way out of the method, so the many early returns below need no
    // clean-up of their own.
    struct Remover {
      std::string d;
      ~Remover() {
        std::error_code e;
        std::filesystem::remove_all(d, e);
      }
    } remover{dir};
    Upload up;
    // Keeps the files 65537 bytes below kPackageSizeLimit, which leaves room for what the package
    // holds besides them.
    const int64_t cap = std::min<int64_t>(shared_->cfg.maxPackageBytes, kPackageSizeLimit - 1 - 65536);
    if (!ReadUpload(req, dir, cap, up)) {
      Log(30, "web: a message's upload failed\n");
      Send(SendPage(s, a, up.error, ""));
      // Part of the body may still be unread, so the connection ends after the reply instead of
      // taking those bytes for a request.
      return false;
    }
    auto given = up.fields.find("csrf");
    // The token is a field of the multipart body, so it can be checked only once the body is in;
    // until then the files are no more than a folder that the remover deletes.
    if (given == up.fields.end() || given->second.size() != s.csrf.size() ||
        CRYPTO_memcmp(given->second.data(), s.csrf.data(), s.csrf.size()) != 0) {
      return Send(Status(403, "Forbidden", "text/plain", "form expired\n", false));
    }
    // Receivers: addresses separated by commas, semicolons or spaces.
    std::vector<std::string> to;
    std::string cur;
    for (char c : up.fields["to"] + ",") {
      if (c == ',' || c == ';' || c == ' ' || c == '\t') {
        if (!cur.empty() && std::find(to.begin(), to.end(), cur) == to.end()) to.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    bool addressesOk = !to.empty() && to.size() <= kMaxReceivers;
    for (const std::string& t : to) {
      const size_t at = t.find('@');
      // The '@' may be neither first nor last. A slash is refused because the account is written
      // as address, slash, "PC" below. Own and given address are compared by EmailKey, the form in
      // which VisibleJob matches receivers.
      addressesOk = addressesOk && at != std::string::npos && at > 0 && at + 1 < t.size() && t.size() <= 250 &&
                    t.find_first_of("/\\<>\"") == std::string::npos && EmailKey(t) != EmailKey(a.email);
    }
    if (!addressesOk) return Send(SendPage(s, a, "Enter 1 to 10 receivers' e-mail addresses (not your own).", ""));
    const std::string subject = up.fields["subject"].substr(0, 255);
    std::string text;
    for (char c : up.fields["text"]) {
      // Browsers send the line ends of a text area as CR LF; without the CR a plain line feed
      // remains.
      if (c != '\r') text.push_back(c);
    }
    // The package.
    const std::string letter = dir + "/letter";
    if (WriteLetter(subject, text, letter) != 0) return Send(SendPage(s, a, "The message cannot be packed.", ""));
    // The letter must come first: Message and Download take entry 0 for it and count attachments
    // from 1.
    std::vector<std::string> paths = {letter};
    paths.insert(paths.end(), up.paths.begin(), up.paths.end());
    paths.insert(paths.end(), up.folders.begin(), up.folders.end());
    // Files uploaded in chunks beforehand (upload.js): ids separated by commas, each whole.
    std::vector<std::string> chunked;
    std::string ids = up.fields["uploads"] + ",";
    for (size_t at = 0, comma; (comma = ids.find(',', at)) != std::string::npos; at = comma + 1) {
      const std::string id = ids.substr(at, comma - at);
      if (id.empty()) continue;
      const std::string udir = UploadDir(s, id);
      int64_t size = 0, have = 0;
      std::string name;
      // An upload still short of its declared size is refused, so a message cannot go out with
      // half a file. UploadDir builds the path from this session's uid, so an id of another
      // account finds nothing.
      if (udir.empty() || !UploadState(udir, size, name, have) || have != size || paths.size() >= kPackageMaxEntries) {
        return Send(SendPage(s, a, "An uploaded file is missing or incomplete; choose it again.", ""));
      }
      // The package entry takes the file's own name: the data file is linked under it.
      const std::string named = udir + "/f/" + name;
      std::filesystem::create_directories(udir + "/f", ec);
      // A link may remain from an earlier try that was refused before the uploads were removed,
      // and creating a link fails when the name exists.
      std::filesystem::remove(named, ec);
      // A second name for the same bytes, so a large file is not copied. Both names lie under
      // udir, as a hard link must stay on one file system. Each call resets ec, so the test after
      // this one judges the link alone.
      std::filesystem::create_hard_link(udir + "/data", named, ec);
      if (ec) return Send(SendPage(s, a, "An uploaded file cannot be packed.", ""));
      paths.push_back(named);
      chunked.push_back(udir);
    }
    // From here on each return, also one after a refusal by the service, deletes the chunked
    // uploads. The returns above leave them in place, for UploadNew to sweep when they are old.
    struct ChunkedRemover {
      std::vector<std::string>& dirs;
      ~ChunkedRemover() {
        std::error_code e;
        for (const std::string& d : dirs) std::filesystem::remove_all(d, e);
      }
    } chunkedRemover{chunked};
    if (paths.size() > kPackageMaxEntries) return Send(SendPage(s, a, "At most 50 files can be sent at once.", ""));
    std::vector<int32_t> sizes;
    for (const std::string& p : paths) {
      const int64_t n = std::filesystem::is_directory(p, ec) ? GetDirSize(p, 1)
                                                             : static_cast<int64_t>(std::filesystem::file_size(p, ec));
      // file_size reports an error as the largest unsigned value, which the cast turns into -1, so
      // an unreadable file is caught here as well. The size is narrowed to 32 bits only after this
      // test.
      if (n < 0 || n >= kPackageSizeLimit) return Send(SendPage(s, a, "The files are larger than a message may be.", ""));
      sizes.push_back(static_cast<int32_t>(n));
    }
    PackageChecksumBuilder sum;
    const std::string data = dir + "/data";
    // The builder receives the package through OnWrite while it is written, so checksum and digest
    // need no second pass over the file.
    const int len = PackFiles(data, static_cast<int>(paths.size()), paths.data(), sizes.data(), nullptr, nullptr,
                              nullptr, PackageChecksumBuilder::OnWrite, &sum);
    std::string checksum;
    std::string digest;
    if (len < 0 || !sum.Text(len, checksum) || !sum.Digest(len, digest)) {
      Log(40, "web: packing failed (%d)\n", len);
      return Send(SendPage(s, a, "The message cannot be packed.", ""));
    }
    // The job.
    std::vector<std::pair<std::string, std::string>> lines = {
        {"MachineID", "web"}, {"FileSize", std::to_string(len)}, {"Checksum", checksum}, {"EncryptAlg", "1"},
        {"nReceivers", std::to_string(to.size())}};
    // The key is repeated for each receiver, which is why the lines are a list of pairs and not a
    // map.
    for (const std::string& t : to) lines.emplace_back("ReceiverAcct", t + "/PC");
    if (IsKnownPackageDigest(digest)) lines.emplace_back(kPackageDigestKey, digest);
    std::map<std::string, std::string> reply;
    int code = ReplyCode(Command(s, "SendFile", lines), &reply);
    JobRecord job;
    std::vector<ReceiverRecord> rs;
    // The job and its receivers are read back from storage, because UploadPackage works from the
    // stored records and the reply is used here only for the id.
    if (code != KT_SVR_RET_OK || shared_->ctx.storage->FindJob(reply["JobId"], job) != kStoreOk ||
        shared_->ctx.storage->ListReceivers(job.jobId, rs) != kStoreOk) {
      Log(30, "web: SendFile answered %d\n", code);
      return Send(SendPage(s, a, "The service refused the message (code " + std::to_string(code) + ").", ""));
    }
    std::string err;
    if (UploadPackage(job, rs, data, err) != 0) {
      Log(40, "web: upload of job [%s] failed: %s\n", job.jobId.c_str(), err.c_str());
      return Send(SendPage(s, a, "The upload failed: " + err, ""));
    }
    std::string escaped;
    // At most 4000 bytes of the text go along with the report; the letter in the package has all
    // of it. The text can hold line feeds, which Command would refuse, so it is passed in its
    // encoded form.
    EncodeUserMsg(text.substr(0, 4000), escaped);
    code = ReplyCode(Command(s, "FileUploaded", {{"JobId", job.jobId}, {"UserSubject", subject}, {"UserMsg", escaped}}));
    if (code != KT_SVR_RET_OK) return Send(SendPage(s, a, "The service did not take the finished upload.", ""));
    Log(30, "web: uid [%lld] sent job [%s]\n", static_cast<long long>(a.uid), job.jobId.c_str());
    return Send(Redirect("/app/sent"));
  }

  // The order of the tests is what guards the pages: first what needs no session, then the
  // session, then the form token for POSTs, and last the pages that only read. A new path that
  // changes something belongs after the token check or must make its own.
  bool Serve(const Request& req) {
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";
    // Style, script and sign-in come before the session test, since the sign-in page needs its
    // style while nobody is signed in.
    if (req.path == "/app/app.css") {
      return Send(Status(200, "OK", "text/css", kStyle, false));
    }
    if (req.path == "/app/upload.js") {
      return Send(Status(200, "OK", "text/javascript; charset=utf-8", kUploadScript, false));
    }
    if (req.path == "/app/signin" && get) return Send(SignInPage("", ""));
    if (req.path == "/app/signin" && post) return SignIn(req);
    WebSessionRecord s;
    AccountRecord a;
    if (!SignedIn(req, s, a)) {
      // A cookie of a session that ended (signed out elsewhere, expired, disabled) goes too.
      const std::string clear = WebCookieValue(WebHeaderValue(req.head, "Cookie"), kCookie).empty()
                                    ? ""
                                    : std::string("Set-Cookie: ") + kCookie +
                                          "=; Path=/app; Max-Age=0; HttpOnly; Secure; SameSite=Strict\r\n";
      // A POST is refused rather than redirected, so that a lost form is not mistaken for one that
      // went through.
      if (post) return Send(Status(403, "Forbidden", "text/plain", "sign in first\n", false, clear));
      return Send(Redirect("/app/signin", clear));
    }
    // These two go ahead of CsrfOk because their bodies are still unread and req.body is empty;
    // SendMessage and UploadChunk check the token themselves.
    if (post && req.path == "/app/send") return SendMessage(req, s, a);
    if (req.method == "PUT" && req.path == "/app/upload/chunk") return UploadChunk(req, s);
    if (post && !CsrfOk(req, s)) return Send(Status(403, "Forbidden", "text/plain", "form expired\n", false));
    if (req.path == "/app/upload/new" && post) return UploadNew(req, s);
    if (req.path == "/app/signout" && post) {
      // Deleting the row is what ends the session: a copy of the cookie kept elsewhere finds
      // nothing from now on.
      shared_->ctx.storage->DeleteWebSession(s.tokenHash);
      return Send(Redirect("/app/signin", std::string("Set-Cookie: ") + kCookie +
                                              "=; Path=/app; Max-Age=0; HttpOnly; Secure; SameSite=Strict\r\n"));
    }
    // Only GET and HEAD pass, so the pages below cannot be reached by a method that skipped the
    // token check.
    if (!get) return Send(Status(405, "Method Not Allowed", "text/plain", "method not allowed\n", false));
    if (req.path == "/" || req.path == "/app" || req.path == "/app/" || req.path == "/app/inbox") return Inbox(s, a);
    if (req.path == "/app/sent") return Sent(s, a);
    if (req.path == "/app/upload/status") return UploadStatus(req, s);
    if (req.path == "/app/send") return Send(SendPage(s, a, "", ""));
    if (req.path == "/app/message") return Message(req, s, a);
    if (req.path == "/app/download") return Download(req, a);
    return Send(Status(404, "Not Found", "text/plain", "not found\n", false));
  }

  // Must stay declared before stream_, which is built from shared_->ssl, as members are
  // initialised in order of declaration.
  std::shared_ptr<WebApp::Shared> shared_;
  // Held until the connection is destroyed, so it covers the whole time the thread is at work.
  AdmissionTicket ticket_;
  asio::ssl::stream<tcp::socket> stream_;
  std::string peer_;
  // Deciphered bytes read but not yet used. They carry over from ReadRequest to the handler that
  // reads its own body, and from one request to the next.
  std::string pending_;
  std::shared_ptr<std::atomic<int64_t>> deadline_;  // read by the watchdog
};

}  // namespace

WebApp::WebApp(asio::io_context& io, asio::ssl::context& ssl, const ServerConfig& cfg, CommandContext ctx)
    : shared_(std::make_shared<Shared>(io, ssl, cfg, ctx)) {
  // Uses the configured scrypt costs, so that checking against it takes as long as against a real
  // account's hash. If hashing fails, the string is left empty and SignIn skips the decoy check.
  if (PasswordHash(RandomHex(16), cfg.scryptN, cfg.scryptR, cfg.scryptP, shared_->decoyHash) != 0) {
    shared_->decoyHash.clear();
  }
}

WebApp::~WebApp() {
  // Destroying the object without an earlier Stop must still end the connection threads.
  Stop();
}

// Starts the watchdog and then the accepting. The callback holds its own shared_ptr instead of
// this, so a connection accepted late does not depend on the WebApp object.
int WebApp::Listen(const ListenAddress& addr, std::string& err) {
  auto shared = shared_;
  shared_->watchdog = std::make_unique<asio::steady_timer>(shared_->io);
  shared_->Watch(shared_);
  return ListenAndAccept(
      shared_, addr, err, shared_->cfg.maxConnections, "web page",
      [shared](tcp::socket socket, AdmissionTicket ticket) {
        // Each connection blocks on its own thread; the ticket bounds how many there are.
        const int fd = socket.native_handle();
        // 0 means no deadline, so the watchdog leaves the socket alone until the connection first
        // calls Within.
        auto deadline = std::make_shared<std::atomic<int64_t>>(0);
        {
          std::lock_guard<std::mutex> lock(shared->liveMu);
          // Tested under the same lock that Stop holds while it sets the flag and goes through the
          // sockets. A new socket is therefore either in the table when Stop shuts them down or
          // dropped here.
          if (shared->stopping) return;
          shared->liveSockets[fd] = deadline;
          // Raised before the thread exists, so Stop cannot see zero while a connection is just
          // starting.
          ++shared->liveCount;
        }
        std::thread([shared, fd, deadline, s = std::move(socket), t = std::move(ticket)]() mutable {
          asio::error_code ec;
          // The connection uses synchronous calls and expects them to wait; on a non-blocking
          // socket they would return at once with an error.
          s.non_blocking(false, ec);
          {
            Connection c(shared, std::move(s), std::move(t), deadline);
            c.Run();
            // Taken while c still exists. The descriptor is closed by c's destructor, and its
            // number may then go to a new connection; erased later, the entry could be that one's,
            // and the watchdog could shut the wrong socket.
            std::lock_guard<std::mutex> lock(shared->liveMu);
            shared->liveSockets.erase(fd);
          }
          // A second lock after c is gone, so the count falls only when the connection's use of
          // the storage has ended.
          std::lock_guard<std::mutex> lock(shared->liveMu);
          --shared->liveCount;
          shared->liveCv.notify_all();
        }).detach();
      },
      true);
}

uint16_t WebApp::BoundPort() const {
  return shared_->port;
}

void WebApp::Stop() {
  // No new sockets first, then the end of the present ones; the other way round a connection could
  // slip in between.
  CloseListener(shared_);
  // Every connection is ended and waited for: they use the storage, which goes after this.
  std::unique_lock<std::mutex> lock(shared_->liveMu);
  shared_->stopping = true;
  // Posted to the io context rather than called here, because a timer must not be used from two
  // threads at once and Watch runs there.
  if (shared_->watchdog) asio::post(shared_->io, [w = shared_->watchdog.get()] { w->cancel(); });
  // Shutdown wakes the blocking reads and writes with an error but leaves the closing to each
  // thread, which still owns its socket.
  for (auto& entry : shared_->liveSockets) ::shutdown(entry.first, SHUT_RDWR);
  // The wait gives up liveMu while it sleeps; the ending threads need that lock to take out their
  // entries and lower the count.
  shared_->liveCv.wait(lock, [this] { return shared_->liveCount == 0; });
}
