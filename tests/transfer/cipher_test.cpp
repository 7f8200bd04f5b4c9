#include "transfer/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/checksum.h"
#include "model/globals.h"
#include "model/job.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(gen());
  return out;
}

// NIST SP 800-38A, AES-128: key, the four plaintext blocks, and the expected outputs of F.1.1
// (ECB encryption) and F.5.1 (CTR encryption from initial counter block F0F1..FEFF).
const std::string kNistKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kNistKeyBase64 = "K34VFiiu0qar9xWICc9PPA==";
const std::string kNistPlainHex =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const std::string kNistEcbHex =
    "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
    "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4";
const std::string kNistCtrCounterHex = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const std::string kNistCtrHex =
    "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
    "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";

// One EVP pass over in with the given cipher (no padding).
Bytes EvpEncrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_NE(ctx, nullptr);
  Bytes out(in.size() + 16);
  int n = 0;
  int tail = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// The keystream of this system's layout computed independently of counter mode: for package
// position p, byte p mod 16 of AES-128-ECB(key, 0^96 || be32(p div 16)).
Bytes LayoutKeystream(const Bytes& key, uint32_t from, size_t n) {
  const uint32_t first = from / 16;
  const uint32_t last = static_cast<uint32_t>((from + n + 15) / 16);
  Bytes counters;
  for (uint32_t block = first; block < last; ++block) {
    const unsigned char c[16] = {0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 static_cast<unsigned char>(block >> 24),
                                 static_cast<unsigned char>(block >> 16),
                                 static_cast<unsigned char>(block >> 8),
                                 static_cast<unsigned char>(block)};
    counters.insert(counters.end(), c, c + 16);
  }
  const Bytes stream = EvpEncrypt(EVP_aes_128_ecb(), key, {}, counters);
  return Bytes(stream.begin() + (from % 16), stream.begin() + (from % 16) + static_cast<long>(n));
}

