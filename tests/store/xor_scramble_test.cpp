#include "store/xor_scramble.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "model/globals.h"

namespace {

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Restores the scrambler key setting when a test changes it.
class ScrambleKeyGuard {
 public:
  ScrambleKeyGuard() : saved_(gScrambleKey) {}
  ~ScrambleKeyGuard() { gScrambleKey = saved_; }

 private:
  std::string saved_;
};

TEST(XorScramble, KeyByPositionFromEachCallStart) {
  ScrambleKeyGuard guard;
  gScrambleKey = "Kt7#qZ!";
  std::string bytes(10, '\0');
  XorScramble(bytes.data(), bytes.size());
  EXPECT_EQ(bytes, "Kt7#qZ!Kt7");
  XorScramble(bytes.data(), bytes.size());
  EXPECT_EQ(bytes, std::string(10, '\0'));

  // Scrambled in one call, unscrambled in two calls of 5: the second half meets key characters
  // 0..4 instead of 5, 6, 0, 1, 2.
  const std::string plain = "0123456789";
  std::string s = plain;
  XorScramble(s.data(), 10);
  XorScramble(s.data(), 5);
  XorScramble(s.data() + 5, 5);
  EXPECT_EQ(s.substr(0, 5), "01234");
  std::string expectedTail = plain.substr(5);
  const std::string key = gScrambleKey;
  for (size_t i = 0; i < 5; ++i) expectedTail[i] = static_cast<char>(expectedTail[i] ^ key[(5 + i) % 7] ^ key[i]);
  EXPECT_EQ(s.substr(5), expectedTail);

  // The same second half unscrambled at its real position comes back whole.
  s = plain;
  XorScramble(s.data(), 10);
  XorScrambleAt(s.data(), 5, 0);
  XorScrambleAt(s.data() + 5, 5, 5);
  EXPECT_EQ(s, plain);
}

TEST(XorScramble, AtPositionMatchesDefinitionForEveryKeyLength) {
  ScrambleKeyGuard guard;
  const std::string pool = RandomBytes(3000, 21);
  struct Case {
    const char* name;
    std::string key;
  };
  const Case cases[] = {
      {"default length", "Kt7#qZ!"},
      {"one character", "x"},
      {"longest vectorised key", "0123456789abcdefghijklmnopqrstuv"},
      {"long key", "a key setting much longer than thirty-two characters"},
  };
  for (const Case& c : cases) {
    gScrambleKey = c.key;
    for (uint64_t position : {0ull, 1ull, 6ull, 8192ull, 76032ull, 4000000003ull}) {
      // 448 is 64 repeats of the seven-character key, so its neighbours end just before and just
      // after a whole repeat.
      for (size_t n : {0u, 1u, 447u, 448u, 449u, 3000u}) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(position) + " n " + std::to_string(n));
        std::string got = pool.substr(0, n);
        XorScrambleAt(got.data(), n, position);
        std::string expected = pool.substr(0, n);
        // The expected bytes come from the plain rule, one at a time: at position 8192 with 7 key
        // characters the first index is 8192 % 7 = 2.
        for (size_t i = 0; i < n; ++i) expected[i] ^= c.key[(position + i) % c.key.size()];
        ASSERT_EQ(got, expected);
      }
    }
  }
}

TEST(XorScramble, EmptyKeyLeavesBytes) {
  ScrambleKeyGuard guard;
  // With no key there is no length to take a remainder by, so the bytes must stay as they are.
  gScrambleKey.clear();
  std::string bytes = "payload";
  XorScrambleAt(bytes.data(), bytes.size(), 3);
  EXPECT_EQ(bytes, "payload");
}

}  // namespace
