// Every control command against a running server over real TLS on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "control_peer.h"
#include "loopback_config.h"
#include "model/codes.h"
#include "server/process/server.h"
#include "support/sandbox.h"

namespace {

using control_peer::Exchange;
using control_peer::Reply;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Limits small enough to reach with a few requests. A 600 KiB package fits the 1000 KiB quota once
// but not twice, and a fourth accepted send would pass the send limit.
ServerConfig TestConfig(const std::string& dir) {
  ServerConfig cfg = LoopbackConfig(dir);
  cfg.publicHosts = {"cargolane.test"};
  cfg.exchangeTimeoutSeconds = 2;
  cfg.idleTimeoutSeconds = 2;
  cfg.quotaKB = 1000;
  cfg.maxPackageBytes = 600 * 1024;
  cfg.sendLimit = 3;
  return cfg;
}

// Each test gets its own server and data directory. The helpers send one command per TLS
// connection, so whatever carries over between two calls is state kept by the server. Tests also
// open the server's storage directly, to play the router or to check what was recorded.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWith(TestConfig(box_.Path("data"))); }

  // Also called by tests that need other limits. They reset server_ first, because make_unique
  // builds the new server before the assignment destroys the old one. The port and the trust
  // anchor are read again, since both belong to the server just started.
  void StartWith(const ServerConfig& cfg) {
    server_ = std::make_unique<Server>(cfg);
    std::string err;
    ASSERT_EQ(0, server_->Start(err)) << err;
    port_ = server_->ControlPort();
    anchor_ = server_->TrustAnchorPath();
  }

  Reply Run(const std::string& command, const Fields& fields) {
    return Exchange(port_, anchor_, command, fields);
  }

  // Registers email with password; returns the UID text.
  std::string SignUp(const std::string& email, const std::string& password = "secret") {
    // The checks in the value-returning helpers are EXPECT, because a fatal ASSERT can only be
    // used in a function that returns void.
    Reply r = Run("Register", {{"Password", password}, {"EMAIL", email}, {"Account", email + "/PC"}});
    EXPECT_EQ(KT_SVR_RET_OK, r.code);
    return r.Get("UID");
  }

  // The default machine is the same as in Send, so a test that names no machine acts as one client
  // throughout. Pass another machine to bring in a second login.
  Reply KeepAlive(const std::string& uid, const std::string& pw = "secret",
                  const std::string& machine = "{M1}") {
    return Run(
        "KeepAlive",
        {{"UID", uid}, {"Password", pw}, {"MachineID", machine}, {"ClientType", "0"}, {"DiskSpace", "1000"}});
  }

  Reply Send(const std::string& uid, const std::vector<std::string>& to, int64_t size = 1000,
             const std::string& machine = "{M1}") {
    // The checksum is a fixed text that the server hands on to the receiver; the announcement test
    // expects 12345 back. nReceivers is taken from the list, so it agrees with the number of
    // ReceiverAcct lines, also when the list is empty.
    Fields f = {{"UID", uid},
                {"Password", "secret"},
                {"MachineID", machine},
                {"FileSize", std::to_string(size)},
                {"Checksum", "12345"},
                {"EncryptAlg", "1"},
                {"nReceivers", std::to_string(to.size())}};
    for (const auto& t : to) f.emplace_back("ReceiverAcct", t + "/PC");
    return Run("SendFile", f);
  }

  Reply JobCommand(const std::string& command, const std::string& uid, const std::string& jobId,
                   Fields extra = {}) {
    // The extra lines go between the credentials and JobId, so JobId is the last line of the
    // request.
    Fields f = {{"UID", uid}, {"Password", "secret"}};
    for (auto& e : extra) f.push_back(e);
    f.emplace_back("JobId", jobId);
    return Run(command, f);
  }

