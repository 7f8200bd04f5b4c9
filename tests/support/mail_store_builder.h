// A mail store made by a test: the account file and job directories with their info, state and
// letter files and a chosen directory time, as the engine would have left them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace testing_support {

struct TestAccount {
  std::string email{};
  std::string uid = "1";
  std::string password = "secret";
};

// Writes root/ktaccounts.info with the accounts in order (the password in the account file's
// older Base64 form, which the loader accepts) and makes root and each account's store.
void WriteAccountFile(const std::string& root, const std::vector<TestAccount>& accounts);

struct TestJob {
  std::string email{};   // empty for "Drafts"
  std::string folder{};  // "Inbox", "Sent", "Incoming", "Outgoing", "Drafts"
  std::string name{};    // the job directory's name
  std::string sender{};
  std::vector<std::string> receivers{};
  const char* subject = nullptr;  // no letter when null
  uint32_t stateFlags = 0;        // bit 0: read
  int32_t fileSize = 0;
  time_t when = 0;  // the directory's time; 0 leaves it as made
  int32_t uIndex = 0;
  std::string dataRouterIp{};
  int32_t dataRouterPort = 80;
  std::string checksum{};
  std::string expireTime{};
  int32_t status = 0;
};

// The job directory's path.
std::string TestJobDir(const std::string& root, const TestJob& job);
// Makes the job directory (or writes an existing one again); returns its path. Fails the calling
// test on an error.
std::string MakeTestJob(const std::string& root, const TestJob& job);

// The local time of a date, for TestJob::when.
time_t LocalTime(int year, int month, int day, int hour, int minute);

}  // namespace testing_support
