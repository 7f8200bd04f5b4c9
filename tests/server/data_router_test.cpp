// The data router against real peers over loopback: a router started on an io_context with the
// SQLite store, spoken to from the client's side with the shared packet codec and the engine's
// own brief info text.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio.hpp>

#include "codec/checksum.h"
#include "codec/packet.h"
#include "model/job.h"
#include "server/router/data_router.h"
#include "server/router/router.h"
#include "server/storage/sqlite_storage.h"
#include "store/job_info.h"
#include "support/router_client.h"
#include "support/sandbox.h"
#include "support/slow_crowd.h"
#include "support/tinyproxy.h"

namespace {

using testing_support::HttpExchange;
using testing_support::RouterClient;
using testing_support::Sandbox;

// The sender and receiver are the defaults of ClientJob below. The stranger goes into no job
// record, so a login in that name has nothing in the store to match.
constexpr const char* kSender = "alice@a.example/PC";
constexpr const char* kReceiver = "bob@b.example/PC";
constexpr const char* kStranger = "mallory@m.example/PC";

// The fixed seed makes the content repeatable: the same n and seed give the same bytes, so a test
// can compare a downloaded or stored package with its own copy. The cast keeps the low 8 bits of a
// draw, so zero bytes and line ends turn up in the data too.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string NewJobId() {
  static std::mt19937_64 gen(std::random_device{}());
  // The first digit is drawn from 1 to 9, so the id has no leading zero. The rest is appended
  // digit by digit as text because 20 digits can exceed what a uint64_t holds.
  std::string id = std::to_string(1 + gen() % 9);
  while (id.size() < 20) id += std::to_string(gen() % 10);
  return id;
}

// What a client knows of a job, rendered as the engine renders the brief text.
struct ClientJob {
  std::string jobId;
  std::string senderAcct = kSender;
  std::vector<std::string> receivers = {kReceiver};
  // Not computed from the package bytes. AddJob stores this text and BriefText puts it in the
  // login, so a login matches its job as long as a test leaves it alone; AccessChecks changes it
  // to 4243 to be refused.
  std::string checksum = "4242";
  int32_t fileSize = 0;
};

// Renders the two views of a job. With uIndex -1 it is the sender's, listing every receiver of cj;
// with another index it is one receiver's, with self alone in slot 0. The sender's view ignores
// self.
std::string BriefText(const ClientJob& cj, int uIndex, const std::string& self = "") {
  Job job;
  InitJob(&job);
  job.jobId = cj.jobId;
  job.senderAcct = cj.senderAcct;
  job.senderEmail = EmailOfAccount(cj.senderAcct);
  if (uIndex == -1) {
    job.nReceivers = static_cast<int32_t>(cj.receivers.size());
    for (size_t i = 0; i < cj.receivers.size(); ++i) {
      job.receiverAcct[i] = cj.receivers[i];
      job.receiverEmail[i] = EmailOfAccount(cj.receivers[i]);
    }
  } else {
    job.nReceivers = 1;
    job.receiverAcct[0] = self;
    job.receiverEmail[0] = EmailOfAccount(self);
  }
  job.checksum = cj.checksum;
  job.fileSize = cj.fileSize;
  job.dataRouterIp = "127.0.0.1";
  // These times are fixed text and are not tied to the times AddJob writes to the store, so
  // changing a job's expiry for a test means changing the stored record.
  job.issueTime = "18-12-2026 10:00:00";
  job.expireTime = "25-12-2026 10:00:00";
  job.uIndex = uIndex;
  std::string text;
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value. It also lets FreeJob run after a failed format.
  EXPECT_EQ(FormatJobInfo(&job, &text, 1), 0);
  FreeJob(&job);
  return text;
}

std::string Login(const std::string& text) {
  std::string part;
  EXPECT_EQ(BuildLoginPart(text, part), 0);
  return part;
}

std::string SenderLogin(const ClientJob& cj) {
  return Login(BriefText(cj, -1));
}
// The index 1 only has to differ from -1 to select the receiver's view; self decides which
// receiver is logging in.
std::string ReceiverLogin(const ClientJob& cj, const std::string& self = kReceiver) {
  return Login(BriefText(cj, 1, self));
}

