#include "server/storage/storage.h"

std::string EmailKey(const std::string& email) {
  std::string k = email;
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

std::string EmailOfAccount(const std::string& account) {
  size_t slash = account.rfind('/');
  return slash == std::string::npos ? account : account.substr(0, slash);
}

int Storage::CreateJob(const JobRecord& job, const std::vector<ReceiverRecord>& receivers) {
  return CreateJobWithin(job, receivers, JobLimits{});
}
