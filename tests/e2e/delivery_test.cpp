// End to end on loopback: one cargolane-server, two cargolane-cli engines with their own mail
// roots and settings. Clients reach the data router through a relay that passes the traffic
// unchanged unless a test slows it to catch a transfer midway.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "e2e/e2e_env.h"
#include "e2e/e2e_fixture.h"
#include "model/codes.h"
#include "model/globals.h"
#include "model/job.h"
#include "store/job_info.h"
#include "support/sandbox.h"
#include "support/server_process.h"

namespace {

using e2e::Client;
using e2e::InfoStatus;
using e2e::Slurp;
using e2e::Tree;
using e2e::WaitFor;
namespace fs = std::filesystem;

// The fixture puts a relay between the clients and the server's router, so a test can slow or cut
// a transfer without touching either program. SetUp starts the server, points the relay at it and
// signs up one sender and one receiver, so each test begins with two working accounts and empty
// mail folders. Tests then run single commands through Client::Run or a background engine through
// StartEngine, and check the result in the mail roots on disk.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing_support::ServerProcess>(e2e::ServerBinary(), sandbox_.Path("server"));
    fs::create_directories(sandbox_.Path("server"));
    relay_ = std::make_unique<e2e::RouterRelay>();
    ASSERT_NE(relay_->port(), 0);
    // A scrypt cost of 16 keeps password hashing quick, and the web and echo listeners stay off
    // because most tests do not need them. The router argument has the form listen address, equals
    // sign, address told to clients.
    std::vector<std::string> args = {"--control",  "127.0.0.1:0", "--router", "127.0.0.1:0=" + RelayAddress(),
                                     "--web",      "off",         "--echo",   "off",
                                     "--scrypt-n", "16",          "--quiet",  "1"};
    // A derived fixture's extra settings go last, after the common ones, and must already be in
    // serverArgs_ when this runs.
    args.insert(args.end(), serverArgs_.begin(), serverArgs_.end());
    ASSERT_TRUE(server_->StartWith(args)) << server_->Output();
    relay_->SetTarget(server_->Port("router", 0));
    sender_ = std::make_unique<Client>(sandbox_.Path("ann"), "ann@example.net");
    receiver_ = std::make_unique<Client>(sandbox_.Path("bob"), "bob@example.org");
    for (Client* c : {sender_.get(), receiver_.get()}) {
      SetUpClient(c);
      // An ASSERT inside SetUpClient leaves only that helper, not SetUp. Without this check the
      // second client would be set up, and the test body run on, after the first one failed.
      if (HasFatalFailure()) return;
    }
  }

  // Takes one client from an empty directory to a signed-up account. The mail root and the service
  // settings are written first because signup is the first command here that talks to the server.
  void SetUpClient(Client* c) {
    std::string out;
    std::string err;
    ASSERT_EQ(c->Run({"set-root", c->MailRoot()}, &out, &err), 0) << err;
    ASSERT_EQ(c->Run({"config", "set", "Service/ControlHost", "127.0.0.1"}, &out, &err), 0) << err;
    // The control port is known only once the server runs, so it is read back from the server
    // object instead of being a constant.
    ASSERT_EQ(c->Run({"config", "set", "Service/ControlPort", std::to_string(server_->Port("control"))}, &out,
                     &err),
              0)
        << err;
    ASSERT_EQ(c->Run({"config", "set", "Service/TrustAnchor", sandbox_.Path("server/ca.pem")}, &out, &err), 0)
        << err;
    ASSERT_EQ(c->Run({"signup", "--email", c->email(), "--first", "Test", "--last", "Person"}, &out, &err,
                     {{"CARGOLANE_PASSWORD", "pw" + c->email().substr(0, 3)}}),
              0)
        << err;
    EXPECT_EQ(out, "Ok, you're ready to make big things happen with Cargolane.\n");
  }

  // The address the clients are told for the router: the relay's.
  std::string RelayAddress() const { return "127.0.0.1:" + std::to_string(relay_->port()); }

  // The relay's rate while a test catches a transfer midway: a package of a few MiB takes many
  // seconds, however fast loopback is, and the first bytes still arrive within a second.
  static constexpr long kCatchRate = 150000;

  // Members are destroyed in reverse order, so the clients go first and kill their engines, then
  // the server and the relay go, and the sandbox that holds all their directories goes last. Keep
  // the sandbox as the first member.
  testing_support::Sandbox sandbox_;
  std::unique_ptr<e2e::RouterRelay> relay_;
  std::vector<std::string> serverArgs_;  // added to the server's settings by SetUp
  std::unique_ptr<testing_support::ServerProcess> server_;
  std::unique_ptr<Client> sender_;
  std::unique_ptr<Client> receiver_;
};

