// SIGHUP makes a running cargolane-server present the certificate and key now in its files to
// every new handshake (a renewal without a restart); files that do not fit together are refused
// and the certificate in use stays.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "control_peer.h"
#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/test_certs.h"

namespace {

using testing_support::GetTestCerts;
using testing_support::ReadFile;
using testing_support::WriteFile;

const std::string kBinary = std::string(CARGOLANE_BINARY_DIR) + "/server/cargolane-server";

// Whether a handshake verified against anchor succeeds, within a few seconds of a reload.
bool TrustedWithin(uint16_t port, const std::string& anchor, bool want) {
  for (int i = 0; i < 100; ++i) {
    if (control_peer::TlsConn(port, anchor).ok() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// How many reloads the log reports, taken or refused.
size_t Reloads(const std::string& logPath) {
  const std::string log = ReadFile(logPath);
  size_t n = 0;
  for (size_t at = log.find("reloaded"); at != std::string::npos; at = log.find("reloaded", at + 1)) ++n;
  return n;
}

// Waits until the log reports more than before reloads; false after a few seconds.
bool ReloadLoggedWithin(const std::string& logPath, size_t before) {
  for (int i = 0; i < 200; ++i) {
    if (Reloads(logPath) > before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(TlsReloadTest, SighupPresentsTheRenewedCertificate) {
  testing_support::Sandbox box;
  const auto& certs = GetTestCerts();
  const std::string cert = box.Path("server.pem"), key = box.Path("server.key");
  const std::string ourCa = box.Path("ca.pem");
  WriteFile(cert, certs.good.certPem);
  WriteFile(key, certs.good.keyPem);
  WriteFile(ourCa, certs.caPem);
  std::filesystem::create_directories(box.Path("data"));
  testing_support::ServerProcess server(kBinary, box.Path("data"));
  ASSERT_TRUE(server.Start({"--cert", cert, "--key", key, "--scrypt-n", "1024"})) << server.Output();
  const uint16_t port = server.Port("control");
  ASSERT_TRUE(control_peer::TlsConn(port, ourCa).ok());

  struct Step {
    const char* name;
    std::string certPem, keyPem;
    bool trustedAfter;  // by our CA
  } steps[] = {
      // Refusals keep the certificate in use (the log below shows that both were read).
      {"a key that is not the certificate's is refused", certs.good.certPem, certs.unknownCa.keyPem, true},
      {"a file that is no certificate is refused", "not a certificate\n", certs.good.keyPem, true},
      {"renewed by another authority", certs.unknownCa.certPem, certs.unknownCa.keyPem, false},
      {"back to ours", certs.good.certPem, certs.good.keyPem, true},
  };
  const std::string logPath = box.Path("data/log1.dat");
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The files of a step are written only once the server has read those of the step before.
    const size_t before = Reloads(logPath);
    WriteFile(cert, s.certPem);
    WriteFile(key, s.keyPem);
    ASSERT_EQ(0, kill(server.pid(), SIGHUP));
    ASSERT_TRUE(ReloadLoggedWithin(logPath, before)) << ReadFile(logPath);
    EXPECT_TRUE(TrustedWithin(port, ourCa, s.trustedAfter));
  }
  // The refused files were logged, and the process never stopped serving.
  std::string log = ReadFile(logPath);
  EXPECT_NE(std::string::npos, log.find("does not belong to the certificate")) << log;
  EXPECT_NE(std::string::npos, log.find("no certificate in")) << log;
  // The same lines reach standard error, for the journal.
  EXPECT_NE(std::string::npos, server.Output().find("certificate reloaded")) << server.Output();
  EXPECT_EQ(0, server.Stop());
}

}  // namespace