  // Plays the router's part: it holds the whole package.
  void RouterHoldsAll(const std::string& jobId) {
    JobRecord j;
    // Writing the held size into storage replaces a real transfer to the router port. FileUploaded
    // is answered with busy until the held bytes are there.
    ASSERT_EQ(kStoreOk, server_->storage().FindJob(jobId, j));
    ASSERT_EQ(kStoreOk, server_->storage().SetHeldBytes(jobId, j.fileSize));
  }

  // Takes a job through SendFile, the router's part and FileUploaded, in that order: the first
  // yields the id, and the last is refused before the second. On return the job is announced to
  // its receivers. Each call uses up one of the sender's three sends.
  std::string Uploaded(const std::string& sender, const std::vector<std::string>& to) {
    Reply s = Send(sender, to);
    EXPECT_EQ(KT_SVR_RET_OK, s.code);
    std::string id = s.Get("JobId");
    RouterHoldsAll(id);
    EXPECT_EQ(KT_SVR_RET_OK,
              JobCommand("FileUploaded", sender, id, {{"UserSubject", "hi"}, {"UserMsg", "text%n"}}).code);
    return id;
  }

  // Declared before server_, so it is destroyed after it and the data directory outlives the
  // running server.
  testing_support::Sandbox box_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::string anchor_;
};

TEST_F(ControlServerTest, RegisterNewExistingAndWrongPassword) {
  std::string uid = SignUp("ann@example.com");
  ASSERT_FALSE(uid.empty());
  struct Case {
    const char* name;
    Fields fields;
    int code;
    bool hasUid;
  } cases[] = {
      {"same password again",
       {{"Password", "secret"}, {"EMAIL", "ann@example.com"}, {"Account", "ann@example.com/PC"}},
       KT_SVR_RET_ACCOUNT_EXISTS,
       true},
      {"address in other case",
       {{"Password", "secret"}, {"EMAIL", "ANN@example.com"}, {"Account", "ANN@example.com/PC"}},
       KT_SVR_RET_ACCOUNT_EXISTS,
       true},
      {"wrong password",
       {{"Password", "nope"}, {"EMAIL", "ann@example.com"}, {"Account", "ann@example.com/PC"}},
       KT_SVR_RET_PASSWD_ERR,
       false},
      {"no password",
       {{"EMAIL", "bob@example.com"}, {"Account", "bob@example.com/PC"}},
       KT_SVR_RET_PASSWD_ERR,
       false},
      {"not an address",
       {{"Password", "x"}, {"EMAIL", "bob"}, {"Account", "bob/PC"}},
       KT_SVR_RET_PASSWD_ERR,
       false},
      {"account of another address",
       {{"Password", "x"}, {"EMAIL", "bob@example.com"}, {"Account", "eve@example.com/PC"}},
       KT_SVR_RET_PASSWD_ERR,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Run("Register", c.fields);
    EXPECT_EQ(c.code, r.code);
    // A repeated registration must return the UID of the first one, and a refused one must return
    // none.
    EXPECT_EQ(c.hasUid ? uid : "", r.Get("UID"));
  }
  AccountRecord a;
  // Two of the refused cases name this address, so a refusal that still stored the account would
  // show here.
  EXPECT_EQ(kStoreNotFound, server_->storage().FindAccountByEmail("bob@example.com", a));
  ASSERT_EQ(kStoreOk, server_->storage().FindAccountByEmail("ann@example.com", a));
  // find returns 0 only when the text stands at the very start, so this checks the prefix of the
  // stored hash. The next check makes sure the password itself is not part of it.
  EXPECT_EQ(0, a.passwordHash.find("scrypt$1024$8$1$"));
  EXPECT_EQ(std::string::npos, a.passwordHash.find("secret"));
}

TEST_F(ControlServerTest, ChangePassword) {
  std::string uid = SignUp("ann@example.com");
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR,
            Run("ChangePassword", {{"UID", uid}, {"Password", "wrong"}, {"NewPassword", "fresh"}}).code);
  EXPECT_EQ(KT_SVR_RET_OK, KeepAlive(uid).code);  // the old password still works, and is cached
  EXPECT_EQ(KT_SVR_RET_OK,
            Run("ChangePassword", {{"UID", uid}, {"Password", "secret"}, {"NewPassword", "fresh"}}).code);
  // This password was accepted a moment ago, so a cached verdict that outlived the change would
  // let it through here.
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR, KeepAlive(uid, "secret").code);
  EXPECT_EQ(KT_SVR_RET_OK, KeepAlive(uid, "fresh").code);
}

