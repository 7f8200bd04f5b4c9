#include "codec/payload_keystream.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// "0123456789abcdef" as the job's Base64 key text.
const std::string kKeyText = "MDEyMzQ1Njc4OWFiY2RlZg==";

// Keystream byte of package position p, made one block at a time with AES-128-ECB: byte p mod 16
// of the encryption of 0^96 || be32(p div 16).
unsigned char ReferenceByte(uint64_t p) {
  const unsigned char key[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  unsigned char block[16] = {0};
  const uint32_t n = static_cast<uint32_t>(p / 16);
  block[12] = static_cast<unsigned char>(n >> 24);
  block[13] = static_cast<unsigned char>(n >> 16);
  block[14] = static_cast<unsigned char>(n >> 8);
  block[15] = static_cast<unsigned char>(n);
  unsigned char out[32] = {0};
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, EVP_aes_128_ecb(), key, nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out, &len, block, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out[p % 16];
}

TEST(PayloadKeystreamTest, EachByteIsTheBlockOfItsPosition) {
  for (int64_t start : {0LL, 1LL, 15LL, 16LL, 17LL, 4095LL, (1LL << 20) + 3, (1LL << 32) + 9}) {
    PayloadKeystream ks;
    ASSERT_TRUE(ks.Start(kKeyText, start)) << start;
    std::vector<unsigned char> bytes(50, 0);  // zeros: what comes out is the keystream itself
    ASSERT_TRUE(ks.Apply(bytes.data(), 7));
    ASSERT_TRUE(ks.Apply(bytes.data() + 7, bytes.size() - 7));
    for (size_t i = 0; i < bytes.size(); ++i) {
      ASSERT_EQ(bytes[i], ReferenceByte(static_cast<uint64_t>(start) + i)) << start << " + " << i;
    }
  }
}

TEST(PayloadKeystreamTest, UnusableKeysAreRefused) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {kKeyText, true},
      {kKeyText + "\r\n", true},                   // trailing line end of a stored key
      {"MDEyMzQ1Njc4OWFiY2RlZmdoaWo=", true},      // longer: its first 16 bytes
      {"AAAAAAAAAAAAAAAAAAAAAA==", false},         // all zero
      {"c2hvcnQ=", false},                         // 5 bytes
      {"MDEyMzQ1Njc4OWFiY2Rl", false},             // 15 bytes
      {"", false},
      {"!!!!!!!!!!!!!!!!!!!!!!!!", false},         // not Base64
      {std::string(100, 'A'), false},              // longer than a job's key
  };
  for (const Case& c : cases) {
    std::array<unsigned char, kPayloadKeySize> key{};
    EXPECT_EQ(DecodePayloadKey(c.text, &key), c.ok) << c.text;
    PayloadKeystream ks;
    EXPECT_EQ(ks.Start(c.text, 0), c.ok) << c.text;
    unsigned char b = 0;
    EXPECT_EQ(ks.Apply(&b, 1), c.ok) << c.text;
  }
  PayloadKeystream ks;
  EXPECT_FALSE(ks.Start(kKeyText, -1));
}

}  // namespace
