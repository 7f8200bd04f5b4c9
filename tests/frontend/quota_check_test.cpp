/*
 * Checks the quota text over all accounts. While one account lacks its figure, QuotaTextNow
 * returns false, leaves the text alone and asks every account for a check at once, and
 * QuotaTextAfterWait later gives the figures or a note that they are still to come.
 */
#include "frontend/quota_check.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine_ops.h"
#include "model/globals.h"
#include "support/logged_test.h"

namespace {

constexpr char kAnn[] = "ann@example.net";
constexpr char kBob[] = "bob@example.org";

class QuotaCheckTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    SetRootDir(sandbox_.Path("root"));
    // Empties the shared user table, so that Ann gets index 0 and Bob index 1.
    LoadUsers(nullptr);
    ASSERT_EQ(AddUser(kAnn, std::string(kAnn) + "/PC", "pw", "7"), 0);
    ASSERT_EQ(AddUser(kBob, std::string(kBob) + "/PC", "pw", "8"), 0);
  }
  void TearDown() override {
    LoadUsers(nullptr);
    LoggedTest::TearDown();
  }
};

TEST_F(QuotaCheckTest, AMissingFigureAsksEveryAccountAndLooksAgain) {
  // A gigabyte is 1048576 units here: this shows as 2.000 GB, and 524288 as 0.500 GB.
  gUsers[0].quota = 2 * 1048576;
  // Bob has no figure yet: nothing is shown now, every account is asked at once.
  const uint32_t before = EngineNow();
  std::string text = "untouched";
  EXPECT_FALSE(QuotaTextNow(&text));
  EXPECT_EQ(text, "untouched");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The clock may tick during the call, so the due time is checked against a range.
    EXPECT_LE(gUsers[i].nextCheck.load(), EngineNow() + 1);
    EXPECT_GE(gUsers[i].nextCheck.load(), before + 1);
  }
  EXPECT_EQ(QuotaTextAfterWait(), "Quota info will be retrieved next time your client talks to server\n");

  // The exchange brought Bob's figure.
  gUsers[1].quota = 524288;
  EXPECT_EQ(QuotaTextAfterWait(), "ann@example.net: 2.000 GB\nbob@example.org: 0.500 GB\n");
  // Moves the check to a distinct later time, so that any rescheduling would show.
  const uint32_t scheduled = gUsers[0].nextCheck.load() + 100;
  gUsers[0].nextCheck = scheduled;
  EXPECT_TRUE(QuotaTextNow(&text));
  EXPECT_EQ(text, "ann@example.net: 2.000 GB\nbob@example.org: 0.500 GB\n");
  EXPECT_EQ(gUsers[0].nextCheck.load(), scheduled);  // no check asked when every figure is there
}

}  // namespace