TEST_F(ControlServerTest, KeepAliveVerdicts) {
  std::string uid = SignUp("ann@example.com");
  Reply ok = KeepAlive(uid);
  EXPECT_EQ(KT_SVR_RET_OK, ok.code);
  // With no live job the whole quota is free, and it is reported in KiB as configured.
  EXPECT_EQ("1000", ok.Get("Quota"));
  EXPECT_EQ("0", ok.Get("nMail"));
  struct Case {
    const char* name;
    std::string uid, pw, machine;
    int code;
  } cases[] = {
      {"wrong password", uid, "bad", "{M1}", KT_SVR_RET_PASSWD_ERR},
      {"unknown uid", "999", "secret", "{M1}", KT_SVR_RET_PASSWD_ERR},
      {"uid not a number", "1x", "secret", "{M1}", KT_SVR_RET_PASSWD_ERR},
      {"second machine", uid, "secret", "{M2}", KT_SVR_RET_AUTO_LOGOFF},
      {"first machine again", uid, "secret", "{M1}", KT_SVR_RET_OK},
  };
  // The rows run in order against one account. The last one shows that the refused second machine
  // did not push out the first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, KeepAlive(c.uid, c.pw, c.machine).code);
  }
  // With an upload under way on the first machine, the second is told the task is busy.
  ASSERT_EQ(KT_SVR_RET_OK, Send(uid, {"bob@example.com"}).code);
  EXPECT_EQ(KT_SVR_RET_TASK_BUSY, KeepAlive(uid, "secret", "{M2}").code);
  // Sending is held to the same rule as KeepAlive: the second machine may not start a job while
  // the first has one open.
  EXPECT_EQ(KT_SVR_RET_TASK_BUSY, Send(uid, {"bob@example.com"}, 10, "{M2}").code);
}

TEST_F(ControlServerTest, SendFileReplyFields) {
  std::string ann = SignUp("ann@example.com");
  SignUp("bob@example.com");
  // Taken before the request, so the server's own clock reading must lie between this and the time
  // read after the reply. The expiry check needs both bounds, as the exact second is not known.
  time_t before = time(nullptr);
  Reply r = Send(ann, {"bob@example.com", "new1@example.com", "new2@example.com"});
  ASSERT_EQ(KT_SVR_RET_OK, r.code);
  std::string id = r.Get("JobId");
  ASSERT_EQ(20u, id.size());
  EXPECT_NE('0', id[0]);
  EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789"));
  EXPECT_EQ("cargolane.test", r.Get("DataRouterIP"));
  EXPECT_EQ(std::to_string(server_->RouterPort(0)), r.Get("DataRouterPort"));
  // Of the three receivers only bob is registered, so new1 and new2 are the two new accounts.
  EXPECT_EQ("2", r.Get("newAcct"));
  EXPECT_EQ("1", r.Get("EncryptAlg"));
  std::string key = r.Get("EncryptKey");
  unsigned char raw[32];
  ASSERT_EQ(24u, key.size());
  // EVP_DecodeBlock counts padding as zero bytes: 24 characters make 6 groups of 3 bytes, so 18
  // for a 16-byte key. The buffer of 32 leaves room for that.
  EXPECT_EQ(18,
            EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 24));  // 16 + padding
  // ExpireTime: "dd-mm-yyyy HH:MM:SS" UTC, 7 days on.
  int d, mo, y, h, mi, s;
  ASSERT_EQ(
      6, std::sscanf(r.Get("ExpireTime").c_str(), "%02d-%02d-%04d %02d:%02d:%02d", &d, &mo, &y, &h, &mi, &s));
  // The rest of the struct must be zero before timegm reads it. Months count from 0 and years from
  // 1900. timegm takes the fields as UTC, where mktime would apply the local zone and shift the
  // result.
  struct tm tmv {};
  tmv.tm_mday = d;
  tmv.tm_mon = mo - 1;
  tmv.tm_year = y - 1900;
  tmv.tm_hour = h;
  tmv.tm_min = mi;
  tmv.tm_sec = s;
  int64_t expire = timegm(&tmv);
  EXPECT_GE(expire, before + 7 * 24 * 3600);
  EXPECT_LE(expire, time(nullptr) + 7 * 24 * 3600);
  // The same layout as ExpireTime: 10 characters of date, a space and 8 of time make 19.
  EXPECT_EQ(19u, r.Get("BeginTime").size());
  // Two jobs never share an id or a key.
  Reply r2 = Send(ann, {"bob@example.com"});
  EXPECT_NE(id, r2.Get("JobId"));
  EXPECT_NE(key, r2.Get("EncryptKey"));
}

