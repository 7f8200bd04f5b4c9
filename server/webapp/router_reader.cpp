#include "server/webapp/router_reader.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include <asio.hpp>

#include "codec/packet.h"
#include "codec/payload_keystream.h"
#include "model/job.h"
#include "package/package_reader.h"
#include "server/control/commands.h"
#include "store/job_info.h"

using asio::ip::tcp;

struct RouterReader::Impl {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  std::string login;  // sent before the first request
  std::string key;
  int64_t fileSize = 0;
};

RouterReader::RouterReader() : impl_(std::make_unique<Impl>()) {}
RouterReader::~RouterReader() = default;

int RouterReader::Open(const JobRecord& rec, const std::string& receiverAcct, std::string& err) {
  Job job;
  job.jobId = rec.jobId;
  job.senderAcct = rec.senderAcct;
  job.senderEmail = EmailOfAccount(rec.senderAcct);
  job.nReceivers = 1;
  job.receiverAcct[0] = receiverAcct;
  job.receiverEmail[0] = EmailOfAccount(receiverAcct);
  job.checksum = rec.checksum;
  job.fileSize = static_cast<int32_t>(rec.fileSize);
  job.dataRouterIp = rec.routerHost;
  job.dataRouterPort = rec.routerPort;
  job.issueTime = FormatUtcTime(rec.beginTime);
  job.expireTime = FormatUtcTime(rec.expireTime);
  job.uIndex = 1;
  std::string text;
  if (FormatJobInfo(&job, &text, 1) != 0 || BuildLoginPart(text, impl_->login) != 0) {
    err = "the router login cannot be made";
    return -1;
  }
  impl_->key = rec.encKey;
  impl_->fileSize = rec.fileSize;
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(impl_->io);
  auto found = resolver.resolve(rec.routerHost, std::to_string(rec.routerPort), ec);
  if (!ec) asio::connect(impl_->socket, found, ec);
  if (ec) {
    err = "the data router cannot be reached: " + ec.message();
    return -1;
  }
  impl_->socket.set_option(asio::ip::tcp::no_delay(true), ec);
  return 0;
}

int RouterReader::Read(int64_t from, int64_t to, const PackageSink& sink, std::string& err) {
  constexpr int kWindow = 24;
  if (from < 0 || to > impl_->fileSize || from > to) {
    err = "range outside the package";
    return -1;
  }
  if (from == to) return 0;
  // Requests start at piece boundaries from `from`; the router answers each with a full piece
  // except the last of the package.
  PayloadKeystream ks;
  if (!ks.Start(impl_->key, from)) {
    err = "the job's key is not usable";
    return -1;
  }
  int64_t asked = from;    // next request's offset
  int64_t expect = from;   // next reply's offset
  std::deque<int64_t> inFlight;
  std::vector<unsigned char> payload(kDownloadPieceMax + kPacketHeaderSize);
  asio::error_code ec;
  while (expect < to) {
    std::string out;
    while (asked < to && static_cast<int>(inFlight.size()) < kWindow) {
      if (!impl_->login.empty()) {
        out += impl_->login;
        impl_->login.clear();
      }
      out += MakeBarePacket(static_cast<int32_t>(asked), 0);
      inFlight.push_back(asked);
      asked += kDownloadPieceMax;
    }
    if (!out.empty()) asio::write(impl_->socket, asio::buffer(out), ec);
    if (ec) {
      err = "the data router closed: " + ec.message();
      return -1;
    }
    unsigned char* p = payload.data();
    asio::read(impl_->socket, asio::buffer(p, kPacketHeaderSize), ec);
    PacketHeader h;
    if (!ec) DecodePacketHeader(p, h);
    if (ec || h.size < 0 || h.size > kDownloadPieceMax || h.offset != inFlight.front()) {
      err = ec ? "the data router closed: " + ec.message() : "a reply out of place";
      return -1;
    }
    asio::read(impl_->socket, asio::buffer(p + kPacketHeaderSize, static_cast<size_t>(h.size)), ec);
    if (ec || !PacketChecksumMatches(p, static_cast<size_t>(h.size))) {
      err = ec ? "the data router closed: " + ec.message() : "a piece's checksum differs";
      return -1;
    }
    inFlight.pop_front();
    int64_t want = std::min<int64_t>(h.size, to - expect);
    if (h.size == 0 || (expect + h.size < to && h.size != kDownloadPieceMax)) {
      err = "the package ends early";
      return -1;
    }
    unsigned char* data = p + kPacketHeaderSize;
    ks.Apply(data, static_cast<size_t>(want));
    expect += want;
    if (!sink(data, static_cast<size_t>(want))) return 1;
  }
  // Replies still in flight are read and dropped, so that the next read finds its own.
  while (!inFlight.empty()) {
    unsigned char* p = payload.data();
    asio::read(impl_->socket, asio::buffer(p, kPacketHeaderSize), ec);
    PacketHeader h;
    if (!ec) DecodePacketHeader(p, h);
    if (ec || h.size < 0 || h.size > kDownloadPieceMax) {
      err = "the data router closed";
      return -1;
    }
    asio::read(impl_->socket, asio::buffer(p + kPacketHeaderSize, static_cast<size_t>(h.size)), ec);
    if (ec) {
      err = "the data router closed";
      return -1;
    }
    inFlight.pop_front();
  }
  return 0;
}

