// Certificates for secured test servers, made at test time with OpenSSL (EC P-256 keys, SHA-256
// signatures): a test CA, a good server certificate for "localhost" and 127.0.0.1 signed by it,
// and the bad ones a client must refuse.
#pragma once

#include <string>

namespace testing_support {

// A certificate and its private key, both PEM text.
struct TestIdentity {
  std::string certPem;
  std::string keyPem;
};

struct TestCerts {
  std::string caPem;        // the trust anchor the client is given
  TestIdentity good;        // localhost / 127.0.0.1, signed by the CA, valid now
  TestIdentity expired;     // as good, but its validity ended yesterday
  TestIdentity otherHost;   // signed by the CA, for "other.invalid" only
  TestIdentity selfSigned;  // localhost / 127.0.0.1, signed by its own key
  TestIdentity unknownCa;   // localhost / 127.0.0.1, signed by a CA the client does not know
};

// The set for this process, made on first use (thread-safe).
const TestCerts& GetTestCerts();

}  // namespace testing_support