TEST_F(ControlServerTest, SendFileRefusals) {
  std::string ann = SignUp("ann@example.com");
  struct Case {
    const char* name;
    int64_t size;
    std::vector<std::string> to;
    int code;
  } cases[] = {
      {"larger than the package limit",
       600 * 1024 + 1,
       {"bob@example.com"},
       KT_SVR_RET_EXCEED_FILESIZE_LIMIT},
      {"negative size", -5, {"bob@example.com"}, KT_SVR_RET_EXCEED_FILESIZE_LIMIT},
      {"no receivers", 10, {}, KT_SVR_RET_PASSWD_ERR},
      {"receiver not an address", 10, {"bob"}, KT_SVR_RET_PASSWD_ERR},
  };
  // None of these refusals may count as a send or take quota. The limit is 3 and there are four of
  // them, so counting them would already fail the accepted sends below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, Send(ann, c.to, c.size).code);
  }
  // Quota 1000 KiB: 600 KiB live leaves room for 400 KiB.
  ASSERT_EQ(KT_SVR_RET_OK, Send(ann, {"bob@example.com"}, 600 * 1024).code);
  // 600 KiB is 614400 bytes, which leaves 409600 of 1024000. This asks for 409601, one byte too
  // many, yet well under the package limit, so the quota is what refuses it.
  EXPECT_EQ(KT_ERROR_OUT_OF_QUOTA, Send(ann, {"bob@example.com"}, 400 * 1024 + 1).code);
  EXPECT_EQ("400", KeepAlive(ann).Get("Quota"));
  ASSERT_EQ(KT_SVR_RET_OK, Send(ann, {"bob@example.com"}, 10).code);
  ASSERT_EQ(KT_SVR_RET_OK, Send(ann, {"bob@example.com"}, 10).code);
  // Accepted so far are the 600 KiB job and two of 10 bytes. The send refused for quota did not
  // count, so this one is the fourth.
  EXPECT_EQ(KT_SVR_RET_EXCEED_SEND_LIMIT, Send(ann, {"bob@example.com"}, 10).code);  // limit 3
  Fields wrong = {{"UID", ann},        {"Password", "bad"},         {"MachineID", "{M1}"},
                  {"FileSize", "1"},   {"Checksum", "1"},           {"EncryptAlg", "1"},
                  {"nReceivers", "1"}, {"ReceiverAcct", "b@x.y/PC"}};
  // The sender has already used up its sends, so this code also shows that the password is judged
  // before the send limit.
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR, Run("SendFile", wrong).code);
}

