// A package damaged on its way from the router (one byte flipped once, the packet checksum made to
// match, so that only the package checksum can tell) is fetched again, not reported as received.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace {

using e2e::WaitFor;

class DamagedPackageTest : public e2e::E2eTest {};

TEST_F(DamagedPackageTest, ADamagedDownloadIsFetchedAgainAndArrivesWhole) {
  StartAll(true);
  if (HasFatalFailure()) return;
  const std::string src = sandbox_.Path("cargo.bin");
  e2e::WriteNoise(src, 400000, 23);
  ASSERT_FALSE(Send({src}).empty());
  relay_->CorruptNextDownload();

  ASSERT_TRUE(sender_->StartEngine());
  ASSERT_TRUE(receiver_->StartEngine());
  std::string jobId;
  const bool arrived = WaitFor(
      [&] {
        jobId = OnlyJob(*receiver_, "Inbox");
        return !jobId.empty() && e2e::InfoStatus(receiver_->Folder("Inbox") + "/" + jobId) == JOB_REPORTED;
      },
      45);
  EXPECT_EQ(sender_->StopEngine(), 0);
  EXPECT_EQ(receiver_->StopEngine(), 0);
  ASSERT_TRUE(arrived) << Engines();
  EXPECT_TRUE(relay_->Corrupted());
  EXPECT_EQ(e2e::Slurp(receiver_->Folder("Inbox") + "/" + jobId + "/files/cargo.bin"), e2e::Slurp(src));
  EXPECT_EQ(receiver_->engine()->Err().find("arrived damaged"), std::string::npos)
      << receiver_->engine()->Err();

  // The first download ran to its end; the package was then fetched again from offset 0 (a
  // download that merely resumes would start at the length already held).
  std::vector<e2e::RouterRelay::Connection> downloads;
  for (const auto& c : relay_->Connections()) {
    if (!c.sender && !c.requests.empty()) downloads.push_back(c);
  }
  ASSERT_GE(downloads.size(), 2u);
  int32_t firstEnd = 0;
  for (const auto& r : downloads.front().requests) firstEnd = std::max(firstEnd, r.offset);
  EXPECT_GE(firstEnd, 400000);
  EXPECT_EQ(downloads.front().requests.front().offset, 0);
  EXPECT_EQ(downloads.back().requests.front().offset, 0);
}

}  // namespace