// Runs two routers over one store and one io_context, so a test can also ask the wrong router for
// a job. The usual path is AddJob to announce a job in the store, a login built from the returned
// ClientJob, then packets over a RouterClient, with the result checked in the replies, the stored
// record and the package file. The routers are given storage_ by reference, so it has to stay
// alive until they are stopped.
class DataRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.dataDir = sandbox_.path();
    cfg_.routers.resize(2);
    // Port 0 lets the system pick a free port, so parallel test runs don't collide; Port() reads
    // back the one chosen.
    for (auto& r : cfg_.routers) r.listen = ListenAddress{"127.0.0.1", 0};
    // Kept at one second so that SlowPeersAreCutOff finishes quickly. A test that pauses longer
    // than this in the middle of a request loses its connection.
    cfg_.idleTimeoutSeconds = 1;
    OpenStorage();
    StartRouters();
  }
  void TearDown() override { StopRouters(); }

  void OpenStorage() {
    storage_ = std::make_unique<SqliteStorage>();
    ASSERT_EQ(storage_->Open(sandbox_.Path("server.db")), kStoreOk);
  }

  // Also used for a restart, so it builds a new io_context. The threads come last, when both
  // routers are already set up on it.
  void StartRouters() {
    io_ = std::make_unique<asio::io_context>();
    // Without the guard, run() would return as soon as the context had no pending work, and the
    // threads would end early.
    guard_ =
        std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
    for (int i = 0; i < 2; ++i) {
      routers_.push_back(StartDataRouter(*io_, cfg_, i, *storage_));
      ASSERT_NE(routers_.back(), nullptr);
    }
    // Two threads run the same context, so handlers of both routers and of different connections
    // can run at the same time.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_->run(); });
  }

  // The order matters. Stopping the routers and dropping the guard lets run() return, which the
  // joins wait for; the routers are destroyed after the joins, when no handler is running, and
  // before the context they were built on. A second call finds empty lists and does nothing.
  void StopRouters() {
    for (auto& r : routers_) r->Stop();
    guard_.reset();
    for (auto& t : threads_) t.join();
    threads_.clear();
    routers_.clear();
    io_.reset();
  }

  // Ask again after a restart: the routers bind to port 0 anew, so the number may change, and the
  // routerPort in an earlier job record keeps the old one.
  uint16_t Port(int i = 0) const { return routers_[i]->BoundPort(); }

  // Announces a job of size bytes on router routerIndex.
  ClientJob AddJob(int32_t size, int routerIndex = 0, std::vector<std::string> receivers = {kReceiver}) {
    ClientJob cj;
    cj.jobId = NewJobId();
    cj.fileSize = size;
    cj.receivers = receivers;
    JobRecord job;
    job.jobId = cj.jobId;
    job.senderUid = 1;
    job.senderAcct = cj.senderAcct;
    job.fileSize = size;
    job.checksum = cj.checksum;
    job.encKey = "AAAAAAAAAAAAAAAAAAAAAA==";
    job.routerIndex = routerIndex;
    job.routerHost = "127.0.0.1";
    job.routerPort = Port(routerIndex);
    job.beginTime = std::time(nullptr);
    // One hour ahead. FinishedPackagesAreSwept relies on this when it sweeps with a clock moved on
    // by 7200 seconds.
    job.expireTime = job.beginTime + 3600;
    std::vector<ReceiverRecord> recs;
    for (const auto& r : receivers) {
      ReceiverRecord rec;
      rec.jobId = cj.jobId;
      rec.account = r;
      rec.emailKey = EmailKey(EmailOfAccount(r));
      recs.push_back(rec);
    }
    EXPECT_EQ(storage_->CreateJob(job, recs), kStoreOk);
    return cj;
  }

  // Reads the record afresh from the store, so it shows what the routers have written since
  // AddJob.
  JobRecord Stored(const ClientJob& cj) {
    JobRecord job;
    EXPECT_EQ(storage_->FindJob(cj.jobId, job), kStoreOk);
    return job;
  }

  std::string PackagePath(const ClientJob& cj, int routerIndex = 0) {
    return RouterPackageDir(cfg_, routerIndex) + "/" + cj.jobId;
  }

  // Asks the resume question on c (with login when given); -2 when the exchange fails.
  int64_t Resume(RouterClient& c, const std::string& login) {
    PacketHeader h;
    std::string payload;
    // Offset -1 with size 0 is the question, and the reply's offset is the number of bytes held: 0
    // for a new job, 24576 after three full chunks. An empty login is for a connection that has
    // already logged in.
    if (!c.Exchange(login, MakeBarePacket(-1, 0), h, payload)) return -2;
    return h.offset;
  }

  // Uploads data[from, to) in chunks of 8192 on c; the first request carries login when given.
  void UploadRange(RouterClient& c, std::string login, const std::string& data, size_t from, size_t to) {
    // For 200000 bytes this sends 24 chunks of 8192 and a last one of 3392. With from equal to to
    // nothing is sent, the login included.
    for (size_t at = from; at < to;) {
      size_t n = std::min<size_t>(kUploadChunkMax, to - at);
      PacketHeader h;
      std::string payload;
      // Waits for the reply before sending the next chunk. The reply echoes the chunk's offset and
      // size, so a chunk that was skipped or cut short shows up at once.
      ASSERT_TRUE(c.Exchange(login, MakePacket(static_cast<int32_t>(at), data.data() + at, n), h, payload))
          << at;
      login.clear();
      ASSERT_EQ(h.offset, static_cast<int32_t>(at));
      ASSERT_EQ(h.size, static_cast<int32_t>(n));
      at += n;
    }
  }

  // A packet of size 0 at the offset of the package's end closes the upload. It carries no login,
  // so the connection must have logged in before, through Resume or UploadRange.
  void EndUpload(RouterClient& c, int32_t size) {
    PacketHeader h;
    std::string payload;
    ASSERT_TRUE(c.Exchange("", MakeBarePacket(size, 0), h, payload));
    EXPECT_EQ(h.offset, size);
    EXPECT_EQ(h.size, 0);
  }

  // Downloads the whole package on one connection; the piece sizes go to sizes.
  std::string Download(const ClientJob& cj, std::vector<int32_t>* sizes = nullptr) {
    RouterClient c(Port());
    std::string login = ReceiverLogin(cj);
    std::string got;
    // The bound stops a router that keeps sending data from hanging the test. The loop normally
    // ends at the reply of size 0.
    for (int guard = 0; guard < 100000; ++guard) {
      PacketHeader h;
      std::string payload;
      // The bytes received so far are the next offset to ask for, so the pieces join without gaps
      // or overlap. A failed exchange records a failure and returns what has arrived.
      if (!c.Exchange(login, MakeBarePacket(static_cast<int32_t>(got.size()), 0), h, payload, true)) {
        ADD_FAILURE() << "download exchange failed at " << got.size();
        return got;
      }
      login.clear();
      EXPECT_EQ(h.offset, static_cast<int32_t>(got.size()));
      // Recorded before the end check, so the list closes with the 0 of the last reply.
      if (sizes) sizes->push_back(h.size);
      if (h.size == 0) break;
      got += payload;
    }
    return got;
  }

  // Uploads the whole package and marks the job uploaded as the control server would.
  void UploadAll(const ClientJob& cj, const std::string& data) {
    RouterClient c(Port());
    // Checks that nothing is held yet and logs the connection in, which is why the two steps after
    // it pass no login.
    ASSERT_EQ(Resume(c, SenderLogin(cj)), 0);
    UploadRange(c, "", data, 0, data.size());
    EndUpload(c, cj.fileSize);
    // The end of the upload alone doesn't open the package to receivers; the router refuses
    // downloads until the store has this mark.
    ASSERT_EQ(storage_->MarkUploaded(cj.jobId, "subject", "message"), kStoreOk);
  }

  // A well-formed client is still served.
  void ExpectServed() {
    ClientJob cj = AddJob(100);
    RouterClient c(Port());
    EXPECT_EQ(Resume(c, SenderLogin(cj)), 0);
  }

  Sandbox sandbox_;
  ServerConfig cfg_;
  std::unique_ptr<SqliteStorage> storage_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::unique_ptr<DataRouterService>> routers_;
  std::vector<std::thread> threads_;
};