TEST_F(ControlServerTest, UploadThenKeepAliveAnnouncesTheJob) {
  std::string ann = SignUp("ann@example.com");
  std::string bob = SignUp("bob@example.com");
  std::string eve = SignUp("eve@example.com");
  // The receiver is written in another case than it was registered in, and the job must still
  // reach bob.
  Reply s = Send(ann, {"Bob@Example.com"}, 4321);
  std::string id = s.Get("JobId");
  EXPECT_EQ("0", KeepAlive(bob).Get("nMail"));  // not before the upload is complete
  EXPECT_EQ(KT_SVR_RET_TASK_BUSY, JobCommand("FileUploaded", ann, id).code);  // router holds nothing
  RouterHoldsAll(id);
  // A stranger, a receiver and an unknown job all get the same code, so the reply does not tell
  // whether a job exists. The made-up id has the 20 digits of a real one.
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR, JobCommand("FileUploaded", eve, id).code);
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR, JobCommand("FileUploaded", bob, id).code);
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR, JobCommand("FileUploaded", ann, "12345678901234567890").code);
  EXPECT_EQ(KT_SVR_RET_OK,
            JobCommand("FileUploaded", ann, id, {{"UserSubject", "s"}, {"UserMsg", "m"}}).code);
  // A client that lost the first reply may report again, so the repeat is answered with success
  // and not as an error.
  EXPECT_EQ(KT_SVR_RET_OK, JobCommand("FileUploaded", ann, id).code);  // a repeated report

  Reply k = KeepAlive(bob);
  ASSERT_EQ(KT_SVR_RET_OK, k.code);
  EXPECT_EQ("1", k.Get("nMail"));
  EXPECT_EQ("ann@example.com/PC", k.Get("SenderAcct"));
  // The receiver must be given the same router, times and key as the sender was, so these are
  // compared with the SendFile reply and not with fixed values.
  EXPECT_EQ(s.Get("DataRouterIP"), k.Get("DataRouterIP"));
  EXPECT_EQ(s.Get("DataRouterPort"), k.Get("DataRouterPort"));
  EXPECT_EQ("12345", k.Get("Checksum"));
  EXPECT_EQ("4321", k.Get("FileSize"));
  EXPECT_EQ(s.Get("BeginTime"), k.Get("BeginTime"));
  EXPECT_EQ(s.Get("ExpireTime"), k.Get("ExpireTime"));
  EXPECT_EQ("1", k.Get("EncryptAlg"));
  EXPECT_EQ(s.Get("EncryptKey"), k.Get("EncryptKey"));
  EXPECT_EQ(id, k.Get("JobId"));
  // The block ends with its JobId line; only the offer of waiting follows the described lines.
  ASSERT_GE(k.lines.size(), 2u);
  // The assertion above comes first because size() is unsigned: with fewer than two lines, size()
  // - 2 would wrap round to a huge index.
  EXPECT_EQ("JobId", k.lines[k.lines.size() - 2].first);
  EXPECT_EQ("Wait", k.lines.back().first);
  // The job is announced to its receiver alone, neither to a stranger nor back to the sender.
  EXPECT_EQ("0", KeepAlive(eve).Get("nMail"));
  EXPECT_EQ("0", KeepAlive(ann).Get("nMail"));
}

