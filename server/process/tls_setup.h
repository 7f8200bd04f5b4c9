// The server's TLS identity: a private certificate authority and a server certificate made on
// first start, kept in the data directory.
//
// Files in dir: "ca.key" and "server.key" (PEM private keys, ECDSA P-256, mode 0600), "ca.pem"
// (the authority's certificate: the clients' trust anchor), "server.pem" (the server certificate
// followed by the authority's), "server.names" (the names the server certificate was made for).
// The server certificate names every configured host plus localhost as DNS names (host names that
// are IPv4 literals as IP addresses) and IP 127.0.0.1; it is made again, by the same authority,
// when the configured names change or it has less than 30 days left. Signatures use SHA-256.
#pragma once

#include <string>
#include <vector>

struct TlsFiles {
  std::string certFile;     // PEM chain the server presents
  std::string keyFile;      // its private key
  std::string trustAnchor;  // PEM certificate clients verify against (empty with own certificates)
};

// Makes sure the files exist and fit names. Returns 0 and fills out, or -1 with err.
int EnsureServerCertificate(const std::string& dir, const std::vector<std::string>& names, TlsFiles& out,
                            std::string& err);
