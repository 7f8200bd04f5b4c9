/*
 * Checks the way from the text of the To field to the receivers of a job. SplitReceiverText cuts
 * the text into entries, ReceiverAddress takes the address out of one entry, and ParseReceivers
 * fills the job's email and account arrays from a list of entries. Display names survive the split
 * and are removed only when the job is filled.
 */
#include "frontend/receivers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/job.h"

namespace {

// The text is taken from after the first opening mark up to the closing one, so a stray earlier
// "<" becomes part of the result. A closing mark alone just ends the address.
TEST(ReceiversTest, ReceiverAddressTakesTheBracketedOrQuotedPart) {
  struct Case {
    const char* name;
    const char* text;
    const char* address;
  };
  const Case cases[] = {
      {"plain", "bob@example.net", "bob@example.net"},
      {"display name and angle brackets", "Bob Smith <bob@example.net>", "bob@example.net"},
      {"single quotes", "Bob 'bob@example.net'", "bob@example.net"},
      {"double quotes", "Bob \"bob@example.net\"", "bob@example.net"},
      {"closing bracket without opening", "bob@example.net>", "bob@example.net"},
      {"first opening bracket counts", "a<b <bob@example.net>", "b <bob@example.net"},
      {"account name", "bob@example.net/MAC", "bob@example.net/MAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReceiverAddress(c.text), c.address);
  }
}

TEST(ReceiversTest, SplitTreatsSemicolonsAsCommasAndKeepsOnlyAddresses) {
  // The empty entry between the two commas and "nobody", which has no @, are both left out.
  EXPECT_EQ(SplitReceiverText(" a@x.net ; Bob <b@y.org>,, nobody ,c@z.com "),
            (std::vector<std::string>{"a@x.net", "Bob <b@y.org>", "c@z.com"}));
  EXPECT_TRUE(SplitReceiverText("").empty());
  EXPECT_TRUE(SplitReceiverText(" , ; ").empty());
}

TEST(ReceiversTest, ParseFillsAccountsSkipsRepeatsAndKeepsTen) {
  Job job;
  InitJob(&job);
  std::vector<std::string> texts = {"Bob <bob@x.net>", "bob@x.net", "carol@y.org/MAC", "bob@x.net/PC"};
  for (int i = 0; i < 10; ++i) texts.push_back("u" + std::to_string(i) + "@z.com");
  // Bob and Carol take two of the ten places, leaving eight for u0 to u7.
  EXPECT_EQ(ParseReceivers(texts, &job), 10);
  EXPECT_EQ(job.nReceivers, 10);
  EXPECT_EQ(job.receiverEmail[0], "bob@x.net");
  EXPECT_EQ(job.receiverAcct[0], "bob@x.net/PC");
  EXPECT_EQ(job.receiverEmail[1], "carol@y.org");
  EXPECT_EQ(job.receiverAcct[1], "carol@y.org/MAC");
  EXPECT_EQ(job.receiverEmail[2], "u0@z.com");
  EXPECT_EQ(job.receiverEmail[9], "u7@z.com");  // u8 and u9 are dropped

  // A shorter list afterwards leaves nothing of the longer one behind.
  EXPECT_EQ(ParseReceivers({"a@b.c"}, &job), 1);
  EXPECT_TRUE(job.receiverEmail[1].empty());
  EXPECT_TRUE(job.receiverAcct[9].empty());
}

}  // namespace