TEST_F(ControlServerTest, FileReceivedOnlyByAReceiver) {
  std::string ann = SignUp("ann@example.com");
  std::string bob = SignUp("bob@example.com");
  std::string cat = SignUp("cat@example.com");
  std::string eve = SignUp("eve@example.com");
  // This job stays without an upload for the whole test. It also matters at the end, where it must
  // not be among the packages to delete.
  Reply early = Send(ann, {"bob@example.com"});
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR, JobCommand("FileReceived", bob, early.Get("JobId")).code);  // not uploaded

  std::string id = Uploaded(ann, {"bob@example.com", "cat@example.com"});
  struct Case {
    const char* name;
    std::string uid;
    int code;
  } cases[] = {{"stranger", eve, KT_SVR_RET_PASSWD_ERR},
               {"sender", ann, KT_SVR_RET_PASSWD_ERR},
               {"receiver", bob, KT_SVR_RET_OK},
               {"receiver again", bob, KT_SVR_RET_OK}};
  // The order matters: bob's second report comes after his first was accepted, and it must succeed
  // again without finishing the job for cat.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, JobCommand("FileReceived", c.uid, id, {{"MachineID", "{M1}"}}).code);
  }
  // A receiver who has reported is no longer offered the job, while the other one still is.
  EXPECT_EQ("0", KeepAlive(bob).Get("nMail"));
  EXPECT_EQ("1", KeepAlive(cat).Get("nMail"));
  JobRecord j;
  ASSERT_EQ(kStoreOk, server_->storage().FindJob(id, j));
  EXPECT_EQ(kJobUploaded, j.state);  // cat still waits: the package stays
  EXPECT_EQ(KT_SVR_RET_OK, JobCommand("FileReceived", cat, id).code);
  ASSERT_EQ(kStoreOk, server_->storage().FindJob(id, j));
  // The last outstanding receiver finishes the job, and only then may its package go.
  EXPECT_EQ(kJobFinished, j.state);
  std::vector<JobRecord> doomed;
  ASSERT_EQ(kStoreOk, server_->storage().ListPackagesToDelete(0, time(nullptr), doomed));
  // Exactly one, so the job that was never uploaded is not listed along with the finished one.
  ASSERT_EQ(1u, doomed.size());
  EXPECT_EQ(id, doomed[0].jobId);
}

TEST_F(ControlServerTest, CancelJobBySenderAndByReceiver) {
  std::string ann = SignUp("ann@example.com");
  std::string bob = SignUp("bob@example.com");
  std::string cat = SignUp("cat@example.com");
  std::string eve = SignUp("eve@example.com");
  std::string id = Uploaded(ann, {"bob@example.com", "cat@example.com"});
  struct Case {
    const char* name;
    std::string uid;
    Fields line;
    int code;
  } refusals[] = {{"stranger as sender", eve, {{"Upload", "1"}}, KT_SVR_RET_PASSWD_ERR},
                  {"stranger as receiver", eve, {{"Download", "1"}}, KT_SVR_RET_PASSWD_ERR},
                  {"receiver as sender", bob, {{"Upload", "1"}}, KT_SVR_RET_PASSWD_ERR},
                  {"sender as receiver", ann, {{"Download", "1"}}, KT_SVR_RET_PASSWD_ERR}};
  // The Upload or Download line says in which role the caller cancels, and the server must check
  // that role against the job. None of these attempts may change the job, since the steps below
  // rely on both receivers still being on it.
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, JobCommand("CancelJob", c.uid, id, c.line).code);
  }
  // bob withdraws only himself; cat still sees the job.
  EXPECT_EQ(KT_SVR_RET_OK, JobCommand("CancelJob", bob, id, {{"Download", "1"}}).code);
  EXPECT_EQ("0", KeepAlive(bob).Get("nMail"));
  EXPECT_EQ("1", KeepAlive(cat).Get("nMail"));
  // Having withdrawn, bob counts as a stranger to this job and can no longer report it received.
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR, JobCommand("FileReceived", bob, id).code);
  // The sender cancels the whole job.
  EXPECT_EQ(KT_SVR_RET_OK, JobCommand("CancelJob", ann, id, {{"Upload", "1"}}).code);
  EXPECT_EQ("0", KeepAlive(cat).Get("nMail"));
  // After the sender's cancel a receiver cannot finish the job, so it stays cancelled, as the
  // state check below confirms.
  EXPECT_EQ(KT_SVR_RET_PASSWD_ERR, JobCommand("FileReceived", cat, id).code);
  EXPECT_EQ(KT_SVR_RET_OK, JobCommand("CancelJob", ann, id, {{"Upload", "1"}}).code);  // repeated
  JobRecord j;
  ASSERT_EQ(kStoreOk, server_->storage().FindJob(id, j));
  EXPECT_EQ(kJobCancelled, j.state);
  // A cancelled job frees its quota.
  EXPECT_EQ("1000", KeepAlive(ann).Get("Quota"));
}

