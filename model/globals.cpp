/*
 * Holds the process-wide settings, counters and locks with their start values, and finds a job
 * through the account slots. The proxy's host, credentials and bypass list stay private to this
 * code: the getters return copies made under one mutex, so a caller can use its copy while another
 * thread changes the setting.
 */
#include "model/globals.h"

#include "log/log.h"
#include "model/engine_lock.h"

std::string KTRootDir;
std::string gMachineId;
std::array<User, kMaxUsers> gUsers;
std::atomic<int32_t> gUserCount{0};
std::atomic<int32_t> gProxyPort{80};
std::atomic<int32_t> gNeedTunneling{0};
std::atomic<int32_t> gMsgNumChanged{0};
std::atomic<int32_t> gNeedSync{0};
std::atomic<uint32_t> gLastSyncTime{0};
std::atomic<int32_t> gShutdown{0};
std::atomic<int32_t> gLaunchFlag{0};
std::atomic<uint32_t> gDiskSpaceKB{0};
std::atomic<int32_t> gQuotaPageShown{0};
std::mutex gJobMutex;
std::mutex gFolderMapMutex;
std::mutex gJobSlotMutex;
std::atomic<int32_t> gEngineRunning{0};
std::mutex gUserTextMutex;

namespace {
// Guards the three proxy values below, but each accessor locks for itself: a host and credentials
// fetched by two calls may come from before and after a change.
std::mutex gProxyHostMutex;
std::string gProxyHost = "0.0.0.0";
ProxyCredentials gProxyCredentials;
std::vector<std::string> gProxyBypass;
}  // namespace

std::atomic<int32_t> gProxyRefusalTold{0};

ProxyCredentials GetProxyCredentials() {
  std::lock_guard<std::mutex> lock(gProxyHostMutex);
  return gProxyCredentials;
}

void SetProxyCredentials(const ProxyCredentials& credentials) {
  std::lock_guard<std::mutex> lock(gProxyHostMutex);
  gProxyCredentials = credentials;
}

std::vector<std::string> GetProxyBypass() {
  std::lock_guard<std::mutex> lock(gProxyHostMutex);
  return gProxyBypass;
}

void SetProxyBypass(const std::vector<std::string>& entries) {
  std::lock_guard<std::mutex> lock(gProxyHostMutex);
  gProxyBypass = entries;
}

std::string GetProxyHost() {
  std::lock_guard<std::mutex> lock(gProxyHostMutex);
  return gProxyHost;
}

void SetProxyHost(const std::string& host) {
  std::lock_guard<std::mutex> lock(gProxyHostMutex);
  gProxyHost = host;
}

std::string gCtrlHost = "control.cargolane.net";
std::atomic<int32_t> gCtrlPort{443};
std::string gTrustAnchorFile;
std::string gWebHost = "www.cargolane.net";
std::atomic<int32_t> gWebPort{80};
std::string gScrambleKey = "Kt7#qZ!";

// The status is atomic anyway; taking the lock makes the read wait until a holder of gJobMutex,
// such as a status save, is done.
int32_t GetJobStatus(const Job* job) {
  EngineLock lock(gJobMutex);
  return job->status.load();
}

Job* FindJob(const std::string& email, const std::string& jobId) {
  int users = gUserCount.load();
  if (users > kMaxUsers) users = kMaxUsers;
  for (int u = 0; u < users; ++u) {
    User& user = gUsers[u];
    if (user.email != email) continue;
    for (Job& job : user.jobs) {
      if (job.jobId == jobId) return &job;
    }
    // The first slot with this address ends the search, so a later slot with the same address is
    // not looked at.
    Log(20, "find: jid %s not found\n", jobId.c_str());
    return nullptr;
  }
  Log(20, "find: email %s not found\n", email.c_str());
  return nullptr;
}
