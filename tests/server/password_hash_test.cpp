/*
 * Checks the stored form of scrypt password hashes and the cache that spares repeated scrypt runs.
 * PasswordHash writes the cost numbers into its text, and PasswordVerify takes them from there, so
 * hashes of different cost can stand side by side. PasswordCache sits in front of the verifier and
 * keeps results by user id. The cache tests pass the time in as a number, so ageing needs no
 * waiting, and they read SlowVerifications to tell a cached answer from a computed one.
 */
#include "server/control/password_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "server/storage/storage.h"

namespace {

TEST(PasswordHashTest, RealCostHashVerifies) {
  std::string h;
  // scrypt needs about 128 * N * r bytes, here 128 * 131072 * 8 = 128 MiB, so a lower memory limit
  // in the hash code would fail this test while the cheap ones still pass.
  ASSERT_EQ(0, PasswordHash("correct horse", 1u << 17, 8, 1, h));
  EXPECT_EQ(0u, h.find("scrypt$131072$8$1$"));
  EXPECT_TRUE(PasswordVerify("correct horse", h));
  EXPECT_FALSE(PasswordVerify("correct horsf", h));
}

TEST(PasswordHashTest, SaltedAndParsedStrictly) {
  std::string a, b;
  ASSERT_EQ(0, PasswordHash("pw", 16, 8, 1, a));
  ASSERT_EQ(0, PasswordHash("pw", 16, 8, 1, b));
  EXPECT_NE(a, b);  // fresh salt each time
  EXPECT_TRUE(PasswordVerify("pw", a));
  std::string flipped = a;
  char& k = flipped[flipped.size() - 3];  // inside the key, before its padding
  // Choosing B when the character is already A makes sure that the key really changes.
  k = k == 'A' ? 'B' : 'A';
  std::string padless = a.substr(0, a.size() - 1) + "A";  // padding replaced: not canonical
  // The damaged texts are built from the good hash a. Cutting at "$8$" replaces the cost alone:
  // 2097152 is a power of two but too large, while 17 is small enough but no power of two.
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"empty", ""},
      {"other scheme", "bcrypt" + a.substr(6)},
      {"cost out of range", "scrypt$2097152" + a.substr(a.find("$8$"))},
      {"cost not a power of two", "scrypt$17" + a.substr(a.find("$8$"))},
      {"key changed", flipped},
      {"key not canonical Base64", padless},
      {"field missing", a.substr(0, a.rfind('$'))},
      {"extra field", a + "$x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(PasswordVerify("pw", c.stored));
  }
  std::string out;
  // The same limits hold when hashing: 1000 is no power of two, and the block size may not be 0.
  EXPECT_EQ(-1, PasswordHash("pw", 1000, 8, 1, out));
  EXPECT_EQ(-1, PasswordHash("pw", 16, 0, 1, out));
}

TEST(PasswordHashTest, CacheSkipsScryptOnlyForTheSamePasswordAndHash) {
  std::string h, h2;
  ASSERT_EQ(0, PasswordHash("pw", 16, 8, 1, h));
  ASSERT_EQ(0, PasswordHash("new", 16, 8, 1, h2));
  PasswordCache cache(60);
  EXPECT_TRUE(cache.Verify(7, "pw", h, 1000));
  EXPECT_EQ(1u, cache.SlowVerifications());
  EXPECT_TRUE(cache.Verify(7, "pw", h, 1059));
  EXPECT_EQ(1u, cache.SlowVerifications());  // served from the cache
  EXPECT_FALSE(cache.Verify(7, "px", h, 1059));
  EXPECT_EQ(2u, cache.SlowVerifications());  // a wrong password always pays the full cost
  // 1118 is 118 s after the first check but 59 s after the hit at 1059, so this hit depends on
  // that renewal. The wrong password in between did not drop the entry.
  EXPECT_TRUE(cache.Verify(7, "pw", h, 1118));
  EXPECT_EQ(2u, cache.SlowVerifications());  // each use renews the entry
  std::string digest;
  // Recall is given no stored hash; it hands back the digest of the one the password was checked
  // against, for the caller to compare.
  EXPECT_TRUE(cache.Recall(7, "pw", 1120, digest));
  EXPECT_EQ(StoredHashDigest(h), digest);
  EXPECT_FALSE(cache.Recall(7, "px", 1120, digest));
  EXPECT_FALSE(cache.Recall(8, "pw", 1120, digest));
  EXPECT_TRUE(cache.Verify(7, "pw", h, 1180));
  EXPECT_EQ(3u, cache.SlowVerifications());  // unused for its whole life, the entry aged out
  // Verified at 1180 with a life of 60 s, the entry is already over at exactly 1240.
  EXPECT_FALSE(cache.Recall(7, "pw", 1240, digest));
  EXPECT_FALSE(cache.Verify(7, "pw", h2, 1061));  // the stored hash changed
  EXPECT_TRUE(cache.Verify(7, "new", h2, 1062));
  cache.Forget(7);
  uint64_t before = cache.SlowVerifications();
  EXPECT_TRUE(cache.Verify(7, "new", h2, 1063));
  EXPECT_EQ(before + 1, cache.SlowVerifications());
  // A full cache keeps the newer half of its entries.
  PasswordCache small(1000, 4);
  // Room for four entries, used at 101 to 104. The fifth pushes out users 1 and 2; the life of
  // 1000 s rules out ageing as the cause.
  for (int uid = 1; uid <= 4; ++uid) EXPECT_TRUE(small.Verify(uid, "pw", h, 100 + uid));
  EXPECT_TRUE(small.Verify(5, "pw", h, 110));
  for (int uid : {3, 4, 5}) EXPECT_TRUE(small.Recall(uid, "pw", 111, digest)) << uid;
  for (int uid : {1, 2}) EXPECT_FALSE(small.Recall(uid, "pw", 111, digest)) << uid;
  // A life of 0 turns the cache off, even for two checks in the same second.
  PasswordCache off(0);
  EXPECT_TRUE(off.Verify(1, "pw", h, 1));
  EXPECT_TRUE(off.Verify(1, "pw", h, 1));
  EXPECT_EQ(2u, off.SlowVerifications());
  EXPECT_FALSE(off.Recall(1, "pw", 1, digest));
}

}  // namespace