TEST_F(DataRouterTest, UploadInChunksThenDownloadInPieces) {
  const std::string data = Bytes(200000, 1);
  ClientJob cj = AddJob(static_cast<int32_t>(data.size()));
  {
    RouterClient c(Port());
    ASSERT_EQ(Resume(c, SenderLogin(cj)), 0);
    UploadRange(c, "", data, 0, data.size());
    // The resume question on the same connection counts every byte, flushed.
    EXPECT_EQ(Resume(c, ""), 200000);
    EndUpload(c, 200000);
  }
  // The stored count must agree with the resume answer and with the file on disk.
  EXPECT_EQ(Stored(cj).heldBytes, 200000);
  EXPECT_EQ(testing_support::ReadFile(PackagePath(cj)), data);

  // Not yet reported uploaded: no download.
  {
    RouterClient c(Port());
    ASSERT_TRUE(c.Send(ReceiverLogin(cj) + MakeBarePacket(0, 0)));
    EXPECT_TRUE(c.ClosedByPeer());
  }
  ASSERT_EQ(storage_->MarkUploaded(cj.jobId, "s", "m"), kStoreOk);
  std::vector<int32_t> sizes;
  EXPECT_EQ(Download(cj, &sizes), data);
  // Pieces are at most 76032 bytes here: 2 x 76032 = 152064, and 200000 - 152064 leaves 47936. The
  // 0 is the reply at the end of the package.
  EXPECT_EQ(sizes, (std::vector<int32_t>{76032, 76032, 47936, 0}));
}

// A window of chunks sent at once, with chunks sent again and from earlier offsets among them,
// is stored as the last chunk for each position left it, each ack in request order; a chunk
// past the held bytes ends the connection, and the resume question then names exactly what the
// acks before it confirmed.
TEST_F(DataRouterTest, WindowOfChunksWithRepeatsAndARefusalKeepsWhatWasConfirmed) {
  const std::string data = Bytes(40 * 8192 + 123, 4);
  ClientJob cj = AddJob(static_cast<int32_t>(data.size()));
  auto chunk = [&](size_t k) {
    const size_t at = k * 8192;
    return MakePacket(static_cast<int32_t>(at), data.data() + at, std::min<size_t>(8192, data.size() - at));
  };
  {
    RouterClient c(Port());
    ASSERT_EQ(Resume(c, SenderLogin(cj)), 0);
    const std::vector<size_t> order = {0, 1, 2, 3, 1, 4, 5, 5, 6, 2, 3, 4, 5, 6, 7, 8, 9};
    std::string window;
    for (size_t k : order) window += chunk(k);
    window += MakePacket(30 * 8192, data.data(), 8192);  // past what is held: refused
    ASSERT_TRUE(c.Send(window));
    for (size_t k : order) {
      PacketHeader h;
      std::string payload;
      ASSERT_TRUE(c.ReadReply(h, payload, false)) << k;
      EXPECT_EQ(h.offset, static_cast<int32_t>(k * 8192));
      EXPECT_EQ(h.size, 8192);
    }
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    RouterClient c(Port());
    EXPECT_EQ(Resume(c, SenderLogin(cj)), 10 * 8192);
    EXPECT_EQ(testing_support::ReadFile(PackagePath(cj)), data.substr(0, 10 * 8192));
    // The rest as one window, the last chunk completing the package.
    std::string window;
    for (size_t k = 10; k <= 40; ++k) window += chunk(k);
    ASSERT_TRUE(c.Send(window));
    for (size_t k = 10; k <= 40; ++k) {
      PacketHeader h;
      std::string payload;
      ASSERT_TRUE(c.ReadReply(h, payload, false)) << k;
      EXPECT_EQ(h.offset, static_cast<int32_t>(k * 8192));
    }
    EXPECT_EQ(Stored(cj).heldBytes, static_cast<int64_t>(data.size()));
    EndUpload(c, cj.fileSize);
  }
  EXPECT_EQ(testing_support::ReadFile(PackagePath(cj)), data);
}

