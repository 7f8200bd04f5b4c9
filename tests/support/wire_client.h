// The client's side of the service spoken directly, for tests and load drivers that play many
// clients at once: one control exchange over TLS with the client's own channel and frame code
// (net/, codec/), a data router login built from the client's job info writer (store/), and
// package bytes made from a seed so that no transfer keeps its package in memory.
//
// Header only. Threads: every function may run on many threads at once once the client's TLS
// context is set up (InitCtrlSSL with gTrustAnchorFile).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/frame.h"
#include "codec/packet.h"
#include "model/job.h"
#include "net/ctrl_channel.h"
#include "store/job_info.h"
#include "support/router_client.h"

namespace testing_support {

// One control exchange with the server at 127.0.0.1:port; returns the reply's code (its first
// line), or a negative local code when the exchange fails.
inline int WireExchange(uint16_t port, const std::string& text, std::string& reply) {
  reply.clear();
  HQSockPtr hs = ConnectCtrlSock("127.0.0.1", port);
  if (!hs) return -530;
  std::string frame;
  if (EncodeFrame(text, frame) != 0) return -580;
  if (HQSockWriteAll(hs.get(), frame.data(), static_cast<int>(frame.size())) != static_cast<int>(frame.size())) {
    return -150;
  }
  char header[kFrameHeaderSize];
  FrameHeader fh;
  if (HQSockReadAll(hs.get(), header, kFrameHeaderSize) != static_cast<int>(kFrameHeaderSize) ||
      ParseFrameHeader(header, fh) != 0) {
    return -10;
  }
  std::string body(fh.zipLen, '\0');
  if (HQSockReadAll(hs.get(), body.data(), static_cast<int>(body.size())) != static_cast<int>(body.size()) ||
      DecodeFrameBody(fh, body.data(), body.size(), reply) != 0) {
    return -10;
  }
  return std::atoi(reply.c_str());
}

// The value of a "Key: value" line of a reply ("" when missing).
inline std::string WireValue(const std::string& reply, const std::string& key) {
  std::string k = "\n" + key + ": ";
  size_t at = reply.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  return reply.substr(at, reply.find('\n', at) - at);
}

// Package bytes made from the seed and the position: word k of package seed is
// splitmix64(seed * 2^32 + k).
inline void PackageBytes(uint64_t seed, size_t offset, char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    size_t pos = offset + i;
    uint64_t z = (seed << 32) + pos / 8 + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    out[i] = static_cast<char>(z >> (8 * (pos % 8)));
  }
}

struct WireAccount {
  std::string email;
  std::string uid;
  std::string password;
  std::string machine;
  std::string acct() const { return email + "/PC"; }
  std::string Auth() const { return "UID: " + uid + "\nPassword: " + password + "\nMachineID: " + machine + "\n"; }
};

// Register; fills a.uid. True for a new account (1000) or an existing one whose password matches.
inline bool WireRegister(uint16_t port, WireAccount& a) {
  std::string reply;
  int rc = WireExchange(
      port, "1.8 Register\nUID: 0\nAccount: " + a.acct() + "\nEMAIL: " + a.email + "\nPassword: " + a.password + "\n",
      reply);
  a.uid = WireValue(reply, "UID");
  return (rc == 1000 || rc == -1060) && !a.uid.empty();
}

inline std::string WireSendFile(const WireAccount& sender, const WireAccount& receiver, size_t size) {
  return "1.8 SendFile\n" + sender.Auth() + "ReceiverAcct: " + receiver.acct() +
         "\nnReceivers: 1\nChecksum: 777\nFileSize: " + std::to_string(size) + "\nEncryptAlg: 1\n";
}

// The login part of the sender (asSender) or of the one receiver of a job, as the client's job
// info writer makes it.
inline std::string WireLogin(const std::string& jobId, const WireAccount& sender, const WireAccount& receiver,
                             size_t size, bool asSender) {
  Job job;
  InitJob(&job);
  job.jobId = jobId;
  job.senderAcct = sender.acct();
  job.senderEmail = sender.email;
  job.nReceivers = 1;
  job.receiverAcct[0] = receiver.acct();
  job.receiverEmail[0] = receiver.email;
  job.checksum = "777";
  job.fileSize = static_cast<int32_t>(size);
  job.dataRouterIp = "127.0.0.1";
  job.uIndex = asSender ? -1 : 1;
  std::string text;
  FormatJobInfo(&job, &text, 1);
  FreeJob(&job);
  std::string part;
  BuildLoginPart(text, part);
  return part;
}

// Uploads bytes [from, to) of package seed (size bytes) to the router at routerPort on one
// connection: the resume question (its answer must be from), the chunks and, when to == size, the
// end of upload. Returns "" or what went wrong.
inline std::string WireUpload(uint16_t routerPort, const std::string& jobId, const WireAccount& sender,
                              const WireAccount& receiver, uint64_t seed, size_t size, size_t from, size_t to,
                              std::atomic<int64_t>* moved = nullptr) {
  PacketHeader h;
  std::string payload;
  RouterClient c(routerPort, 30000);
  if (!c.Exchange(WireLogin(jobId, sender, receiver, size, true), MakeBarePacket(-1, 0), h, payload)) {
    return "resume question";
  }
  if (h.offset != static_cast<int32_t>(from)) return "resume answer " + std::to_string(h.offset);
  char chunk[kUploadChunkMax];
  for (size_t at = from; at < to; at += kUploadChunkMax) {
    size_t n = std::min<size_t>(kUploadChunkMax, to - at);
    PackageBytes(seed, at, chunk, n);
    if (!c.Exchange("", MakePacket(static_cast<int32_t>(at), chunk, n), h, payload) ||
        h.offset != static_cast<int32_t>(at) || h.size != static_cast<int32_t>(n)) {
      return "upload at " + std::to_string(at);
    }
    if (moved) *moved += static_cast<int64_t>(n);
  }
  if (to == size && !c.Exchange("", MakeBarePacket(static_cast<int32_t>(size), 0), h, payload)) {
    return "end of upload";
  }
  return "";
}

// Downloads the whole package seed from the router and compares every byte. Returns "" or what
// went wrong.
inline std::string WireDownload(uint16_t routerPort, const std::string& jobId, const WireAccount& sender,
                                const WireAccount& receiver, uint64_t seed, size_t size,
                                std::atomic<int64_t>* moved = nullptr) {
  PacketHeader h;
  std::string payload, expected;
  RouterClient c(routerPort, 30000);
  std::string login = WireLogin(jobId, sender, receiver, size, false);
  size_t got = 0;
  for (;;) {
    if (!c.Exchange(login, MakeBarePacket(static_cast<int32_t>(got), 0), h, payload, true) ||
        h.offset != static_cast<int32_t>(got)) {
      return "download at " + std::to_string(got);
    }
    login.clear();
    if (h.size == 0) break;
    if (h.size % 16 != 0 && got + payload.size() != size) return "piece not a multiple of 16";
    expected.resize(payload.size());
    PackageBytes(seed, got, expected.data(), expected.size());
    if (payload != expected) return "package differs at " + std::to_string(got);
    got += payload.size();
    if (moved) *moved += h.size;
  }
  return got == size ? "" : "package ends at " + std::to_string(got);
}

}  // namespace testing_support