TEST_F(ControlServerTest, VersionAndUnservedCommands) {
  std::string uid = SignUp("ann@example.com");
  // Exchange is called directly because Run offers no way to change the version. The credentials
  // are good, so the old version alone is the reason for the refusal.
  EXPECT_EQ(KT_SVR_RET_NEED_SW_UPGRADE,
            Exchange(port_, anchor_, "KeepAlive", {{"UID", uid}, {"Password", "secret"}}, "1.7").code);
  // Here the version is current and the command is one the server does not serve; the client gets
  // the same upgrade code.
  EXPECT_EQ(KT_SVR_RET_NEED_SW_UPGRADE, Run("UpdateProfile", {{"UID", uid}, {"Password", "secret"}}).code);
}

TEST_F(ControlServerTest, TlsOlderThan12IsRefused) {
  // Passing a maximum version also makes TlsConn lower its own minimum version and security level.
  // Without that the client's library could refuse TLS 1.1 by itself and the test would say
  // nothing about the server.
  control_peer::TlsConn old(port_, anchor_, "localhost", TLS1_1_VERSION);
  EXPECT_FALSE(old.ok());
  // All these connections go to loopback; the host argument only changes the name the client sends
  // and checks in the certificate. The address and the configured public host must both be
  // covered.
  control_peer::TlsConn byIp(port_, anchor_, "127.0.0.1");
  EXPECT_TRUE(byIp.ok());
  control_peer::TlsConn byName(port_, anchor_, "cargolane.test");
  EXPECT_TRUE(byName.ok());
  // The client's own name check fails here, which also shows that the successes above are not due
  // to a check that accepts everything.
  control_peer::TlsConn otherName(port_, anchor_, "elsewhere.test");
  EXPECT_FALSE(otherName.ok());
}

TEST_F(ControlServerTest, IdleConnectionsDoNotHoldUpOthers) {
  // One io thread, 40 peers that connect and say nothing: exchanges from 8 threads still run.
  server_.reset();
  ServerConfig cfg = TestConfig(box_.Path("data2"));
  cfg.ioThreads = 1;
  // Twice the ten seconds allowed below, so a server that sat out this timeout on even one idle
  // peer would miss the bound.
  cfg.exchangeTimeoutSeconds = 20;
  StartWith(cfg);
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = control_peer::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::vector<std::string> uids;
  // The accounts are made one after another before the clock starts, so registration does not
  // count towards the time limit.
  for (int i = 0; i < 8; ++i) uids.push_back(SignUp("user" + std::to_string(i) + "@example.com"));
  std::atomic<int> served{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is shared by reference, which holds because every thread is joined before those variables go
    // away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Each thread has its own account and machine, so no thread gets another one logged off. 8
        // threads with 5 calls each make the 40 expected below.
        if (KeepAlive(uids[t], "secret", "{T" + std::to_string(t) + "}").code == KT_SVR_RET_OK) ++served;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(40, served.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  for (int fd : idle) close(fd);
}

TEST_F(ControlServerTest, ConnectionsBeyondTheLimitAreClosed) {
  server_.reset();
  ServerConfig cfg = TestConfig(box_.Path("data3"));
  cfg.maxConnections = 3;
  StartWith(cfg);
  std::vector<int> idle;
  // These stay silent, so each holds its slot without completing a handshake.
  for (int i = 0; i < 3; ++i) idle.push_back(control_peer::ConnectLoopback(port_));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all three accepted
  control_peer::TlsConn refused(port_, anchor_);
  // The kernel may complete the TCP connect before the server turns the peer away, so the check is
  // on the TLS handshake.
  EXPECT_FALSE(refused.ok());
  for (int fd : idle) close(fd);
  bool served = false;
  // The server frees a slot only once it notices the close, so the request is repeated, with up to
  // 50 pauses of 50 ms, or 2.5 seconds of waiting in all. The loop stops at the first success,
  // because registering the address again would give another code.
  for (int i = 0; i < 50 && !served; ++i) {
    served = Run("Register", {{"Password", "pw"}, {"EMAIL", "late@example.com"}}).code == KT_SVR_RET_OK;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

}  // namespace