Bytes Xor(const Bytes& a, const Bytes& b) {
  Bytes out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

// A job record set up for the payload cipher at a package position.
struct CipherJob {
  Job job;
  CipherJob(int32_t encalg, const std::string& key, int32_t offset) {
    InitJob(&job);
    job.jobId = "J1";
    job.encalg = encalg;
    job.enckey = key;
    job.fileOffset = offset;
  }
  ~CipherJob() { FreeJob(&job); }
  int Apply(Bytes& bytes, size_t from, size_t n) { return PayloadEncrypt(&job, bytes.data() + from, n); }
};

TEST(PayloadCipher, ReferenceKeystreamMatchesStandardVectors) {
  const Bytes key = FromHex(kNistKeyHex);
  const Bytes plain = FromHex(kNistPlainHex);
  // The independent block cipher is AES-128 (F.1.1).
  EXPECT_EQ(EvpEncrypt(EVP_aes_128_ecb(), key, {}, plain), FromHex(kNistEcbHex));
  // Counter mode as EVP runs it is the standard one (F.5.1) ...
  EXPECT_EQ(EvpEncrypt(EVP_aes_128_ctr(), key, FromHex(kNistCtrCounterHex), plain), FromHex(kNistCtrHex));
  // ... and is ECB over the incremented counter blocks F0..FF, F0..FF + 1, ... (F.5.1 again).
  Bytes counters;
  Bytes counter = FromHex(kNistCtrCounterHex);
  for (int block = 0; block < 4; ++block) {
    counters.insert(counters.end(), counter.begin(), counter.end());
    for (int i = 15; i >= 0 && ++counter[static_cast<size_t>(i)] == 0; --i) {
    }
  }
  EXPECT_EQ(Xor(plain, EvpEncrypt(EVP_aes_128_ecb(), key, {}, counters)), FromHex(kNistCtrHex));
  // Two blocks of this system's layout as known answers (block numbers 0 and 0x01020304).
  EXPECT_EQ(LayoutKeystream(key, 0, 16), FromHex("7df76b0c1ab899b33e42f047b91b546f"));
  EXPECT_EQ(LayoutKeystream(key, 16 * 0x01020304u, 16), FromHex("617ee84907badaf6f33dafef93e5d45f"));
}

// The job's cipher under the NIST key, with the system's counter layout, at aligned and unaligned
// package positions, including block numbers whose four bytes differ (byte order) and the last
// block a 32-bit package reaches.
TEST(PayloadCipher, AesMatchesCounterLayoutAtEveryOffset) {
  const Bytes key = FromHex(kNistKeyHex);
  const Bytes plain = FromHex(kNistPlainHex);
  struct Case {
    const char* name;
    int32_t offset;
  };
  const Case cases[] = {
      {"start", 0},
      {"second block", 16},
      {"upload chunk", 8192},
      {"download piece", 76032},
      {"byte order", 0x10203040},
      {"last blocks", 0x7FFFFFB0},
      {"inside a block", 8200},
      {"one before a block", 8191},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CipherJob cj(1, kNistKeyBase64, c.offset);
    Bytes data = plain;
    ASSERT_EQ(cj.Apply(data, 0, data.size()), 0);
    EXPECT_EQ(data, Xor(plain, LayoutKeystream(key, static_cast<uint32_t>(c.offset), plain.size())));
    // At position 0 the first block is the F.5.1 plaintext under the layout's block 0.
    if (c.offset == 0) {
      EXPECT_EQ(Bytes(data.begin(), data.begin() + 16),
                Xor(Bytes(plain.begin(), plain.begin() + 16), FromHex("7df76b0c1ab899b33e42f047b91b546f")));
    }
  }
}

TEST(PayloadCipher, ChunkSplitsContinueOneKeystream) {
  for (int32_t kind : {0, 1}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    const Bytes plain = RandomBytes(16384, 5);
    CipherJob whole(kind, kNistKeyBase64, 0);
    Bytes once = plain;
    ASSERT_EQ(whole.Apply(once, 0, once.size()), 0);

    CipherJob halves(kind, kNistKeyBase64, 0);
    Bytes split = plain;
    ASSERT_EQ(halves.Apply(split, 0, 8192), 0);
    ASSERT_EQ(halves.Apply(split, 8192, 8192), 0);
    EXPECT_EQ(split, once);

    // Odd pieces that cut blocks and key periods.
    CipherJob odd(kind, kNistKeyBase64, 0);
    Bytes pieces = plain;
    size_t at = 0;
    for (size_t n : {1u, 15u, 17u, 7u, 1000u, 8192u}) {
      ASSERT_EQ(odd.Apply(pieces, at, n), 0);
      at += n;
    }
    ASSERT_EQ(odd.Apply(pieces, at, plain.size() - at), 0);
    EXPECT_EQ(pieces, once);
  }
}

// A state dropped with the data connection and rebuilt at the confirmed offset continues the
// keystream, aligned or not; decrypting is the same transformation.
TEST(PayloadCipher, ResumeAtConfirmedOffsetContinuesKeystream) {
  for (int32_t kind : {0, 1}) {
    for (int32_t resume : {8192, 16, 8200, 7}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " resume at " + std::to_string(resume));
      const Bytes plain = RandomBytes(16384, 9);
      CipherJob whole(kind, kNistKeyBase64, 0);
      Bytes once = plain;
      ASSERT_EQ(whole.Apply(once, 0, once.size()), 0);

      CipherJob broken(kind, kNistKeyBase64, 0);
      Bytes resumed = plain;
      ASSERT_EQ(broken.Apply(resumed, 0, static_cast<size_t>(resume)), 0);
      FreeCipherState(&broken.job);
      EXPECT_FALSE(broken.job.cipherState);
      broken.job.fileOffset = resume;
      ASSERT_EQ(
          broken.Apply(resumed, static_cast<size_t>(resume), plain.size() - static_cast<size_t>(resume)), 0);
      EXPECT_EQ(resumed, once);

      CipherJob reader(kind, kNistKeyBase64, 0);
      ASSERT_EQ(PayloadDecrypt(&reader.job, resumed.data(), resumed.size()), 0);
      EXPECT_EQ(resumed, plain);
    }
  }
}