// Sends a nested folder and two files from one engine to the other, then checks the letter, the
// file tree, both job folders, the contact list and the list and extract commands against what was
// sent.
TEST_F(DeliveryTest, FilesAndNestedFolderArriveByteIdentical) {
  const std::string src = sandbox_.Path("payload");
  fs::create_directories(src + "/Ordner ü/tiefer/leer");
  e2e::Child writer;
  {
    std::ofstream(src + "/Ordner ü/tiefer/zero.bin", std::ios::binary);
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete on disk before the send command reads them.
    std::ofstream(src + "/Ordner ü/name with spaces.txt", std::ios::binary) << "spaces and UTF-8 ✓\n";
    std::string big(700000, '\0');
    // The first term repeats every 256 bytes, and mixing in the shifted index stretches the
    // pattern to 32768 bytes, so most misplaced blocks change the content. For example, byte 0 is
    // 0x00, while byte 128 is 0x80 from the product, XORed with 1, which gives 0x81.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 7));
    std::ofstream(src + "/big.bin", std::ios::binary) << big;
    std::ofstream(src + "/small.txt", std::ios::binary) << "small";
  }
  std::string out;
  std::string err;
  ASSERT_EQ(sender_->Run({"send", "--to", "Bob <bob@example.org>", "--subject", "Holiday", "--message",
                          "Two lines\nof text", src + "/Ordner ü", src + "/big.bin", src + "/small.txt"},
                         &out, &err),
            0)
      << err;
  ASSERT_EQ(sender_->Jobs("Outgoing").size(), 1u);
  // A leading Q marks a job the service has not named yet. Once it is announced, its directory
  // takes the numeric job id, which other tests wait for by looking for a leading digit.
  EXPECT_EQ(sender_->Jobs("Outgoing")[0][0], 'Q');

  ASSERT_TRUE(sender_->StartEngine());
  ASSERT_TRUE(receiver_->StartEngine());
  const bool arrived = WaitFor(
      [&] {
        auto inbox = receiver_->Jobs("Inbox");
        auto sent = sender_->Jobs("Sent");
        if (inbox.size() != 1 || sent.size() != 1) return false;
        // An entry in Inbox alone is not enough to stop waiting: the info file must have reached
        // its final status and the last attachment named on the command line must be unpacked, or
        // the engines could be stopped with work still open.
        return InfoStatus(receiver_->Folder("Inbox") + "/" + inbox[0]) == JOB_REPORTED &&
               fs::exists(receiver_->Folder("Inbox") + "/" + inbox[0] + "/files/small.txt");
      },
      60);
  // Both engines are stopped before the assertion on arrived, so that a failure message can print
  // their whole output. The Child objects stay readable after the processes have ended.
  EXPECT_EQ(sender_->StopEngine(), 0) << sender_->engine()->Err();
  EXPECT_EQ(receiver_->StopEngine(), 0) << receiver_->engine()->Err();
  ASSERT_TRUE(arrived) << "sender:\n"
                       << sender_->engine()->Out() << sender_->engine()->Err() << "\nreceiver:\n"
                       << receiver_->engine()->Out() << receiver_->engine()->Err();

  const std::string jobId = receiver_->Jobs("Inbox")[0];
  const std::string inbox = receiver_->Folder("Inbox") + "/" + jobId;
  // The letter file holds the subject as its first line and the message text after it, with no
  // newline added at the end.
  EXPECT_EQ(Slurp(inbox + "/letter"), "Holiday\nTwo lines\nof text");
  // The payload folder holds exactly the three items that were sent, and each arrives under its
  // last path component, so the two trees can be compared directly. Tree records folders as
  // "<dir>", which lets the comparison notice a lost empty folder too.
  auto expected = Tree(src);
  auto got = Tree(inbox + "/files");
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.count("Ordner ü/tiefer/leer"), 1u);
  EXPECT_EQ(got["Ordner ü/tiefer/zero.bin"], "");

  // The sender keeps the job in "Sent" without its package; both info files reached their end.
  ASSERT_EQ(sender_->Jobs("Sent"), std::vector<std::string>{jobId});
  const std::string sent = sender_->Folder("Sent") + "/" + jobId;
  EXPECT_FALSE(fs::exists(sent + "/data"));
  EXPECT_EQ(InfoStatus(sent), JOB_REPORTED);
  EXPECT_EQ(InfoStatus(inbox), JOB_REPORTED);
  EXPECT_TRUE(sender_->Jobs("Outgoing").empty());
  EXPECT_TRUE(receiver_->Jobs("Incoming").empty());

  // The sender's contact file lists its own account as well as the receiver's, one per line, with
  // the address and the account separated by a tab.
  const std::string contacts = Slurp(sender_->MailRoot() + "/ktcontacts.info");
  EXPECT_EQ(contacts, "ann@example.net\tann@example.net/PC\nbob@example.org\tbob@example.org/PC\n");

  // The command-line views of the delivered message.
  ASSERT_EQ(receiver_->Run({"list", "Inbox"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("*\t" + jobId + "\tann@example.net\tHoliday\t"), std::string::npos) << out;
  ASSERT_EQ(receiver_->Run({"extract", "--to", sandbox_.Path("saved"), "Inbox", jobId}, &out, &err), 0)
      << err;
  // Extracting to a new folder must give the same tree as the Inbox copy, including the empty
  // folder and the zero-byte file.
  EXPECT_EQ(Tree(sandbox_.Path("saved")), expected);
}

TEST_F(DeliveryTest, CommandsReportFailuresOnOneLineWithAFailingStatus) {
  // "{log}" stands for the pointer to the log that failures after the log's start carry; a usage
  // error is its line and then the command's usage line.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The table expects 1 when a well-formed command cannot be carried out and 2 when the command
    // line itself is wrong, such as an unknown command, option or folder.
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"self-send",
       {"send", "--to", "ANN@example.net", "--subject", "s"},
       1,
       "cargolane-cli: you cannot send a message to yourself (ann@example.net); give another receiver with "
       "--to{log}\n"},
      {"missing attachment",
       {"send", "--to", "bob@example.org", "/nonexistent/file"},
       1,
       "cargolane-cli: no file or folder /nonexistent/file\n"},
      {"signup twice",
       {"signup", "--email", "ann@example.net", "--first", "A", "--last", "B"},
       1,
       "cargolane-cli: ann@example.net is already in this mail store's accounts (see the accounts command){log}\n"},
      {"special character in a name",
       {"signup", "--email", "new@example.net", "--first", "A B", "--last", "C"},
       1,
       "cargolane-cli: a name holds one of the characters `!#$%^&*()+~={}|[]:;'<>?,/  (or a blank); give it "
       "without them{log}\n"},
      {"unknown command", {"frobnicate"}, 2,
       "cargolane-cli: unknown command \"frobnicate\"; cargolane-cli --help lists the commands\n"},
      {"unknown option", {"list", "--bogus", "Inbox"}, 2,
       "cargolane-cli: unknown option --bogus; see the command's --help\n"
       "usage: cargolane-cli list [OPTIONS] FOLDER\n"},
      {"unknown folder", {"list", "Trash"}, 2,
       "cargolane-cli: no folder Trash; give Inbox, Sent, Incoming, Outgoing or Drafts\n"},
  };
  const std::string log = " (more in " + sender_->MailRoot() + "/log1.dat)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::string err;
    EXPECT_EQ(sender_->Run(c.args, &out, &err, {{"CARGOLANE_PASSWORD", "x"}}), c.status);
    std::string want = c.err;
    // The 5 is the length of "{log}". Cases without the marker are compared as written, which also
    // checks that their first words carry no log pointer in between.
    if (size_t at = want.find("{log}"); at != std::string::npos) want.replace(at, 5, log);
    // Only the start of the error text is compared, so lines that follow the expected ones, such
    // as a pointer to the command's help, do not fail the case.
    EXPECT_EQ(err.substr(0, want.size()), want);
  }
  // The refused sends must not leave a half-made job behind, since a running engine would pick up
  // whatever lies in Outgoing.
  EXPECT_TRUE(sender_->Jobs("Outgoing").empty());
  std::string out;
  EXPECT_EQ(sender_->Run({"send", "--help"}, &out), 0);
  EXPECT_EQ(out.rfind("usage: cargolane-cli send", 0), 0u) << out;
}