// Five receivers download one package at once with their requests ahead of the replies, and a
// sixth after them (its pieces all sent from the file): every one gets the package's bytes in
// pieces whose checksums match.
TEST_F(DataRouterTest, ReceiversAtOnceAndAfterGetTheSameBytes) {
  const std::string data = Bytes(40 * 76032 + 999, 5);
  std::vector<std::string> receivers;
  for (int i = 0; i < 6; ++i) receivers.push_back("r" + std::to_string(i) + "@r.example/PC");
  ClientJob cj = AddJob(static_cast<int32_t>(data.size()), 0, receivers);
  UploadAll(cj, data);
  auto fetch = [&](const std::string& self, std::string& got) {
    RouterClient c(Port());
    std::string requests = ReceiverLogin(cj, self);
    for (size_t at = 0; at <= data.size(); at += 76032) requests += MakeBarePacket(static_cast<int32_t>(at), 0);
    if (!c.Send(requests)) return;
    for (;;) {
      PacketHeader h;
      std::string payload;
      if (!c.ReadReply(h, payload, true)) return;  // also when a checksum does not match
      if (h.offset != static_cast<int32_t>(got.size())) return;
      if (h.size == 0) break;
      got += payload;
    }
  };
  std::vector<std::string> got(6);
  std::vector<std::thread> at;
  for (int i = 0; i < 5; ++i) at.emplace_back([&, i] { fetch(receivers[i], got[i]); });
  for (auto& t : at) t.join();
  fetch(receivers[5], got[5]);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(receivers[i]);
    EXPECT_TRUE(got[i] == data) << got[i].size() << " bytes";
  }
  // Receivers that hang up with pieces still being sent from the file leave the router (and the
  // process it runs in) serving the next one.
  for (int i = 0; i < 8; ++i) {
    RouterClient c(Port());
    std::string requests = ReceiverLogin(cj, receivers[i % 6]);
    for (size_t p = 0; p <= data.size(); p += 76032) requests += MakeBarePacket(static_cast<int32_t>(p), 0);
    ASSERT_TRUE(c.Send(requests));
    PacketHeader h;
    std::string payload;
    ASSERT_TRUE(c.ReadReply(h, payload, true));
  }
  std::string again;
  fetch(receivers[0], again);
  EXPECT_TRUE(again == data) << again.size() << " bytes";
}

TEST_F(DataRouterTest, EmptyPackage) {
  ClientJob cj = AddJob(0);
  RouterClient c(Port());
  ASSERT_EQ(Resume(c, SenderLogin(cj)), 0);
  // For an empty package this packet has offset 0 and size 0, the same as a receiver's first
  // download request. The login's role decides which of the two it is.
  EndUpload(c, 0);
  ASSERT_EQ(storage_->MarkUploaded(cj.jobId, "s", "m"), kStoreOk);
  std::vector<int32_t> sizes;
  EXPECT_EQ(Download(cj, &sizes), "");
  EXPECT_EQ(sizes, std::vector<int32_t>{0});
}

TEST_F(DataRouterTest, ResumeAfterDroppedConnectionAndRestart) {
  const std::string data = Bytes(50000, 2);
  ClientJob cj = AddJob(static_cast<int32_t>(data.size()));
  {
    RouterClient c(Port());
    ASSERT_EQ(Resume(c, SenderLogin(cj)), 0);
    UploadRange(c, "", data, 0, 3 * 8192);
    // A chunk broken off halfway: header and 100 of its 8192 bytes, then the connection drops.
    std::string chunk = MakePacket(3 * 8192, data.data() + 3 * 8192, 8192);
    // The connection drops when c goes out of scope. The 100 bytes that arrived must not be
    // counted, so the next resume answer stays at 24576.
    ASSERT_TRUE(c.Send(chunk.substr(0, kPacketHeaderSize + 100)));
  }
  {
    RouterClient c(Port());
    EXPECT_EQ(Resume(c, SenderLogin(cj)), 3 * 8192);
    UploadRange(c, "", data, 3 * 8192, 4 * 8192);
  }
  // Restart the routers and the store: what was confirmed is still held.
  StopRouters();
  // Done after StopRouters, since running routers still use the store. OpenStorage then reads the
  // same server.db, so the next answers come from disk and not from memory.
  storage_.reset();
  OpenStorage();
  StartRouters();
  {
    RouterClient c(Port());
    EXPECT_EQ(Resume(c, SenderLogin(cj)), 4 * 8192);
    EXPECT_EQ(Stored(cj).heldBytes, 4 * 8192);
    // From 32768 to 50000: two full chunks and one of 848 bytes.
    UploadRange(c, "", data, 4 * 8192, data.size());
    EndUpload(c, cj.fileSize);
  }
  ASSERT_EQ(storage_->MarkUploaded(cj.jobId, "s", "m"), kStoreOk);
  EXPECT_EQ(Download(cj), data);
}

