// A fixture whose every test runs in a fresh sandbox directory (also the working directory) with a
// fresh log there ("log1.dat"). TearDown closes the log; a fixture built on it calls
// LoggedTest::SetUp first and LoggedTest::TearDown last.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log/log.h"
#include "support/sandbox.h"

namespace testing_support {

class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.Enter();
    LogResetForTest(0, 0);
    LogInit();
  }
  void TearDown() override { LogResetForTest(0, 0); }

  std::string LogText() { return ReadFile(sandbox_.Path("log1.dat")); }
  bool Logged(const std::string& line) { return LogText().find(line) != std::string::npos; }

  Sandbox sandbox_;
};

}  // namespace testing_support