namespace {

class DamagedEveryTimeTest : public e2e::E2eTest {};

// Counts the non-overlapping occurrences of what in text.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A relay that damages every download: the receiver gives up after its tries, writes nothing of
// the package into the message's "files", marks the message damaged wherever it is listed, tells
// the person once, and its run ends with a failure.
TEST_F(DamagedEveryTimeTest, APackageDamagedOnEveryDownloadIsNeverUnpackedAndFailsTheRun) {
  StartAll(true);
  if (HasFatalFailure()) return;
  const std::string a = sandbox_.Path("report.bin");
  const std::string b = sandbox_.Path("notes.txt");
  e2e::WriteNoise(a, 300000, 41);
  std::ofstream(b) << "the notes\n";
  ASSERT_FALSE(Send({a, b}, "Quarterly figures").empty());
  relay_->CorruptEveryDownload();

  std::string out, err;
  ASSERT_EQ(sender_->Run({"run", "--until-idle", "--launch"}, &out, &err), 0) << out << err;
  const int rc = receiver_->Run({"run", "--until-idle", "--check-every", "3"}, &out, &err);
  EXPECT_EQ(rc, 1) << out << err;
  EXPECT_EQ(out.find("received into"), std::string::npos) << out;
  EXPECT_NE(out.find("damaged"), std::string::npos) << out;
  // Told once, with the subject and the sender.
  EXPECT_EQ(Count(err, "arrived damaged"), 1u) << err;
  EXPECT_NE(err.find("\"Quarterly figures\" from ann@example.net arrived damaged"), std::string::npos) << err;
  EXPECT_GE(relay_->DamagedConnections(), 3);

  const std::string jobId = OnlyJob(*receiver_, "Inbox");
  ASSERT_FALSE(jobId.empty());
  const std::string dir = receiver_->Folder("Inbox") + "/" + jobId;
  // Nothing that failed its check is in the message: no unpacked file, no package kept.
  EXPECT_TRUE(e2e::Tree(dir + "/files").empty());
  EXPECT_FALSE(std::filesystem::exists(dir + "/data"));

  ASSERT_EQ(receiver_->Run({"show", "Inbox", jobId}, &out, &err), 0) << err;
  EXPECT_NE(out.find("Damaged:  yes"), std::string::npos) << out;
  ASSERT_EQ(receiver_->Run({"list", "Inbox"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("[Damaged]"), std::string::npos) << out;
  ASSERT_EQ(receiver_->Run({"list", "--json", "Inbox"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("\"damaged\":true"), std::string::npos) << out;
  ASSERT_EQ(receiver_->Run({"show", "--json", "Inbox", jobId}, &out, &err), 0) << err;
  EXPECT_NE(out.find("\"damaged\":true"), std::string::npos) << out;
  // Nothing to extract from it either.
  EXPECT_EQ(receiver_->Run({"extract", "--to", sandbox_.Path("out"), "Inbox", jobId}, &out, &err), 1);
  EXPECT_NE(err.find("damaged"), std::string::npos) << err;
  EXPECT_TRUE(e2e::Tree(sandbox_.Path("out")).empty());

  // A later run has nothing more to say about it and ends well.
  EXPECT_EQ(receiver_->Run({"run", "--until-idle"}, &out, &err), 0) << out << err;
  EXPECT_EQ(err.find("arrived damaged"), std::string::npos) << err;
}

}  // namespace

namespace {

// Two words of the package swapped on the data path where their bytes add up the same and share
// a checksum block: the 32-bit package checksum cannot tell. Only the package digest, which the
// sender names over the control channel, can.
class SwappedWordsTest : public e2e::E2eTest {
 protected:
  // Sends a file holding the words 01 02 03 04 | 04 03 02 01 (twice, 4096 bytes apart, so that one
  // pair lies inside a checksum block of the package wherever the package puts the file) and arms
  // the relay to swap one pair on every download. withDigest false makes the job what an older
  // sender makes: no digest. Returns the source file's path.
  std::string SendWithSwap(bool withDigest) {
    const std::string src = sandbox_.Path("ledger.bin");
    std::string bytes(300000, '\0');
    uint32_t x = 77;
    for (char& c : bytes) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>((x >> 16) & 0x7F);  // no byte of the pattern's 0x01..0x04 run by chance
      if (c >= 1 && c <= 4) c = 'a';
    }
    const std::string pattern("\x01\x02\x03\x04\x04\x03\x02\x01", 8);
    bytes.replace(100000, 8, pattern);
    bytes.replace(104096, 8, pattern);
    std::ofstream(src, std::ios::binary) << bytes;
    const std::string dir = Send({src}, "Ledger");
    EXPECT_FALSE(dir.empty());
    const std::string jobDir = sender_->Folder("Outgoing") + "/" + dir;
    if (!withDigest) {
      Job job;
      InitJob(&job);
      EXPECT_EQ(getJobFromFile(jobDir + "/info", &job), 0);
      EXPECT_FALSE(job.packageDigest.empty()) << "a sender of today names a digest";
      job.packageDigest.clear();
      EXPECT_EQ(WriteJobInfo(&job, jobDir + "/info"), 0);
      FreeJob(&job);
    }
    const std::string package = e2e::Slurp(jobDir + "/data");
    int64_t at = -1;
    for (size_t pos = package.find(pattern); pos != std::string::npos; pos = package.find(pattern, pos + 1)) {
      if (pos % 8192 <= 8192 - 8) {
        at = static_cast<int64_t>(pos);
        break;
      }
    }
    EXPECT_GE(at, 0);
    // A xor stream cipher turns a xor of the ciphered bytes into the same xor of the plain ones.
    std::string mask(8, '\0');
    for (int i = 0; i < 8; ++i) mask[i] = static_cast<char>(pattern[i] ^ pattern[(i + 4) % 8]);
    relay_->XorEveryDownload(static_cast<int32_t>(at), mask);
    swappedAt_ = at - static_cast<int64_t>(package.size() - bytes.size());  // in the file
    return src;
  }
  int64_t swappedAt_ = -1;
};

TEST_F(SwappedWordsTest, WithTheDigestTheSwappedPackageIsRefused) {
  StartAll(true);
  if (HasFatalFailure()) return;
  SendWithSwap(true);
  std::string out, err;
  ASSERT_EQ(sender_->Run({"run", "--until-idle", "--launch"}, &out, &err), 0) << out << err;
  EXPECT_EQ(receiver_->Run({"run", "--until-idle", "--check-every", "3"}, &out, &err), 1) << out << err;
  EXPECT_NE(err.find("\"Ledger\" from ann@example.net arrived damaged"), std::string::npos) << err;
  EXPECT_GE(relay_->DamagedConnections(), 3);
  const std::string jobId = OnlyJob(*receiver_, "Inbox");
  ASSERT_FALSE(jobId.empty());
  EXPECT_TRUE(e2e::Tree(receiver_->Folder("Inbox") + "/" + jobId + "/files").empty());
  // The checksum matched every time; the digest told.
  const std::string log = e2e::Slurp(receiver_->MailRoot() + "/log1.dat") + e2e::Slurp(receiver_->MailRoot() + "/log2.dat");
  EXPECT_NE(log.find("EOF: package digest differs"), std::string::npos);
  EXPECT_EQ(log.find("EOF: checksum verified failed"), std::string::npos);
}

// Without the digest (a sender of before), the described check alone runs and cannot tell: the
// swapped bytes arrive as a good message. This shows what the digest is for.
TEST_F(SwappedWordsTest, WithoutTheDigestTheChecksumAloneLetsTheSwapThrough) {
  StartAll(true);
  if (HasFatalFailure()) return;
  const std::string src = SendWithSwap(false);
  std::string out, err;
  ASSERT_EQ(sender_->Run({"run", "--until-idle", "--launch"}, &out, &err), 0) << out << err;
  EXPECT_EQ(receiver_->Run({"run", "--until-idle", "--check-every", "3"}, &out, &err), 0) << out << err;
  EXPECT_GE(relay_->DamagedConnections(), 1);
  const std::string jobId = OnlyJob(*receiver_, "Inbox");
  ASSERT_FALSE(jobId.empty());
  const std::string got = e2e::Slurp(receiver_->Folder("Inbox") + "/" + jobId + "/files/ledger.bin");
  std::string expected = e2e::Slurp(src);
  ASSERT_EQ(got.size(), expected.size());
  ASSERT_GE(swappedAt_, 0);
  expected.replace(static_cast<size_t>(swappedAt_), 8, std::string("\x04\x03\x02\x01\x01\x02\x03\x04", 8));
  EXPECT_EQ(got, expected);
}

}  // namespace
