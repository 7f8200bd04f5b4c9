// ServiceFailureText: the cause of a failed exchange with the control server, found by trying
// the steps of a connection again one by one (the trust anchor file, the TCP connection, the TLS
// handshake with its verification) and stopping at the first that fails.
#include <fcntl.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "cli/cli.h"
#include "control/hq_message.h"
#include "model/codes.h"
#include "model/globals.h"
#include "net/proxy_tunnel.h"
#include "platform/file_layer.h"

namespace cli {

namespace {

constexpr int kCheckSeconds = 5;

std::string Endpoint() {
  return gCtrlHost + ":" + std::to_string(gCtrlPort.load());
}

// A TCP connection to the control server within kCheckSeconds; -1 with *why on failure.
int ConnectTcp(std::string* why) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(gCtrlPort.load());
  if (int rc = getaddrinfo(gCtrlHost.c_str(), port.c_str(), &hints, &res); rc != 0) {
    *why = gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  *why = "no address";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = poll(&p, 1, kCheckSeconds * 1000);
      if (rc == 0) {
        errno = ETIMEDOUT;
        rc = -1;
      } else if (rc > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        errno = err;
        rc = err == 0 ? 0 : -1;
      }
    }
    if (rc == 0) break;
    *why = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The handshake as the control channel makes it; "" when it verifies, else the cause.
std::string CheckTls(int fd) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return "";
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // the result is read below
  const std::string anchor = gTrustAnchorFile;
  if (anchor.empty()) {
    SSL_CTX_set_default_verify_paths(ctx);
  } else if (SSL_CTX_load_verify_locations(ctx, anchor.c_str(), nullptr) != 1) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return "the trust anchor " + anchor + " holds no certificate; give the service's ca.pem";
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  unsigned char buf[16];
  const bool isIp = inet_pton(AF_INET, gCtrlHost.c_str(), buf) == 1 || inet_pton(AF_INET6, gCtrlHost.c_str(), buf) == 1;
  if (isIp) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), gCtrlHost.c_str());
  } else {
    SSL_set1_host(ssl, gCtrlHost.c_str());
    SSL_set_tlsext_host_name(ssl, gCtrlHost.c_str());
  }
  timeval tv{kCheckSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string why;
  const std::string trustedBy = anchor.empty() ? "the system's certificate store" : anchor;
  if (SSL_connect(ssl) != 1) {
    unsigned long e = ERR_get_error();
    char text[256] = "no answer";
    if (e != 0) ERR_error_string_n(e, text, sizeof text);
    why = "the secure handshake with " + Endpoint() + " failed (" + text + "); is it a Cargolane control server?";
  } else {
    long v = SSL_get_verify_result(ssl);
    if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      why = "the server's certificate does not name " + gCtrlHost + "; connect by a name it carries";
    } else if (v == X509_V_ERR_CERT_HAS_EXPIRED) {
      why = "the server's certificate has expired; the service must renew it";
    } else if (v != X509_V_OK) {
      why = "the server's certificate is not trusted by " + trustedBy +
            "; give the service's ca.pem with --trust-anchor or config set Service/TrustAnchor (" +
            Lower(X509_verify_cert_error_string(v)) + ")";
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return why;
}

}  // namespace

int RefusalCode(int code, const std::string& who) {
  return code == KT_SVR_RET_PASSWD_ERR && RefusedAsDisabled(who) ? kAccountDisabled : code;
}

std::string ServiceFailureText(int code) {
  switch (code) {
    case kAccountDisabled:
      return "the service has disabled this account (-1030; the password is right); ask the service's operator "
             "to enable it";
    case KT_SVR_RET_PASSWD_ERR:
      return "the service refuses the account or its password (-1030); check the address and password "
             "(add-account again with the right one)";
    case KT_SVR_RET_NEED_SW_UPGRADE:
      return "the service no longer accepts this client version (-1010); install a newer cargolane-cli";
    case KT_SVR_RET_DB_FAILED:
      return "the service's database failed (-1020); try again later or tell the service's operator";
    case KT_SVR_RET_AUTO_LOGOFF:
    case KT_SVR_RET_TASK_BUSY:
      return "the account is in use on another machine (" + std::to_string(code) +
             "); stop the client there or wait about an hour";
    case KT_ERROR_OUT_OF_QUOTA:
      return "the account's quota is used up (-1070); wait for deliveries to finish or cancel some";
    default:
      break;
  }
  // A proxy that refused the tunnel is the cause: no direct probe would reach the service.
  ProxyRefusal refusal;
  if (ProxyWantedFor(gCtrlHost) && LastProxyRefusal(&refusal)) {
    const bool hadCredentials = !GetProxyCredentials().user.empty();
    std::string text = ProxyRefusalText(refusal, hadCredentials);
    if (ProxyWantsCredentials(refusal.status)) {
      text += hadCredentials ? "; check the proxy's user name and password (in https_proxy, or proxy set --user)"
                             : "; give them in https_proxy as http://USER:PASSWORD@HOST:PORT or with proxy set --user";
    } else {
      text += "; ask the proxy's operator whether it lets connections to that port through";
    }
    return text;
  }
  const std::string anchor = gTrustAnchorFile;
  KTStatInfo st;
  if (!anchor.empty() && KTStat(anchor, &st) != 0) {
    return "no file " + anchor + "; give the service's ca.pem with --trust-anchor or config set Service/TrustAnchor";
  }
  std::string why;
  int fd = ConnectTcp(&why);
  if (fd < 0) {
    return "cannot reach " + Endpoint() + ": " + Lower(why) +
           "; is the service running there? (config set Service/ControlHost, Service/ControlPort)";
  }
  why = CheckTls(fd);
  close(fd);
  if (!why.empty()) return why;
  return "the exchange with the control server " + Endpoint() + " failed (" + KtCodeName(code) +
         "); try again later";
}

}  // namespace cli
