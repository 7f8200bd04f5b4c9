// The engine's process-wide state: the mail root, the machine id, the ten account slots, the
// proxy settings, the shared flags and counters, the two engine mutexes, and the look-ups of a
// job through the slots.
//
// The front end sets KTRootDir, gMachineId, the slots and gLaunchFlag before the engine thread
// starts; these need no lock afterwards. The single words below are atomics, read and written
// whole. Lock order, outermost first: gJobMutex, gFolderMapMutex, then the leaf locks
// (gJobSlotMutex, gUserTextMutex, the log's own lock), of which no two are held at once except
// a leaf lock and the log's.
//
// gJobMutex and gFolderMapMutex are the engine locks, taken only through EngineLock
// (model/engine_lock.h). They are held for a job's status saves, the scan's listing and the
// clean-up's directory moves, never across a message box, network I/O or packing and unpacking:
// what those need is copied under the lock, and their result written back under it afterwards
// (CheckNoEngineLock stops a debug build that breaks this). The user interface's thread never
// takes them. Front ends read live jobs only as copies through engine/job_snapshot.h, which takes
// gJobSlotMutex alone, and keep no pointer into a slot.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/job.h"

constexpr int kMaxUsers = 10;
constexpr size_t kRootDirCap = 2051;
constexpr size_t kMachineIdCap = 255;
constexpr size_t kUserTextCap = 255;
constexpr size_t kPasswordCap = 255;  // passwords keep their full length
constexpr uint32_t kCheckPeriod = 1800;
constexpr uint32_t kResyncInterval = 500;

struct User {
  std::string uid;
  std::string password;
  std::string userAcct;  // the e-mail address followed by "/PC" for accounts made here
  std::string email;     // also the account store's directory name
  std::atomic<uint32_t> nextCheck{0};
  std::atomic<int32_t> quota{-1};
  std::atomic<int32_t> startFlag{1};
  std::array<Job, MAX_JOBS_PER_QUEUE> jobs;
};

extern std::string KTRootDir;
extern std::string gMachineId;
extern std::array<User, kMaxUsers> gUsers;
extern std::atomic<int32_t> gUserCount;
extern std::atomic<int32_t> gProxyPort;
extern std::atomic<int32_t> gNeedTunneling;  // 0 direct, 10 through the proxy
extern std::atomic<int32_t> gMsgNumChanged;
extern std::atomic<int32_t> gNeedSync;
extern std::atomic<uint32_t> gLastSyncTime;
extern std::atomic<int32_t> gShutdown;
extern std::atomic<int32_t> gLaunchFlag;
extern std::atomic<uint32_t> gDiskSpaceKB;
extern std::atomic<int32_t> gQuotaPageShown;
extern std::mutex gJobMutex;
extern std::mutex gFolderMapMutex;
// Guards which job a slot of gUsers holds: a job's fields are written into a free slot (LoadJob)
// and a slot is released (the clean-up's ResetJob) only while it is held, and the snapshot copies
// a slot's fields under it. A leaf lock held for memory copies only: never across file or network
// I/O, a message box, a wait or a thread start. Slot fields that change during a job's run
// (status, fileOffset, sleepLeft, cancelRequested) are atomics and need it only for a consistent
// copy with the others.
extern std::mutex gJobSlotMutex;
// Raised by EngineStartup: an engine runs in this process (its workers own the live jobs).
extern std::atomic<int32_t> gEngineRunning;
// Guards the changeable texts of the slots (uid, password) between SetUserPassword, AddUser and
// GetUserCredentials; a leaf lock (only the log's may be taken while holding it).
extern std::mutex gUserTextMutex;

// The proxy host ("0.0.0.0" means none). SetProxy and the network check write it while connection
// threads read it, so it is reached only through these two, which take a leaf lock of their own.
std::string GetProxyHost();
void SetProxyHost(const std::string& host);

// The proxy's Basic credentials (an empty user: none) and, for a proxy taken from the
// environment, its no_proxy entries (host names, ".domain" suffixes, addresses, "*"). Written
// with the proxy, read by every connection under the same leaf lock as the host. The password
// lives only here and in its protected stored form; it is never logged.
struct ProxyCredentials {
  std::string user;
  std::string password;
};
ProxyCredentials GetProxyCredentials();
void SetProxyCredentials(const ProxyCredentials& credentials);
std::vector<std::string> GetProxyBypass();
void SetProxyBypass(const std::vector<std::string>& entries);
// Raised once the user has been told that the proxy refused its credentials (407); SetProxy
// lowers it, so that a changed proxy is reported again.
extern std::atomic<int32_t> gProxyRefusalTold;

// Service endpoints and keys: settings with compiled-in defaults, handed over by the front end
// before the engine starts.
extern std::string gCtrlHost;
extern std::atomic<int32_t> gCtrlPort;
extern std::string gTrustAnchorFile;  // PEM file; empty: the system's certificate store
extern std::string gWebHost;
extern std::atomic<int32_t> gWebPort;
extern std::string gScrambleKey;  // the store scrambler's 7-character key

// A job's status, read under gJobMutex (the caller must not hold it).
int32_t GetJobStatus(const Job* job);

// The engine's live record of a job: the first job whose jobId equals jobId of the first
// account slot in use whose email equals email; null when there is none. The record stays owned
// by the engine and may be released and reused by the clean-up: the caller holds gJobSlotMutex
// for as long as it uses the pointer. Front ends never call this; they read and cancel live jobs
// through engine/job_snapshot.h.
Job* FindJob(const std::string& email, const std::string& jobId);
