#include "runner/engine_thread.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "control/keep_alive.h"
#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "foldersync/incoming_sync.h"
#include "foldersync/outgoing_sync.h"
#include "log/log.h"
#include "model/globals.h"
#include "model/job.h"
#include "net/ctrl_channel.h"
#include "net/socket.h"
#include "platform/file_layer.h"
#include "runner/arrival_wait.h"
#include "runner/inbox_unpack.h"
#include "runner/job_discovery.h"
#include "runner/job_repair.h"
#include "store/folder_maps.h"
#include "store/mail_store.h"
#include "store/proxy_settings.h"
#include "transfer/version_check.h"

EngineLoopOps DefaultEngineLoopOps() {
  return EngineLoopOps{&SockStartup, &InitCtrlSSL,         &CheckNewVersion,
                       &FsckJobs,    &SyncDiskJobsWithMem, &KeepAlive};
}

EngineLoopOps gEngineLoopOps = DefaultEngineLoopOps();

namespace {

int SecondsUntil(uint32_t when, uint32_t now) {
  return static_cast<int>(static_cast<int32_t>(when - now));
}

template <typename Fn>
bool StartDetached(Fn fn) {
  try {
    std::thread(fn).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

void EngineStartup(uint32_t now) {
  gEngineRunning.store(1);
  SeedEngineRandom(now);
  LogInit();
  Log(20, "gMsgNumChanged is %d\n", gMsgNumChanged.load());
  Log(30, "Client version [%s]\n", kClientVersion);
  Log(20, "MAX_JOBS_PER_QUEUE : %d\n", MAX_JOBS_PER_QUEUE);

  std::string host;
  int32_t port = 0;
  int32_t flag = 0;
  const int proxyRead = ReadProxySettings(KTRootDir, &host, &port, &flag);
  if (proxyRead == 0) {
    SetProxyHost(host);
    gProxyPort.store(port);
    gNeedTunneling.store(flag >= 1 ? 10 : 0);
    Log(30, "gNeedTunneling = [%d]\n", gNeedTunneling.load());
    Log(30, "gProxyHost:[%s] gProxyPort:[%d]\n", host.c_str(), gProxyPort.load());
  }
  // Without a proxy of its own the engine takes the environment's (https_proxy, no_proxy).
  ApplyProxyFallbacks(KTRootDir, proxyRead, host, flag);

  if (gEngineLoopOps.sockStartup() != 0)
    EngineMessageBox("Network initialization error. Please restart application.", "Message", 0);
  gEngineLoopOps.initCtrlSSL();
  gEngineLoopOps.checkNewVersion(1);
  // gJobMutex and gFolderMapMutex exist from program start.

  int count = gUserCount.load();
  for (int i = 0; i < count; ++i) {
    User& user = gUsers[i];
    MakeUserStore(&user);
    RepairJobLeftovers(&user);
    gEngineLoopOps.fsckJobs(&user, kFolderOutgoing);
    gEngineLoopOps.fsckJobs(&user, kFolderIncoming);
    uint32_t next = now;
    // Launched: the first check is due at once (the first pass runs before the loop's first sleep).
    if (gLaunchFlag.load() != 0) next = now - 1;
    if (gLaunchFlag.load() == 0) next += EngineRandom() % kCheckPeriod;
    user.nextCheck.store(next);
    Log(20, "check3 %s in %d seconds\n", user.email.c_str(), SecondsUntil(next, now));
  }
  Log(20, "finished FSCK JOBS\n");
  // Messages that a crash or a full disk left packed in "Inbox" are unpacked by the main loop.
  NoteUnpackPending();
  ReloadFolderMaps();
}

int StartFolderSyncThreads() {
  int started = 0;
  if (StartDetached(&IncomingFolderSyncThreadFunc))
    ++started;
  else
    Log(40, "can't create IncomingFolderSyncThreadFunc thread\n");
  if (StartDetached(&OutgoingFolderSyncThreadFunc))
    ++started;
  else
    Log(40, "can't create OutgoingFolderSyncThreadFunc thread\n");
  return started;
}

void EngineLoopPass(uint32_t now) {
  if (now - gLastSyncTime.load() > kResyncInterval || GetNeedSync() != 0) {
    ClearNeedSync();
    gEngineLoopOps.syncDiskJobs(gUserCount.load());
  }
  RetryPendingUnpacks(now);
  int count = gUserCount.load();
  for (int i = 0; i < count; ++i) {
    User& user = gUsers[i];
    // A wake from the wait thread makes the check due at once (the mark is taken before the
    // keep-alive, so a wake that comes during it is kept for the next pass).
    const bool woken = TakeArrivalWake(i);
    if (!woken && !(now > user.nextCheck.load())) continue;
    std::string uid, password;
    GetUserCredentials(user.userAcct, &uid, &password);
    const int rc = gEngineLoopOps.keepAlive(&user, uid, password);
    NoteCheckResult(i, rc);
    // The service answers again: a message whose announcement failed on the way is offered now.
    if (rc == KT_SVR_RET_OK && TakeRegisterRetry()) SetNeedSync();
    user.nextCheck.store(now + kCheckPeriod);
    Log(20, "check4 %s in %d seconds\n", user.email.c_str(), SecondsUntil(now + kCheckPeriod, now));
  }
}

void EngineShutdown() {
  Log(20, "main loop, to shutdown...\n");
  PrintResourceInfo();
  KTSleep(1);
  SockCleanup();
  LogClose();
  std::quick_exit(0);
}

namespace {

// One pass, and at once a second one when the first asked for a job sync (a job registered with
// the server or announced by a keep-alive is then loaded and started without waiting a tick).
void PassWithFollowUp() {
  EngineLoopPass(EngineNow());
  if (GetNeedSync() != 0 && gShutdown.load() == 0) EngineLoopPass(EngineNow());
}

}  // namespace

void EngineThread() {
  EngineStartup(EngineNow());
  StartFolderSyncThreads();
  StartArrivalWaitThread();
  // Launched at once: the first pass (job launch and the first checks) does not wait a tick.
  if (gLaunchFlag.load() != 0 && gShutdown.load() == 0) PassWithFollowUp();
  while (gShutdown.load() == 0) {
    EngineLoopSleep();  // a second, or less when the wait thread has news
    PassWithFollowUp();
  }
  EngineShutdown();
}