// Kind 0 keys every byte by its package position: a package scrambled in 8192-byte upload chunks
// (with a reconnect in between) comes back whole when descrambled in the router's 76032-byte
// pieces, each on a fresh connection.
TEST(PayloadCipher, ScramblerFollowsPackagePositionAcrossChunksAndPieces) {
  const std::string savedKey = gScrambleKey;
  gScrambleKey = "Kt7#qZ!";
  const Bytes plain = RandomBytes(100000, 17);
  Bytes wire = plain;
  CipherJob up(0, "", 0);
  for (size_t at = 0; at < wire.size(); at += 8192) {
    if (at == 40960) {  // the connection broke; the router had confirmed 40960 bytes
      FreeCipherState(&up.job);
      up.job.fileOffset = static_cast<int32_t>(at);
    }
    ASSERT_EQ(up.Apply(wire, at, std::min<size_t>(8192, wire.size() - at)), 0);
  }
  for (size_t p = 0; p < wire.size(); p += 9973) {
    SCOPED_TRACE("position " + std::to_string(p));
    EXPECT_EQ(wire[p], plain[p] ^ static_cast<unsigned char>(gScrambleKey[p % 7]));
  }
  Bytes received = wire;
  for (size_t at = 0; at < received.size(); at += 76032) {
    CipherJob down(0, "", static_cast<int32_t>(at));
    ASSERT_EQ(down.Apply(received, at, std::min<size_t>(76032, received.size() - at)), 0);
  }
  EXPECT_EQ(received, plain);
  gScrambleKey = savedKey;
}

TEST(PayloadCipher, UnusableKeyFailsAndLeavesBytes) {
  struct Case {
    const char* name;
    std::string key;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not base64", "!!!!not-a-key!!!"},
      {"length not a multiple of four", "K34VFiiu0qar9xWICc9PPA="},
      {"fewer than 16 bytes", "c2hvcnQga2V5"},
      {"15 bytes", "K34VFiiu0qar9xWICc9P"},
      {"all zero", "AAAAAAAAAAAAAAAAAAAAAA=="},
      {"longer than the field", std::string(100, 'A')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CipherJob cj(1, c.key, 0);
    const Bytes plain = RandomBytes(64, 3);
    Bytes data = plain;
    EXPECT_EQ(cj.Apply(data, 0, data.size()), -10);
    EXPECT_EQ(data, plain);
    EXPECT_FALSE(cj.job.cipherState);
    EXPECT_EQ(PayloadDecrypt(&cj.job, data.data(), data.size()), -10);
  }
}

TEST(PayloadCipher, LongKeyUsesFirstSixteenBytes) {
  const Bytes plain = FromHex(kNistPlainHex);
  CipherJob shortKey(1, kNistKeyBase64, 0);
  CipherJob longKey(1, "K34VFiiu0qar9xWICc9PPAABAgMEBQYHCAkKCwwNDg8=", 0);
  Bytes a = plain;
  Bytes b = plain;
  ASSERT_EQ(shortKey.Apply(a, 0, a.size()), 0);
  ASSERT_EQ(longKey.Apply(b, 0, b.size()), 0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, plain);
}

TEST(PayloadCipher, UnknownKindAndMissingOffset) {
  const Bytes plain = RandomBytes(32, 4);
  CipherJob unknown(2, kNistKeyBase64, 0);
  Bytes data = plain;
  EXPECT_EQ(unknown.Apply(data, 0, data.size()), 0);
  EXPECT_EQ(data, plain);
  EXPECT_FALSE(unknown.job.cipherState);

  CipherJob noOffset(1, kNistKeyBase64, -1);
  EXPECT_EQ(noOffset.Apply(data, 0, data.size()), -10);
  EXPECT_EQ(data, plain);
}

}  // namespace