// Maps an outgoing folder at the sender and an incoming one at the receiver, drops a file into the
// first and waits until it appears in the second, with no send command involved.
TEST_F(DeliveryTest, FolderSyncSendsADroppedFileAndFilesItAtTheReceiver) {
  const std::string dropBox = sandbox_.Path("drop box");
  const std::string landing = sandbox_.Path("from ann");
  fs::create_directories(dropBox);
  fs::create_directories(landing);
  std::string out;
  std::string err;
  ASSERT_EQ(
      sender_->Run({"map", "add", "--out", "--accounts", "bob@example.org", "--folder", dropBox}, &out, &err),
      0)
      << err;
  // The sender's address is given in mixed case here, while the account is all lower case, so the
  // filing at the end also shows that the mapping matches without regard to case.
  ASSERT_EQ(receiver_->Run({"map", "add", "--in", "--accounts", "Ann@Example.net", "--folder", landing}, &out,
                           &err),
            0)
      << err;
  ASSERT_EQ(sender_->Run({"map", "list"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "out\t" + dropBox + "\tbob@example.org\n");

  ASSERT_TRUE(sender_->StartEngine());
  ASSERT_TRUE(receiver_->StartEngine());
  // The file is dropped only after both engines have started, so a running engine has to notice
  // it.
  std::ofstream(dropBox + "/report.txt", std::ios::binary) << "quarterly figures";
  const bool filed = WaitFor(
      [&] {
        // Slurp returns an empty string for a missing file, so comparing the content covers both
        // existence and completeness. The wait for an empty Temp folder keeps the receiver from
        // being stopped while it still has work there.
        return e2e::Slurp(landing + "/report.txt") == "quarterly figures" &&
               receiver_->Jobs("Inbox").size() == 1 && receiver_->Jobs("Temp").empty();
      },
      90);
  EXPECT_EQ(sender_->StopEngine(), 0);
  EXPECT_EQ(receiver_->StopEngine(), 0);
  ASSERT_TRUE(filed) << "sender:\n"
                     << sender_->engine()->Out() << sender_->engine()->Err() << "\nreceiver:\n"
                     << receiver_->engine()->Out() << receiver_->engine()->Err();
  // Sent once, then removed from the drop box.
  EXPECT_FALSE(fs::exists(dropBox + "/report.txt"));
  EXPECT_EQ(sender_->Jobs("Sent").size(), 1u);
  const std::string inbox = receiver_->Folder("Inbox") + "/" + receiver_->Jobs("Inbox")[0];
  EXPECT_EQ(InfoStatus(inbox), JOB_REPORTED);
}

// The size of the first file named name below dir, -1 when there is none.
int64_t FindFileSize(const std::string& dir, const std::string& name) {
  // A folder that is missing or cannot be opened sets ec, which ends the loop, and the result is
  // then -1 as for a name that was not found. Callers polling for a file that does not exist yet
  // rely on this.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == name && it->is_regular_file()) return static_cast<int64_t>(it->file_size());
  }
  return -1;
}

// A service without the router window: the clients go one step at a time. The relay is slowed
// only while a transfer is to be caught midway, and runs at full speed for the rest. (Both forms
// are also killed midway in crash_resume_test.cpp.)
class OneStepDeliveryTest : public DeliveryTest {
 protected:
  void SetUp() override {
    // This has to come before the base SetUp, which copies serverArgs_ into the command line and
    // starts the server.
    serverArgs_ = {"--router-window", "0"};
    DeliveryTest::SetUp();
  }
};

// Kills each side once in mid-transfer and restarts it. The partial file, on the router and then
// at the receiver, must never get shorter than it was at the kill, and the final file must equal
// the source.
TEST_F(OneStepDeliveryTest, KilledSenderAndReceiverResumeFromTheConfirmedOffsets) {
  const std::string src = sandbox_.Path("large.bin");
  // Noise does not compress, so the package stays about as long as the file, 16 << 20 = 16777216
  // bytes. A compressible file would shrink and might finish before the kill.
  e2e::WriteNoise(src, 16u << 20, 12345);
  std::string out;
  std::string err;
  ASSERT_EQ(sender_->Run({"send", "--to", "bob@example.org", "--subject", "Large", src}, &out, &err), 0)
      << err;
  const std::string qName = sender_->Jobs("Outgoing")[0];
  // The size is taken before the engine starts, while the directory still has its queued name;
  // once the job is announced that path is gone.
  const int64_t packageSize =
      static_cast<int64_t>(fs::file_size(sender_->Folder("Outgoing") + "/" + qName + "/data"));

  // The sender is killed while the router holds part of the package.
  relay_->SetRate(kCatchRate);
  ASSERT_TRUE(sender_->StartEngine({"--quiet"}));
  std::string jobId;
  int64_t routerHeld = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto jobs = sender_->Jobs("Outgoing");
        // The cast is needed because std::isdigit is undefined for negative values, which a plain
        // char can hold.
        if (jobs.size() != 1 || !std::isdigit(static_cast<unsigned char>(jobs[0][0]))) return false;
        jobId = jobs[0];
        // The router keeps the package in a file named by the job id, so its size shows how much
        // has arrived. Only a size strictly between zero and the full package counts as midway.
        routerHeld = FindFileSize(server_->dir(), jobId);
        return routerHeld > 0 && routerHeld < packageSize;
      },
      60))
      << "router holds " << routerHeld << " of " << packageSize;
  sender_->engine()->Kill();
  ASSERT_FALSE(relay_->Connections().empty()) << "the upload bypassed the slowed relay";
  // Measured again after the kill, because the router may have taken in more bytes since the last
  // poll. This later value is the floor for the check after the restart.
  const int64_t heldAtKill = FindFileSize(server_->dir(), jobId);
  ASSERT_LT(heldAtKill, packageSize) << "the upload ended before the sender was killed";
  ASSERT_EQ(sender_->Jobs("Outgoing"), std::vector<std::string>{jobId});
  ASSERT_TRUE(fs::exists(sender_->Folder("Outgoing") + "/" + jobId + "/data"));

  // Restarted, it completes; the router's package only ever grows.
  relay_->SetRate(0);
  ASSERT_TRUE(sender_->StartEngine({"--quiet"}));
  int64_t lowest = heldAtKill;
  const bool uploaded = WaitFor(
      [&] {
        int64_t held = FindFileSize(server_->dir(), jobId);
        // A size of -1 means no such file was found at that moment and is ignored. Any smaller
        // real size is kept: with 600000 bytes held at the kill, an upload starting over from 0
        // would pull lowest below 600000 and fail the comparison.
        if (held >= 0 && held < lowest) lowest = held;
        return sender_->Jobs("Sent").size() == 1;
      },
      90);
  EXPECT_EQ(sender_->StopEngine(), 0);
  ASSERT_TRUE(uploaded) << sender_->engine()->Err();
  EXPECT_EQ(lowest, heldAtKill);

  // The receiver is killed while its "data" holds part of the package.
  const std::string incoming = receiver_->Folder("Incoming") + "/" + jobId;
  // The receiver has not run before in this test, so slowing the relay here covers its download
  // from the first byte.
  relay_->SetRate(kCatchRate);
  ASSERT_TRUE(receiver_->StartEngine({"--quiet"}));
  int64_t localHeld = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::error_code ec;
        localHeld = static_cast<int64_t>(fs::file_size(incoming + "/data", ec));
        return !ec && localHeld > 0 && localHeld < packageSize;
      },
      60))
      << "receiver holds " << localHeld;
  receiver_->engine()->Kill();
  // Kill waits for the process to end, so nothing writes to the file any more and this length is
  // final.
  const int64_t downloadedAtKill = static_cast<int64_t>(fs::file_size(incoming + "/data"));
  ASSERT_LT(downloadedAtKill, packageSize) << "the download ended before the receiver was killed";

  // Restarted, it continues from its file's length: the file never shrinks, and what arrives is
  // the sender's package byte for byte.
  relay_->SetRate(0);
  ASSERT_TRUE(receiver_->StartEngine({"--quiet"}));
  int64_t smallest = downloadedAtKill;
  const bool received = WaitFor(
      [&] {
        std::error_code ec;
        int64_t held = static_cast<int64_t>(fs::file_size(incoming + "/data", ec));
        // Once the job leaves Incoming the path no longer exists and ec is set, so that poll must
        // not count as a shrunken file.
        if (!ec) smallest = std::min(smallest, held);
        auto inbox = receiver_->Jobs("Inbox");
        return inbox.size() == 1 &&
               fs::exists(receiver_->Folder("Inbox") + "/" + inbox[0] + "/files/large.bin");
      },
      90);
  EXPECT_EQ(receiver_->StopEngine(), 0);
  ASSERT_TRUE(received) << receiver_->engine()->Err();
  EXPECT_EQ(smallest, downloadedAtKill);
  // Lengths alone would not show a resume at a wrong offset; comparing the bytes covers the joins
  // of both the upload and the download.
  EXPECT_EQ(Slurp(receiver_->Folder("Inbox") + "/" + jobId + "/files/large.bin"), Slurp(src));
}

