/*
 * Manages the account slots in gUsers and a few engine-wide settings. LoadUsers resets every slot
 * and fills them from the account list; AddUserAt appends one. gUserCount bounds the slots in use
 * and is raised only after a slot's texts are written, so loops up to it do not reach a slot still
 * being filled. Slot texts are written under gUserTextMutex, while quotas, times and flags are
 * atomics. The functions ending in At take the current time as a parameter.
 */
#include "engine/engine_ops.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

#include "log/log.h"
#include "model/codes.h"
#include "model/job.h"
#include "store/accounts.h"
#include "store/mail_store.h"

namespace {

std::mutex gRandomMutex;
// The fixed seed gives the same sequence in each run until SeedEngineRandom is called.
std::minstd_rand gRandom{1};

std::string Cut(const std::string& text, size_t cap) {
  return text.size() > cap ? text.substr(0, cap) : text;
}

int SecondsUntil(uint32_t when, uint32_t now) {
  // The unsigned difference read as signed stays right across the 32-bit wrap and goes negative
  // for a past time: 100 against 130 gives -30.
  return static_cast<int>(static_cast<int32_t>(when - now));
}

}  // namespace

uint32_t EngineNow() {
  return static_cast<uint32_t>(std::time(nullptr));
}

void SeedEngineRandom(uint32_t seed) {
  std::lock_guard<std::mutex> lock(gRandomMutex);
  // From state 0 a purely multiplicative generator would yield only zeros, so seed 0 acts as seed
  // 1.
  gRandom.seed(seed == 0 ? 1 : seed);
}

uint32_t EngineRandom() {
  std::lock_guard<std::mutex> lock(gRandomMutex);
  return static_cast<uint32_t>(gRandom()) & 0x7FFFFFFFu;
}

void SetMachineId(const std::string& text) {
  gMachineId = Cut(text, kMachineIdCap);
  Log(30, "set machine id to [%s]\n", gMachineId.c_str());
}

void SetRootDir(const std::string& text) {
  KTRootDir = Cut(text, kRootDirCap);
  Log(20, "set KTRootDir to [%s]\n", KTRootDir.c_str());
}

// The text lock is released before gJobSlotMutex is taken, so the two are not held together. Quota
// -1 means not yet reported, and startFlag 1 makes the next keep-alive send its Start line.
void InitUserAt(User* user, uint32_t now) {
  {
    std::lock_guard<std::mutex> lock(gUserTextMutex);
    user->uid.clear();
    user->password.clear();
    user->userAcct.clear();
    user->email.clear();
  }
  user->nextCheck.store(now + kCheckPeriod);
  user->quota.store(-1);
  user->startFlag.store(1);
  std::lock_guard<std::mutex> lock(gJobSlotMutex);
  for (Job& job : user->jobs) ResetJob(&job);
}

void InitUser(User* user) {
  InitUserAt(user, EngineNow());
}

int LoadUsers(const AccountList* list) {
  // Zero first, so loops over the count see no slots while they are being rebuilt.
  gUserCount.store(0);
  uint32_t now = EngineNow();
  for (User& user : gUsers) InitUserAt(&user, now);
  if (list == nullptr) return 0;
  int count = list->count < 0 ? 0 : list->count;
  if (count > kMaxUsers) count = kMaxUsers;
  int used = 0;
  for (int i = 0; i < count; ++i) {
    const AccountInfo* info = list->accounts[i].get();
    // A null entry ends the list: A, null, B loads only A.
    if (info == nullptr) break;
    User& user = gUsers[used];
    std::lock_guard<std::mutex> lock(gUserTextMutex);
    user.uid = Cut(info->uid, kUserTextCap);
    user.password = Cut(info->password, kPasswordCap);
    user.userAcct = Cut(info->account, kUserTextCap);
    user.email = Cut(info->email, kUserTextCap);
    ++used;
  }
  gUserCount.store(used);
  return used;
}

int MakeUserStore(const User* user) {
  return MakeAccountStore(KTRootDir, user->email);
}

