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