// Kills the server in the middle of an upload while the sender's engine keeps running, brings it
// back on the same ports and data directory, and expects the message to reach the receiver without
// restarting the sender.
TEST_F(OneStepDeliveryTest, TransferCompletesAcrossAServerRestart) {
  // The server runs on fixed ports from here on, so that its restart keeps the addresses the
  // clients and the job hold; clients still reach the router through the relay.
  const std::string control = "127.0.0.1:" + std::to_string(server_->Port("control"));
  const std::string router = "127.0.0.1:" + std::to_string(server_->Port("router", 0)) + "=" + RelayAddress();
  // The fixture's server has to be gone before another one can take over its ports and its data
  // directory. Both port numbers were read above while it was still running.
  server_->Kill();
  const std::string dir = server_->dir();
  // Starts a server directly as a Child, so serverArgs_ does not apply and the window setting is
  // repeated in the arguments. The number n gives each run its own output file.
  auto startServer = [&](e2e::Child* child, int n) {
    // The server writes this file when it starts, and its reappearance is the sign of readiness. A
    // leftover from the previous run would end the wait at once.
    fs::remove(dir + "/ports");
    if (!child->Start({e2e::ServerBinary(), "--data", dir, "--control", control, "--router", router, "--web",
                       "off", "--echo", "off", "--scrypt-n", "16", "--quiet", "1", "--router-window", "0"},
                      {}, dir + "/run" + std::to_string(n) + ".out")) {
      return false;
    }
    return WaitFor([&] { return fs::exists(dir + "/ports"); }, 30);
  };
  e2e::Child first;
  ASSERT_TRUE(startServer(&first, 1)) << first.Err();

  const std::string src = sandbox_.Path("large.bin");
  e2e::WriteNoise(src, 16u << 20, 777);
  std::string out;
  std::string err;
  ASSERT_EQ(sender_->Run({"send", "--to", "bob@example.org", "--subject", "Restart", src}, &out, &err), 0)
      << err;
  const std::string qName = sender_->Jobs("Outgoing")[0];
  const int64_t packageSize =
      static_cast<int64_t>(fs::file_size(sender_->Folder("Outgoing") + "/" + qName + "/data"));

  relay_->SetRate(kCatchRate);
  // Started without --quiet, unlike most engines in these tests, because the progress lines it
  // prints are checked at the end.
  ASSERT_TRUE(sender_->StartEngine());
  int64_t held = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto jobs = sender_->Jobs("Outgoing");
        if (jobs.size() != 1 || !std::isdigit(static_cast<unsigned char>(jobs[0][0]))) return false;
        held = FindFileSize(dir, jobs[0]);
        return held > 0 && held < packageSize;
      },
      60));
  first.Kill();
  ASSERT_LT(FindFileSize(dir, sender_->Jobs("Outgoing")[0]), packageSize)
      << "the upload ended before the restart";
  relay_->CutAll();
  // Leaves the sender without a server for a full second, so it has to cope with an outage and not
  // just a dropped connection.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  e2e::Child second;
  ASSERT_TRUE(startServer(&second, 2)) << second.Err();
  // Full speed returns only after the restart, so the upload cannot have finished before the
  // server was killed.
  relay_->SetRate(0);

  ASSERT_TRUE(receiver_->StartEngine({"--quiet"}));
  const bool delivered = WaitFor(
      [&] {
        auto inbox = receiver_->Jobs("Inbox");
        return sender_->Jobs("Sent").size() == 1 && inbox.size() == 1 &&
               fs::exists(receiver_->Folder("Inbox") + "/" + inbox[0] + "/files/large.bin");
      },
      120);
  EXPECT_EQ(sender_->StopEngine(), 0);
  EXPECT_EQ(receiver_->StopEngine(), 0);
  ASSERT_TRUE(delivered) << sender_->engine()->Err() << receiver_->engine()->Err();
  const std::string jobId = receiver_->Jobs("Inbox")[0];
  EXPECT_EQ(Slurp(receiver_->Folder("Inbox") + "/" + jobId + "/files/large.bin"), Slurp(src));
  // The engine printed the job's progress while it ran ("\"<subject>\" upload <percent>% <done> of
  // <size>", plain lines without a terminal) and the line of its end.
  const std::string progress = sender_->engine()->Out();
  // Matches a line such as "Restart" upload 12% 1.9 MiB of 16.0 MiB, with the subject in quotes.
  // The unit pattern also accepts plain B and forms like KB.
  const std::regex line("\"[^\"]*\" upload [0-9]+% [0-9.]+ [KMG]?i?B of [0-9.]+ [KMG]?i?B");
  EXPECT_TRUE(std::regex_search(progress, line)) << progress;
  EXPECT_NE(std::string::npos, progress.find("sent to bob@example.org")) << progress;
  second.Kill();
}