int AddUserAt(const std::string& email, const std::string& account, const std::string& password,
              const std::string& uid, uint32_t now) {
  int index = gUserCount.load();
  if (index >= kMaxUsers) {
    Log(40, "can't add account [%s]: all %d slots are in use\n", email.c_str(), kMaxUsers);
    return -1;
  }
  User& user = gUsers[index];
  {
    std::lock_guard<std::mutex> lock(gUserTextMutex);
    user.email = Cut(email, kUserTextCap);
    user.userAcct = Cut(account, kUserTextCap);
    user.uid = Cut(uid, kUserTextCap);
    user.password = Cut(password, kPasswordCap);
  }
  user.quota.store(-1);
  user.startFlag.store(1);
  user.nextCheck.store(now + kCheckPeriod);
  Log(20, "check2 %s in %d seconds\n", user.email.c_str(), SecondsUntil(user.nextCheck.load(), now));
  int rc = MakeUserStore(&user);
  // The slot counts even when MakeUserStore failed, so a non-zero rc does not mean the account is
  // absent; only -1 from the full check above leaves the slots untouched.
  gUserCount.store(index + 1);
  return rc;
}

int AddUser(const std::string& email, const std::string& account, const std::string& password,
            const std::string& uid) {
  return AddUserAt(email, account, password, uid, EngineNow());
}

void CheckNowAt(uint32_t now) {
  int count = gUserCount.load();
  for (int i = 0; i < count; ++i) {
    User& user = gUsers[i];
    user.nextCheck.store(now + 1);
    Log(20, "check1 %s in %d seconds\n", user.email.c_str(), SecondsUntil(user.nextCheck.load(), now));
    for (Job& job : user.jobs) {
      if (job.status.load() == JOB_FREE) continue;
      // A worker counts sleepLeft down on its own: only ever shorten a wait that is still longer.
      uint32_t left = job.sleepLeft.load();
      // A failed exchange reloads left, so the test runs again on the worker's latest value: 30
      // becomes 2, while 1 stays 1.
      while (left > 2 && !job.sleepLeft.compare_exchange_weak(left, 2)) {
      }
    }
  }
}

void CheckNow() {
  CheckNowAt(EngineNow());
}

int ClientNotifyShutdown() {
  Log(20, "in ClientNotifyShutdown\n");
  // Only raises the flag; it does not wait for any thread to stop.
  gShutdown.store(1);
  return 0;
}

void SetNeedSync() {
  gNeedSync.store(1);
}
int GetNeedSync() {
  return gNeedSync.load();
}
void ClearNeedSync() {
  gNeedSync.store(0);
}

// Changes the slot in memory only; returns 1 for the first slot with this uid, 0 when there is
// none.
int SetUserPassword(const std::string& uid, const std::string& password) {
  int count = gUserCount.load();
  std::lock_guard<std::mutex> lock(gUserTextMutex);
  for (int i = 0; i < count; ++i) {
    if (gUsers[i].uid == uid) {
      gUsers[i].password = Cut(password, kPasswordCap);
      return 1;
    }
  }
  return 0;
}

// Both values are copied under one lock, so they belong to the same state of the slot. Either
// output may be null.
int GetUserCredentials(const std::string& account, std::string* uidOut, std::string* passwordOut) {
  int count = gUserCount.load();
  std::lock_guard<std::mutex> lock(gUserTextMutex);
  for (int i = 0; i < count; ++i) {
    if (gUsers[i].userAcct == account) {
      if (uidOut) *uidOut = gUsers[i].uid;
      if (passwordOut) *passwordOut = gUsers[i].password;
      return 1;
    }
  }
  return 0;
}

int GetQuotaText(std::string* out) {
  std::string text;
  int count = gUserCount.load();
  for (int i = 0; i < count; ++i) {
    int32_t quota = gUsers[i].quota.load();
    // One account without a quota replaces the whole text with the notice, dropping lines already
    // built.
    if (quota == -1) {
      *out = "Quota info will be retrieved next time your client talks to server\n";
      return KT_ERROR_NO_QUOTA_YET;
    }
    char line[kUserTextCap + 64];
    // Quota is in KB, so 524288 prints as "0.500 GB". The buffer leaves 64 bytes beyond the
    // longest stored email.
    std::snprintf(line, sizeof line, "%s: %1.3f GB\n", gUsers[i].email.c_str(), quota / 1048576.0);
    text += line;
  }
  *out = text;
  return 0;
}
