// A fixture for tests of the client's networking: each test runs in a fresh sandbox directory
// with a fresh log ("log1.dat" there), sockets started and a short socket time-out. TearDown puts
// the network globals back to their defaults (30 s time-out, no proxy) and closes the log.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/globals.h"
#include "log/log.h"
#include "support/sandbox.h"
#include "transfer/socket.h"

namespace testing_support {

class NetTest : public ::testing::Test {
 protected:
  explicit NetTest(int socketTimeout = 1) : socketTimeout_(socketTimeout) {}

  void SetUp() override {
    sandbox_.Enter();
    LogResetForTest(0, 0);
    LogInit();
    SockStartup();
    gSocketTimeout = socketTimeout_;
  }
  void TearDown() override {
    gSocketTimeout = 30;
    gNeedTunneling = 0;
    SetProxyHost("0.0.0.0");
    gProxyPort = 80;
    LogResetForTest(0, 0);
  }
  std::string LogText() { return ReadFile("log1.dat"); }

  Sandbox sandbox_;

 private:
  int socketTimeout_;
};

}  // namespace testing_support
