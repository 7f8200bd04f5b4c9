// Control replies from a hostile server: the frame reader over an in-memory byte source, then the
// reply readers of every command on whatever text comes out.
//
// Input: the first byte picks the form of the rest. Even: the rest is the raw reply as it would
// arrive on the connection (frame header, body). Odd: the rest is a reply text, framed correctly
// first, so that the readers see texts the checksum and zlib would otherwise rarely let through.
// Keep-alive jobs are stored below $FUZZ_SCRATCH (or /tmp), emptied after every input that stored
// one.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/frame.h"
#include "control/account_commands.h"
#include "control/hq_message.h"
#include "control/job_commands.h"
#include "control/keep_alive.h"
#include "model/globals.h"
#include "model/job.h"
#include "platform/file_layer.h"
#include "store/mail_store.h"
#include "store/paths.h"

namespace {

const std::string kEmail = "fuzz@example.test";

std::string IncomingDir() {
  std::string dir;
  MakeFolderPath(KTRootDir, kEmail, kFolderIncoming, dir);
  return dir;
}

void SetUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* scratch = std::getenv("FUZZ_SCRATCH");
  KTRootDir =
      std::string(scratch != nullptr ? scratch : "/tmp") + "/hq_reply_fuzz." + std::to_string(getpid());
  MakeAccountStore(KTRootDir, kEmail);
}

void RunReaders(const std::string& text) {
  HQReply reply;
  reply.text = text;
  if (HQTakeRetCode(reply) != 0) return;
  const HQReply afterCode = reply;

  std::string uid = "untouched";
  ReadRegisterReply(reply, uid);
  if (uid.size() > kUidCap) std::abort();

  reply = afterCode;
  reply.retCode = KT_SVR_RET_OK;
  Job job;
  InitJob(&job);
  int newAcct = 0;
  ReadSendFileReply(reply, &job, newAcct);
  if (job.jobId.size() > kJobIdCap || job.enckey.size() > kEncKeyCap ||
      job.dataRouterIp.size() > kJobTextCap || job.issueTime.size() > kJobTextCap ||
      job.expireTime.size() > kJobTextCap || job.encalg != 0) {
    std::abort();
  }
  FreeJob(&job);

  reply = afterCode;
  User user;
  user.userAcct = kEmail + "/PC";
  user.email = kEmail;
  ReadKeepAliveReply(reply, &user, "1", "pw");
  if (reply.cursor > reply.text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpOnce();
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) != 0) {
    std::string frame;
    if (EncodeFrame(bytes, frame) != 0) return 0;
    bytes = frame;
  }
  size_t pos = 0;
  auto reader = [&](void* buf, int len) {
    if (len <= 0) return -1;
    const size_t want = static_cast<size_t>(len);
    if (pos + want > bytes.size()) {
      pos = bytes.size();
      return -1;
    }
    std::memcpy(buf, bytes.data() + pos, want);
    pos += want;
    return len;
  };
  std::string text;
  size_t len = kFrameMaxText;
  if (HQReadReplyFrom(reader, text, len) == 0) {
    if (len != text.size() || len > kFrameMaxText) std::abort();
    RunReaders(text);
  }
  if (gMsgNumChanged.exchange(0) != 0) {
    RemoveTree(IncomingDir());
    KTMkDir(IncomingDir(), 0755);
  }
  return 0;
}