// Writes a received message straight into the Inbox, with no engine or transfer, so that its
// sender and letter can hold bytes of the test's choosing.
TEST_F(DeliveryTest, ShowAndListPrintNoControlCharactersOfAReceivedMessage) {
  const std::string dir = receiver_->Folder("Inbox") + "/12345";
  fs::create_directories(dir);
  Job job;
  InitJob(&job);
  job.jobId = "12345";
  // ESC [2J is the terminal sequence that clears the screen; printed raw, it would act on the
  // reader's terminal.
  job.senderEmail = "evil\x1b[2J@example.net";
  job.nReceivers = 1;
  job.receiverEmail[0] = "bob@example.org";
  job.receiverAcct[0] = "bob@example.org/PC";
  ASSERT_EQ(WriteJobInfo(&job, dir + "/info"), 0);
  FreeJob(&job);
  // ESC ]0; up to the BEL character sets a terminal's window title. The body adds a tab, which is
  // expected to survive, and a carriage return, which is not.
  std::ofstream(dir + "/letter", std::ios::binary) << "Hi\x1b]0;owned\x07\nline\ttab\rback\n";
  std::string out;
  std::string err;
  ASSERT_EQ(receiver_->Run({"show", "Inbox", "12345"}, &out, &err), 0) << err;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  // Each control character becomes one question mark and the printable rest of the sequence stays,
  // so ESC [2J is shown as ?[2J.
  EXPECT_NE(out.find("From:     evil?[2J@example.net\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Subject:  Hi?]0;owned?\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nline\ttab?back\n"), std::string::npos) << out;
  ASSERT_EQ(receiver_->Run({"list", "Inbox"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("*\t12345\tevil?[2J@example.net\tHi?]0;owned?\t"), std::string::npos) << out;
  // JSON escapes the control characters, and a subject that is not UTF-8 (Latin-1 here) is
  // written with replacement characters instead of failing.
  fs::create_directories(receiver_->Folder("Inbox") + "/12346");
  // The copied info file still holds job id 12345, so the show command below can only find this
  // message by its directory name.
  fs::copy_file(dir + "/info", receiver_->Folder("Inbox") + "/12346/info");
  std::ofstream(receiver_->Folder("Inbox") + "/12346/letter", std::ios::binary) << "Caf\xe9 cr\xe8me\nbody\n";
  ASSERT_EQ(receiver_->Run({"list", "--json", "Inbox"}, &out, &err), 0) << err;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_NE(out.find("\\u001b"), std::string::npos) << out;
  // Each of the two Latin-1 bytes, E9 and E8, turns into U+FFFD, which is EF BF BD in UTF-8, while
  // the ASCII around them stays.
  EXPECT_NE(out.find("Caf\xef\xbf\xbd cr\xef\xbf\xbdme"), std::string::npos) << out;
  // Two messages must give exactly two newlines: one JSON object per line, with the line breaks
  // inside the letters escaped or left out.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  ASSERT_EQ(receiver_->Run({"show", "--json", "Inbox", "12346"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("\"subject\":\"Caf\xef\xbf\xbd cr\xef\xbf\xbdme\""), std::string::npos) << out;
}

// Checks both ends of a password change: the server must accept only the new password, and the
// account file must hold it so that later commands work without asking.
TEST_F(DeliveryTest, PasswordChangeReachesTheServerAndTheAccountFile) {
  std::string out;
  std::string err;
  // Wrong old password: refused, the stored password still works.
  const std::string refused = "cargolane-cli: the service refuses the old password (-1030); give the right one" +
                              std::string(" (more in ") + sender_->MailRoot() + "/log1.dat)\n";
  // The last argument is standard input: the old password on the first line and the new one on the
  // second.
  EXPECT_EQ(sender_->Run({"passwd"}, &out, &err, {}, "not-it\nnewpw1\n"), 1);
  EXPECT_EQ(err, refused);
  ASSERT_EQ(sender_->Run({"quota"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "ann@example.net: 10.000 GB\n");

  const std::string before = Slurp(sender_->MailRoot() + "/ktaccounts.info");
  ASSERT_EQ(sender_->Run({"passwd", "--account", "ANN@example.net"}, &out, &err, {}, "pwann\nnewpw1\n"), 0)
      << err;
  EXPECT_EQ(out, "Password successfully changed.\n");
  const std::string after = Slurp(sender_->MailRoot() + "/ktaccounts.info");
  EXPECT_NE(after, before);
  EXPECT_EQ(after.find("newpw1"), std::string::npos);  // stored sealed, never in clear
  // The next exchange uses the new password from the account file.
  ASSERT_EQ(sender_->Run({"quota"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "ann@example.net: 10.000 GB\n");
  // The old one no longer opens the account.
  EXPECT_EQ(sender_->Run({"passwd"}, &out, &err, {}, "pwann\nagain2\n"), 1);
  EXPECT_EQ(err, refused);
}

TEST_F(DeliveryTest, VersionCheckAgainstTheServersWebHost) {
  struct Case {
    const char* name;
    std::string versions;
    int status;
    std::string out;
    std::string err;
  };
  // Version numbers compare as decimals: 1.80 counts as current while 1.9 is newer, which
  // part-by-part comparison (9 against 80) would reverse. Only an accepted download address goes
  // to standard output, the messages go to standard error, and the file: address of the last case
  // is not printed at all.
  const Case cases[] = {
      {"up to date", "NewestVersionNum=1.80\nNewestVersionUrl=https://example.net/new\n", 0, "",
       "cargolane-cli: Information: You already have the latest version of Cargolane.\n"},
      {"newer offered and taken", "NewestVersionNum=1.9\nNewestVersionUrl=https://example.net/new\n", 0,
       "https://example.net/new\n",
       "cargolane-cli: Version upgrade: Good news, there's a new and improved version of Cargolane "
       "available. Would "
       "you like to install it?\n"},
      {"forced upgrade, unsafe address refused",
       "MinimumVersionNum=2.0\nMinimumVersionUrl=file:///etc/passwd\n", 0, "",
       "cargolane-cli: Version upgrade: Your program needs upgrade, please click OK to continue.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is started anew for each case with its web listener on, which the fixture leaves
    // off. The port may differ each time, so it is read again for every command.
    server_->Kill();
    std::ofstream(sandbox_.Path("versions.txt"), std::ios::binary | std::ios::trunc) << c.versions;
    ASSERT_TRUE(server_->Start({"--scrypt-n", "16", "--quiet", "1", "--web", "127.0.0.1:0", "--versions-file",
                                sandbox_.Path("versions.txt")}))
        << server_->Output();
    std::string out;
    std::string err;
    EXPECT_EQ(sender_->Run({"--web", "127.0.0.1:" + std::to_string(server_->Port("web")), "version-check"},
                           &out, &err),
              c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
  server_->Kill();
  std::string out;
  std::string err;
  // With the server gone and the check aimed at port 1, the connection is expected to fail. That
  // gives status 1 and two lines: the general notice, then the cause with the settings to look at.
  EXPECT_EQ(sender_->Run({"--web", "127.0.0.1:1", "version-check"}, &out, &err), 1);
  EXPECT_EQ(err,
            "cargolane-cli: Information: Network problem, please check later.\n"
            "cargolane-cli: the version check with the web host 127.0.0.1:1 failed (KT_ERROR_SOCKET); check "
            "Service/WebHost and WebPort (more in " +
                sender_->MailRoot() + "/log1.dat)\n");
}

TEST_F(DeliveryTest, DeleteRemovesQueuedMessagesAndCancelsAnnouncedOnes) {
  const std::string src = sandbox_.Path("cargo.bin");
  e2e::WriteNoise(src, 16u << 20, 99);
  std::string out;
  std::string err;
  // A queued message the service has not heard of yet: removed at once, after confirmation.
  ASSERT_EQ(sender_->Run({"send", "--to", "bob@example.org", "--subject", "One", src}, &out, &err), 0) << err;
  const std::string queued = sender_->Jobs("Outgoing")[0];
  // Without --yes the command counts as a usage error with status 2, and the check that follows
  // makes sure the job was left in place.
  EXPECT_EQ(sender_->Run({"delete", "Outgoing", queued}, &out, &err), 2);
  EXPECT_EQ(err,
            "cargolane-cli: deleting messages under transfer cancels them; confirm with --yes\n"
            "usage: cargolane-cli delete [OPTIONS] FOLDER JOB...\n"
            "       (cargolane-cli delete --help explains it)\n");
  EXPECT_EQ(sender_->Jobs("Outgoing"), std::vector<std::string>{queued});
  ASSERT_EQ(sender_->Run({"delete", "--yes", "Outgoing", queued}, &out, &err), 0) << err;
  EXPECT_EQ(out, queued + " deleted\n");
  EXPECT_TRUE(sender_->Jobs("Outgoing").empty());

  // An announced job caught during its upload: marked, and the engine's next start cancels it.
  ASSERT_EQ(sender_->Run({"send", "--to", "bob@example.org", "--subject", "Two", src}, &out, &err), 0) << err;
  relay_->SetRate(kCatchRate);
  ASSERT_TRUE(sender_->StartEngine({"--quiet"}));
  std::string jobId;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto jobs = sender_->Jobs("Outgoing");
        if (jobs.size() != 1 || !std::isdigit(static_cast<unsigned char>(jobs[0][0]))) return false;
        jobId = jobs[0];
        return FindFileSize(server_->dir(), jobId) > 0;
      },
      60));
  // The engine is killed first so the delete command works on the stored job alone; it can then
  // only record the request in the info file, which the next start has to act on.
  sender_->engine()->Kill();
  ASSERT_EQ(sender_->Jobs("Outgoing"), std::vector<std::string>{jobId}) << "the upload ended first";
  ASSERT_EQ(sender_->Run({"delete", "--yes", "Outgoing", jobId}, &out, &err), 0) << err;
  EXPECT_EQ(out, jobId + " marked for cancellation\n");
  EXPECT_EQ(InfoStatus(sender_->Folder("Outgoing") + "/" + jobId), JOB_CANCEL_REQUESTED);
  // At full speed an ignored cancellation would let the upload finish quickly and show up in Sent
  // or at the receiver.
  relay_->SetRate(0);
  ASSERT_TRUE(sender_->StartEngine({"--quiet"}));
  ASSERT_TRUE(receiver_->StartEngine({"--quiet"}));
  // Outgoing also empties when a job is sent, so this wait does not prove the cancellation by
  // itself; the checks on Sent, Incoming and Inbox below do.
  EXPECT_TRUE(WaitFor([&] { return sender_->Jobs("Outgoing").empty(); }, 30)) << sender_->engine()->Err();
  // Nothing reaches the receiver over a few of its checks.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_EQ(sender_->StopEngine(), 0);
  EXPECT_EQ(receiver_->StopEngine(), 0);
  EXPECT_TRUE(sender_->Jobs("Sent").empty());
  EXPECT_TRUE(receiver_->Jobs("Incoming").empty());
  EXPECT_TRUE(receiver_->Jobs("Inbox").empty());
}

}  // namespace