TEST_F(DataRouterTest, AccessChecks) {
  const std::string data = Bytes(20000, 3);
  // The second receiver is there to withdraw. The first stays entitled to the package, so the
  // final download can show that one withdrawal doesn't affect the other receiver.
  ClientJob uploaded = AddJob(static_cast<int32_t>(data.size()), 0, {kReceiver, "carol@c.example/PC"});
  UploadAll(uploaded, data);
  ASSERT_EQ(storage_->SetReceiverState(uploaded.jobId, EmailKey("carol@c.example"), kReceiverWithdrawn,
                                       std::time(nullptr)),
            kStoreOk);
  ClientJob announced = AddJob(20000);
  ClientJob cancelled = AddJob(20000);
  ASSERT_EQ(storage_->SetJobState(cancelled.jobId, kJobCancelled), kStoreOk);
  ClientJob elsewhere = AddJob(20000, 1);
  // The variants copy a job that exists and change one field, so a refusal can be traced to that
  // field.
  ClientJob otherSender = announced;
  otherSender.senderAcct = kStranger;
  ClientJob otherChecksum = uploaded;
  otherChecksum.checksum = "4243";
  ClientJob otherSize = uploaded;
  otherSize.fileSize = 19999;
  ClientJob unknown = announced;
  unknown.jobId = NewJobId();

  struct Case {
    const char* name;
    std::string login;
    std::string request;
  };
  std::vector<Case> cases = {
      {"stranger downloads", ReceiverLogin(uploaded, kStranger), MakeBarePacket(0, 0)},
      {"withdrawn receiver downloads", ReceiverLogin(uploaded, "carol@c.example/PC"), MakeBarePacket(0, 0)},
      {"receiver before the upload is reported", ReceiverLogin(announced), MakeBarePacket(0, 0)},
      {"receiver uploads a chunk", ReceiverLogin(uploaded), MakePacket(0, data.data(), 100)},
      {"receiver asks the resume question", ReceiverLogin(uploaded), MakeBarePacket(-1, 0)},
      {"sender downloads", SenderLogin(uploaded), MakeBarePacket(0, 0)},
      {"sender overwrites a complete package", SenderLogin(uploaded), MakePacket(0, data.data(), 100)},
      {"sender of a cancelled job", SenderLogin(cancelled), MakeBarePacket(-1, 0)},
      {"another sender account", SenderLogin(otherSender), MakeBarePacket(-1, 0)},
      {"another checksum", ReceiverLogin(otherChecksum), MakeBarePacket(0, 0)},
      {"another size", ReceiverLogin(otherSize), MakeBarePacket(0, 0)},
      {"unknown job", SenderLogin(unknown), MakeBarePacket(-1, 0)},
      {"job of another router", SenderLogin(elsewhere), MakeBarePacket(-1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterClient client(Port());
    ASSERT_TRUE(client.Send(c.login + c.request));
    // A refused request gets no error packet; the router closes the connection.
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // The package is untouched and its receiver and the right router are served.
  EXPECT_EQ(testing_support::ReadFile(PackagePath(uploaded)), data);
  EXPECT_EQ(Download(uploaded), data);
  RouterClient c(Port(1));
  // The same login that router 0 refused is answered by router 1, so the refusal came from the
  // job's router index and not from the login.
  EXPECT_EQ(Resume(c, SenderLogin(elsewhere)), 0);
}

TEST_F(DataRouterTest, BadInputIsRefusedAndTheNextClientServed) {
  const std::string data = Bytes(30000, 4);
  ClientJob cj = AddJob(static_cast<int32_t>(data.size()));
  {
    RouterClient c(Port());
    ASSERT_EQ(Resume(c, SenderLogin(cj)), 0);
    // Leaves 8192 bytes held, the starting point for the cases below: a chunk at 8192 would be the
    // right next one, and one at 16384 leaves a gap.
    UploadRange(c, "", data, 0, 8192);
  }
  const std::string login = SenderLogin(cj);
  // Works on a copy and overwrites four bytes in big-endian order. The frame's checksum is not
  // computed again.
  auto withWord = [](std::string bytes, size_t at, uint32_t value) {
    PutBE32(bytes.data() + at, value);
    return bytes;
  };
  auto flip = [](std::string bytes, size_t at) {
    // Exclusive or with 0x40 turns over one bit, so the byte differs whatever it was before.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    return bytes;
  };
  // A login part with a correct frame around bad content: 8 bytes of header and 16 of body. The
  // checksum is written last because it covers the length word and the body, 4 + 16 = 20 bytes.
  // The body can't be a zlib stream, as the low four bits of 'q' (0x71) are 1 where zlib needs 8.
  std::string notZlib(8 + 16, 'q');
  PutBE32(notZlib.data() + 4, 16);
  PutBE32(notZlib.data(), FrameChecksum(notZlib.data() + 4, 20));
  ClientJob unknown = cj;
  unknown.jobId = NewJobId();
  std::string oversizeHeader = MakeBarePacket(8192, 0);
  // The size word is at byte 8 of the packet header. 8193 is one more than the largest upload
  // chunk.
  PutBE32(oversizeHeader.data() + 8, 8193);
  std::string negativeSize = MakeBarePacket(8192, 0);
  PutBE32(negativeSize.data() + 8, static_cast<uint32_t>(-5));

  struct Case {
    const char* name;
    std::string bytes;
  };
  // The sizes follow from 8192 bytes held of 30000: the chunk at 24576 would end at 32768, past
  // the package, and the end packet at 30000 comes while 21808 bytes are still to be sent.
  std::vector<Case> cases = {
      {"login for an unknown job", SenderLogin(unknown) + MakeBarePacket(-1, 0)},
      {"login zipLen 0", withWord(login, 4, 0)},
      {"login zipLen 1017", withWord(login, 4, 1017) + std::string(1100, 'x')},
      {"login wrong checksum", flip(login, 1) + MakeBarePacket(-1, 0)},
      {"login does not decompress", notZlib + MakeBarePacket(-1, 0)},
      {"login text without a job", Login("hello: world\n") + MakeBarePacket(-1, 0)},
      {"packet wrong checksum", login + flip(MakeBarePacket(-1, 0), 2)},
      {"payload wrong checksum", login + flip(MakePacket(8192, data.data() + 8192, 8192), 500)},
      {"offset past the held size", login + MakePacket(16384, data.data() + 16384, 8192)},
      {"chunk ends past the package", login + MakePacket(24576, data.data(), 8192)},
      {"chunk of 8193 bytes", login + oversizeHeader},
      {"negative size", login + negativeSize},
      {"end of upload before the package is complete", login + MakeBarePacket(30000, 0)},
      {"resume question with a size", login + MakeBarePacket(-1, 3) + "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterClient client(Port());
    ASSERT_TRUE(client.Send(c.bytes));
    EXPECT_TRUE(client.ClosedByPeer());
    // Run after each case, so a bad client that harms the router is caught under its own name and
    // not at the end.
    ExpectServed();
  }
  // Nothing of it changed the package.
  RouterClient c(Port());
  EXPECT_EQ(Resume(c, login), 8192);
  EXPECT_EQ(testing_support::ReadFile(PackagePath(cj)), data.substr(0, 8192));
}

TEST_F(DataRouterTest, SlowPeersAreCutOff) {
  ClientJob cj = AddJob(30000);
  const std::string login = SenderLogin(cj);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"silent", ""},
      {"half a login part", login.substr(0, login.size() / 2)},
      {"half a packet header", login + MakeBarePacket(-1, 0).substr(0, 6)},
      {"a chunk without its payload",
       login + MakePacket(0, std::string(8192, 'x').data(), 8192).substr(0, 100)},
      {"half an HTTP header", "POST /dr.cgi HTTP/1.0\r\nContent-Le"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterClient client(Port(), 4000);
    ASSERT_TRUE(client.Send(c.bytes));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.ClosedByPeer());
    // The timeout is 1 s; the bound of 3 s leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    ExpectServed();
  }
  // A slow but steady peer is cut off too: one byte every 300 ms never completes a request in 1 s.
  RouterClient drip(Port(), 4000);
  bool cut = false;
  // Stops after seven bytes, about 2.1 s, well past the timeout. Sending can still succeed for a
  // while after the peer has closed, so the verdict comes from ClosedByPeer and cut merely ends
  // the loop early.
  for (size_t i = 0; i < login.size() && !cut; ++i) {
    if (!drip.Send(login.substr(i, 1))) cut = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (i == 6) break;
  }
  EXPECT_TRUE(drip.ClosedByPeer());
}

TEST_F(DataRouterTest, HttpPostOriginAndAbsoluteForm) {
  const std::string data = Bytes(20000, 5);
  ClientJob cj = AddJob(static_cast<int32_t>(data.size()));
  const std::string login = SenderLogin(cj);
  // The absolute form is what a client sends to a proxy; the router must accept it directly as
  // well.
  const std::string absolute = "http://127.0.0.1:" + std::to_string(Port()) + "/dr.cgi";
  PacketHeader h;
  std::string payload;
  std::string header;
  // HTTP/1.0: one request per connection, answered HTTP/1.0 with Connection: close.
  ASSERT_TRUE(HttpExchange(Port(), "/dr.cgi", login, MakeBarePacket(-1, 0), h, payload, false, &header));
  EXPECT_EQ(h.offset, 0);
  EXPECT_EQ(header.compare(0, 17, "HTTP/1.0 200 OK\r\n"), 0) << header;
  EXPECT_NE(header.find("Connection: close\r\n"), std::string::npos);
  // 12 bytes is a bare packet header, so the body holds the answer and nothing more.
  EXPECT_NE(header.find("Content-Length: 12\r\n"), std::string::npos);
  ASSERT_TRUE(HttpExchange(Port(), absolute, login, MakePacket(0, data.data(), 8192), h, payload));
  EXPECT_EQ(h.size, 8192);

  // HTTP/1.1 keeps the connection; a later request may leave the login part out.
  RouterClient c(Port());
  ASSERT_TRUE(c.Send(
      testing_support::DrPost("/dr.cgi?x=1", login + MakePacket(8192, data.data() + 8192, 8192), true)));
  ASSERT_TRUE(c.ReadHttpHeader(header));
  EXPECT_EQ(header.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << header;
  ASSERT_TRUE(c.ReadReply(h, payload, false));
  EXPECT_EQ(h.offset, 8192);
  // The login sent with the previous request still holds on this connection. 16384 + 3616 = 20000
  // completes the package.
  ASSERT_TRUE(c.Send(testing_support::DrPost("/dr.cgi", MakePacket(16384, data.data() + 16384, 3616), true)));
  ASSERT_TRUE(c.ReadHttpHeader(header));
  ASSERT_TRUE(c.ReadReply(h, payload, false));
  EXPECT_EQ(h.offset, 16384);
  EXPECT_EQ(h.size, 3616);
  EXPECT_EQ(testing_support::ReadFile(PackagePath(cj)), data);

  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  std::vector<Case> cases = {
      {"GET", "GET /dr.cgi HTTP/1.0\r\n\r\n", "HTTP/1.0 405"},
      {"another path", testing_support::DrPost("/other.cgi", login + MakeBarePacket(-1, 0)), "HTTP/1.0 404"},
      {"no length", "POST /dr.cgi HTTP/1.0\r\n\r\n", "HTTP/1.0 400"},
      {"body too large", "POST /dr.cgi HTTP/1.0\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.0 413"},
      {"chunked", "POST /dr.cgi HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.0 501"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RouterClient client(Port());
    ASSERT_TRUE(client.Send(k.request));
    ASSERT_TRUE(client.ReadHttpHeader(header));
    // Compares the version and the status code, 12 characters, and leaves the reason text free.
    // The status line is HTTP/1.0 even for the chunked request, which was sent as HTTP/1.1.
    EXPECT_EQ(header.compare(0, 12, k.status), 0) << header;
    std::string body;
    client.Recv(1000, body);  // the short text body, then the end of the connection
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // A bad login inside a well-formed POST ends the connection with nothing sent back.
  RouterClient bad(Port());
  ClientJob unknown = cj;
  unknown.jobId = NewJobId();
  ASSERT_TRUE(bad.Send(testing_support::DrPost("/dr.cgi", SenderLogin(unknown) + MakeBarePacket(-1, 0))));
  EXPECT_TRUE(bad.ClosedByPeer());
}

TEST_F(DataRouterTest, HttpPostThroughTinyproxy) {
  testing_support::Tinyproxy proxy(sandbox_.path());
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  const std::string data = Bytes(100000, 6);
  ClientJob cj = AddJob(static_cast<int32_t>(data.size()));
  const std::string target = "http://127.0.0.1:" + std::to_string(Port()) + "/dr.cgi";
  const std::string login = SenderLogin(cj);
  PacketHeader h;
  std::string payload;
  // As a tunnelling client: every request a POST with its login part, on a fresh connection.
  ASSERT_TRUE(HttpExchange(proxy.port(), target, login, MakeBarePacket(-1, 0), h, payload));
  ASSERT_EQ(h.offset, 0);
  // 13 requests: 12 chunks of 8192 make 98304, and the last has 1696 bytes. Unlike UploadRange,
  // the login goes with each one, since no connection outlives its request.
  for (size_t at = 0; at < data.size(); at += kUploadChunkMax) {
    size_t n = std::min<size_t>(kUploadChunkMax, data.size() - at);
    ASSERT_TRUE(HttpExchange(proxy.port(), target, login,
                             MakePacket(static_cast<int32_t>(at), data.data() + at, n), h, payload))
        << at;
    ASSERT_EQ(h.offset, static_cast<int32_t>(at));
    ASSERT_EQ(h.size, static_cast<int32_t>(n));
  }
  ASSERT_TRUE(HttpExchange(proxy.port(), target, login, MakeBarePacket(100000, 0), h, payload));
  EXPECT_EQ(h.offset, 100000);
  ASSERT_EQ(storage_->MarkUploaded(cj.jobId, "s", "m"), kStoreOk);

  std::string got;
  std::vector<int32_t> sizes;
  const std::string rlogin = ReceiverLogin(cj);
  // Three rounds are enough, for 76032, 23968 and the closing 0; the limit keeps a faulty router
  // from looping on.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(HttpExchange(proxy.port(), target, rlogin,
                             MakeBarePacket(static_cast<int32_t>(got.size()), 0), h, payload, true));
    sizes.push_back(h.size);
    if (h.size == 0) break;
    got += payload;
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(sizes, (std::vector<int32_t>{76032, 23968, 0}));
  // Proves that the requests passed through the proxy and did not reach the router directly.
  EXPECT_NE(proxy.Log().find("dr.cgi"), std::string::npos);
}

TEST_F(DataRouterTest, FinishedPackagesAreSwept) {
  const std::string data = Bytes(1000, 7);
  ClientJob done = AddJob(1000);
  UploadAll(done, data);
  ClientJob live = AddJob(1000);
  UploadAll(live, data);
  // The job's sole receiver has the package, so nobody is left to fetch it and the sweep may
  // delete it.
  ASSERT_EQ(storage_->SetReceiverState(done.jobId, EmailKey("bob@b.example"), kReceiverReceived,
                                       std::time(nullptr)),
            kStoreOk);
  PackageStore packages(RouterPackageDir(cfg_, 0));
  // Calls the sweep directly, so the test needs no waiting. The result counts the deleted
  // packages: 1, because the live job still has a receiver to serve.
  EXPECT_EQ(SweepPackages(*storage_, packages, 0, std::time(nullptr)), 1);
  EXPECT_FALSE(testing_support::Exists(PackagePath(done)));
  EXPECT_TRUE(Stored(done).packageDeleted);
  EXPECT_EQ(testing_support::ReadFile(PackagePath(live)), data);
  // An expired job's package goes at the next sweep after its expiry.
  EXPECT_EQ(SweepPackages(*storage_, packages, 0, std::time(nullptr) + 7200), 1);
  EXPECT_FALSE(testing_support::Exists(PackagePath(live)));
  RouterClient c(Port());
  ASSERT_TRUE(c.Send(ReceiverLogin(done) + MakeBarePacket(0, 0)));
  EXPECT_TRUE(c.ClosedByPeer());

  // A router sweeps on its own when it starts: a cancelled job's partial package goes.
  ClientJob cancelled = AddJob(1000);
  {
    RouterClient s(Port());
    ASSERT_EQ(Resume(s, SenderLogin(cancelled)), 0);
    UploadRange(s, "", data, 0, 500);
  }
  ASSERT_EQ(storage_->SetJobState(cancelled.jobId, kJobCancelled), kStoreOk);
  // Cancelling changes the record alone; the file stays until a sweep.
  ASSERT_TRUE(testing_support::Exists(PackagePath(cancelled)));
  StopRouters();
  StartRouters();
  // The starting router sweeps on its own threads, so the test polls for up to 200 x 10 ms = 2 s.
  for (int i = 0; i < 200 && testing_support::Exists(PackagePath(cancelled)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(testing_support::Exists(PackagePath(cancelled)));
  EXPECT_TRUE(Stored(cancelled).packageDeleted);
}

// The proxy helper's CONNECT settings, which the client's proxy tests rely on.
TEST_F(DataRouterTest, TinyproxyConnectSettings) {
  struct Case {
    const char* name;
    testing_support::TinyproxyOptions options;
    bool tunnels;
  };
  auto ports = [](std::vector<int> p) {
    testing_support::TinyproxyOptions o;
    o.connectPorts = std::move(p);
    return o;
  };
  testing_support::TinyproxyOptions refused;
  refused.allowConnect = false;
  // The last case needs a port other than the router's: 443, or 444 should the router have been
  // given 443.
  std::vector<Case> cases = {
      {"any port", {}, true},
      {"refused", refused, false},
      {"this port", ports({Port()}), true},
      {"other port only", ports({Port() == 443 ? 444 : 443}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Tinyproxy proxy(sandbox_.path(), c.options);
    ASSERT_TRUE(proxy.Start()) << proxy.error();
    RouterClient client(proxy.port());
    const std::string where = "127.0.0.1:" + std::to_string(Port());
    ASSERT_TRUE(client.Send("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n"));
    std::string header;
    ASSERT_TRUE(client.ReadHttpHeader(header));
    // Looks for the code in the header and not for a fixed status line, so the proxy's HTTP
    // version and wording don't matter.
    EXPECT_EQ(header.find(" 200 ") != std::string::npos, c.tunnels) << header;
    if (!c.tunnels) continue;
    // Through the tunnel the router itself answers.
    ClientJob cj = AddJob(10);
    // Uses the connection that carried the CONNECT, so the packets here reach the router as raw
    // bytes through the tunnel.
    EXPECT_EQ(Resume(client, SenderLogin(cj)), 0);
  }
}

TEST_F(DataRouterTest, ListenAddressByName) {
  ServerConfig byName = cfg_;
  byName.routers[0].listen.host = "localhost";
  // Has the index of a router that is already running. Port 0 gives it a port of its own, so the
  // two don't clash.
  std::unique_ptr<DataRouterService> r = StartDataRouter(*io_, byName, 0, *storage_);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->BoundPort(), 0);
  ServerConfig bad = cfg_;
  // Names under .invalid are reserved and don't resolve. The start must then return null, as it
  // does for an index outside the two configured routers.
  bad.routers[0].listen.host = "no-such-host.invalid";
  EXPECT_EQ(StartDataRouter(*io_, bad, 0, *storage_), nullptr);
  EXPECT_EQ(StartDataRouter(*io_, cfg_, 5, *storage_), nullptr);  // not configured
  // This router is not in routers_, so StopRouters won't reach it; work it left pending could keep
  // run() from returning and block the joins in TearDown.
  r->Stop();
}

// 1,100 connections from 20 addresses, each sending a byte of a login part every 5 s: a client
// that has logged in before logs in at once and uploads 2 MB all the same (default limits: 1024
// connections, a share of 256 per address, 256 kept for known peers).
TEST_F(DataRouterTest, SlowCrowdDoesNotKeepAKnownClientOut) {
  ASSERT_TRUE(testing_support::RaiseDescriptorLimit(4096));
  StopRouters();
  cfg_.idleTimeoutSeconds = 60;
  StartRouters();
  const std::string data = Bytes(2 << 20, 11);
  ClientJob cj = AddJob(static_cast<int32_t>(data.size()));
  {
    RouterClient before(Port());
    ASSERT_EQ(Resume(before, SenderLogin(cj)), 0);
  }
  testing_support::SlowCrowd crowd(Port(), 20, 55, SenderLogin(AddJob(100)), std::chrono::seconds(5));
  {
    // The router takes connections in the order they came: once it has answered one opened after
    // the crowd, it has admitted or closed every connection of the crowd.
    RouterClient behind(Port());
    ASSERT_EQ(Resume(behind, SenderLogin(cj)), 0);
  }
  const int held = crowd.Open();
  EXPECT_GE(held, 700) << "the crowd holds the slots up to those kept for known peers";
  EXPECT_LE(held, 1024 - 256);
  const auto start = std::chrono::steady_clock::now();
  RouterClient c(Port());
  ASSERT_EQ(Resume(c, SenderLogin(cj)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  const auto loggedIn = std::chrono::steady_clock::now();
  UploadRange(c, "", data, 0, data.size());
  EndUpload(c, cj.fileSize);
  const auto end = std::chrono::steady_clock::now();
  EXPECT_LT(end - start, std::chrono::seconds(5));
  using Ms = std::chrono::milliseconds;
  std::printf("beside %d slow connections: logged in after %lld ms, 2 MiB uploaded after %lld ms\n", held,
              static_cast<long long>(std::chrono::duration_cast<Ms>(loggedIn - start).count()),
              static_cast<long long>(std::chrono::duration_cast<Ms>(end - start).count()));
}

// A login part that trickles in, a byte every 300 ms, loses its connection at the login time-out,
// well before the idle time-out; a client that has logged in may then wait longer than that
// between requests.
TEST_F(DataRouterTest, LoginMustArriveWithinItsTimeOut) {
  StopRouters();
  cfg_.idleTimeoutSeconds = 60;
  cfg_.headTimeoutSeconds = 2;
  StartRouters();
  ClientJob cj = AddJob(100);
  RouterClient known(Port());
  ASSERT_EQ(Resume(known, SenderLogin(cj)), 0);
  testing_support::SlowCrowd crowd(Port(), 2, 5, SenderLogin(cj), std::chrono::milliseconds(300));
  ASSERT_EQ(10, crowd.Open());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(10, crowd.ClosedByServerWithin(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(Resume(known, ""), 0) << "the logged-in client is still served after the login time-out";
}

}  // namespace
