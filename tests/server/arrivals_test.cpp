/*
 * Checks that keys survive the trip through a payload of hex words, and that decoding drops
 * malformed words but keeps good ones beside them.
 */
#include "server/storage/arrivals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ArrivalPayload, KeysTravelAsHexAndGarbageIsSkipped) {
  const std::vector<std::string> keys = {"bob@example.org", std::string("odd \x01\xff key", 10)};
  const std::string payload = EncodeArrivalPayload(keys);
  // The adjacent literals join into one word; the key's own blank travels as 20, so only the
  // separator splits.
  EXPECT_EQ(payload, "626f62406578616d706c652e6f7267 6f646420" "01ff206b6579");
  EXPECT_EQ(DecodeArrivalPayload(payload), keys);
  struct Case {
    const char* name;
    const char* payload;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"odd length", "626", {}},
      {"not hex", "zz 6162", {"ab"}},
      {"upper case", "4142", {"AB"}},
      {"blanks around", " 6162  6364 ", {"ab", "cd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeArrivalPayload(c.payload), c.keys);
  }
}

}  // namespace
