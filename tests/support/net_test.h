// A fixture for tests of the client's networking: a LoggedTest with sockets started and a short
// socket time-out. TearDown puts the network globals back to their defaults (30 s time-out, no
// proxy) and closes the log.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "model/globals.h"
#include "net/socket.h"
#include "support/logged_test.h"

namespace testing_support {

class NetTest : public LoggedTest {
 protected:
  explicit NetTest(int socketTimeout = 1) : socketTimeout_(socketTimeout) {}

  void SetUp() override {
    LoggedTest::SetUp();
    SockStartup();
    gSocketTimeout = socketTimeout_;
  }
  void TearDown() override {
    gSocketTimeout = 30;
    gNeedTunneling = 0;
    SetProxyHost("0.0.0.0");
    gProxyPort = 80;
    SetProxyCredentials({});
    SetProxyBypass({});
    LoggedTest::TearDown();
  }

 private:
  int socketTimeout_;
};

}  // namespace testing_support