int RouterReader::ReadHeader(PackageHeader& header, std::string& err) {
  std::string bytes;
  int64_t need = std::min<int64_t>(impl_->fileSize, 2 + kPackageMaxEntries * (2 + kPackageMaxNameLen + 4));
  // The header is at most a few pieces; it is read whole, then parsed from memory.
  int rc = Read(0, need, [&](const unsigned char* d, size_t n) {
    bytes.append(reinterpret_cast<const char*>(d), n);
    return true;
  }, err);
  if (rc != 0) return -1;
  FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
  if (f == nullptr) {
    err = "out of memory";
    return -1;
  }
  int len = ReadPackageHeader(f, &header);
  std::fclose(f);
  if (len < 0 || CheckPackageHeader(header) != 0) {
    err = "the package header is damaged";
    return -1;
  }
  return len;
}

int UploadPackage(const JobRecord& rec, const std::vector<ReceiverRecord>& rs, const std::string& path,
                  std::string& err) {
  constexpr int kWindow = 64;
  Job job;
  job.jobId = rec.jobId;
  job.senderAcct = rec.senderAcct;
  job.senderEmail = EmailOfAccount(rec.senderAcct);
  job.nReceivers = static_cast<int32_t>(std::min<size_t>(rs.size(), kMaxReceivers));
  for (int i = 0; i < job.nReceivers; ++i) {
    job.receiverAcct[i] = rs[i].account;
    job.receiverEmail[i] = EmailOfAccount(rs[i].account);
  }
  job.checksum = rec.checksum;
  job.fileSize = static_cast<int32_t>(rec.fileSize);
  job.dataRouterIp = rec.routerHost;
  job.dataRouterPort = rec.routerPort;
  job.issueTime = FormatUtcTime(rec.beginTime);
  job.expireTime = FormatUtcTime(rec.expireTime);
  job.uIndex = -1;
  std::string text;
  std::string login;
  if (FormatJobInfo(&job, &text, 1) != 0 || BuildLoginPart(text, login) != 0) {
    err = "the router login cannot be made";
    return -1;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    err = "the package cannot be opened";
    return -1;
  }
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  asio::io_context io;
  tcp::socket socket(io);
  asio::error_code ec;
  tcp::resolver resolver(io);
  auto found = resolver.resolve(rec.routerHost, std::to_string(rec.routerPort), ec);
  if (!ec) asio::connect(socket, found, ec);
  if (ec) {
    err = "the data router cannot be reached: " + ec.message();
    return -1;
  }
  socket.set_option(tcp::no_delay(true), ec);
  unsigned char head[kPacketHeaderSize];
  auto readAck = [&](PacketHeader& h) {
    asio::read(socket, asio::buffer(head, sizeof head), ec);
    if (ec) return false;
    DecodePacketHeader(head, h);
    return h.checksum == PacketChecksum(h.offset, h.size, nullptr, 0);
  };
  std::string out = login + MakeBarePacket(kResumeQuestionOffset, 0);
  asio::write(socket, asio::buffer(out), ec);
  PacketHeader h;
  if (ec || !readAck(h) || h.offset < 0 || h.offset > rec.fileSize) {
    err = "the router did not answer where the upload resumes";
    return -1;
  }
  int64_t at = h.offset;
  PayloadKeystream ks;
  if (!ks.Start(rec.encKey, at)) {
    err = "the job's key is not usable";
    return -1;
  }
  if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0) {
    err = "the package cannot be read";
    return -1;
  }
  std::deque<std::pair<int64_t, int32_t>> unacked;
  std::vector<unsigned char> area(kPacketHeaderSize + kUploadChunkMax);
  while (at < rec.fileSize || !unacked.empty()) {
    std::string batch;
    while (at < rec.fileSize && static_cast<int>(unacked.size()) < kWindow) {
      size_t n = static_cast<size_t>(std::min<int64_t>(kUploadChunkMax, rec.fileSize - at));
      if (std::fread(area.data() + kPacketHeaderSize, 1, n, f) != n) {
        err = "the package cannot be read";
        return -1;
      }
      ks.Apply(area.data() + kPacketHeaderSize, n);
      SealPacket(area.data(), static_cast<int32_t>(at), static_cast<int32_t>(n), n);
      batch.append(reinterpret_cast<const char*>(area.data()), kPacketHeaderSize + n);
      unacked.emplace_back(at, static_cast<int32_t>(n));
      at += static_cast<int64_t>(n);
    }
    if (!batch.empty()) asio::write(socket, asio::buffer(batch), ec);
    if (ec || !readAck(h) || h.offset != unacked.front().first || h.size != unacked.front().second) {
      err = "the router refused a chunk";
      return -1;
    }
    unacked.pop_front();
  }
  out = MakeBarePacket(static_cast<int32_t>(rec.fileSize), 0);
  asio::write(socket, asio::buffer(out), ec);
  if (ec || !readAck(h) || h.offset != rec.fileSize) {
    err = "the router did not confirm the whole package";
    return -1;
  }
  return 0;
}
