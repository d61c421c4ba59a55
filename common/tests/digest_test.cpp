// MD5, SHA-1, AES and CRC-16 against their published test vectors.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/aes.h"
#include "common/crc16.h"
#include "common/md5.h"
#include "common/sha1.h"

namespace {

// Writes two lowercase digits per byte, high half first, so 0x0A becomes "0a"; the expected
// strings must be lowercase to match.
std::string hex(const uint8_t *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

// Reads two digits per byte; the i + 1 bound drops an odd last digit.
std::vector<uint8_t> unhex(const std::string &s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string md5_of(const std::string &text) {
  MD5_CTX ctx;
  md5_initialize(&ctx);
  md5_update(&ctx, text.data(), uint32_t(text.size()));
  uint8_t d[MD5_DIGEST_SIZE];
  md5_finish(&ctx, d);
  return hex(d, sizeof d);
}

// Uses whichever transform sha1_set_hardware chose last, because the choice belongs to the process
// and not to the context.
std::string sha1_of(const std::string &text) {
  SHA1_CTX ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, text.data(), uint32_t(text.size()));
  uint8_t d[SHA1_DIGEST_SIZE];
  sha1_finish(&ctx, d);
  return hex(d, sizeof d);
}

struct DigestCase {
  std::string input;
  const char *expected;
};

// RFC 1321, appendix A.5.
TEST(Md5, Rfc1321Suite) {
  const DigestCase cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : cases) EXPECT_EQ(md5_of(c.input), c.expected) << '"' << c.input << '"';
}

TEST(Md5, FinishReinitialisesTheContext) {
  MD5_CTX ctx;
  md5_initialize(&ctx);
  uint8_t first[16], second[16];
  md5_update(&ctx, "abc", 3);
  md5_finish(&ctx, first);
  md5_update(&ctx, "abc", 3);  // no md5_initialize in between
  md5_finish(&ctx, second);
  EXPECT_EQ(hex(first, 16), hex(second, 16));
  // With no update since the last finish, the digest must be that of the empty message, so the
  // second finish has reset the context as well.
  md5_finish(&ctx, second);
  EXPECT_EQ(hex(second, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

// Both transforms (the portable one and, where the processor has them, the SHA extensions).
class Sha1Test : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    // The setter returns the choice now in force. Asking for 1 where the processor lacks the
    // instructions gives back something else, and the test is skipped.
    if (sha1_set_hardware(GetParam()) != GetParam()) GTEST_SKIP() << "no SHA extensions";
  }
  // The choice outlives the test, so it is put back to hardware for the tests that follow, also
  // after a skip.
  void TearDown() override { sha1_set_hardware(1); }
};
INSTANTIATE_TEST_SUITE_P(Transforms, Sha1Test, ::testing::Values(0, 1));

// FIPS 180-1, appendix A and B, and the million-"a" message of appendix C.
TEST_P(Sha1Test, Fips180Vectors) {
  // The second message is 56 bytes long: with the 0x80 byte and the 8-byte length it needs 65
  // bytes, so its padding spills into a second 64-byte block.
  const DigestCase cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const auto &c : cases) EXPECT_EQ(sha1_of(c.input), c.expected) << c.input.size();
}

// Feeding the same message in pieces of random sizes (block boundaries crossed in every way)
// gives the one-shot digest, for both digests.
TEST_P(Sha1Test, PiecewiseUpdatesMatchOneShot) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 40; round++) {
    std::string msg(rng() % 1500, '\0');
    for (auto &ch : msg) ch = char(rng());
    MD5_CTX m;
    SHA1_CTX s;
    md5_initialize(&m);
    sha1_initialize(&s);
    for (size_t at = 0; at < msg.size();) {
      // Pieces run from 0 to 129 bytes, so one update may do nothing, stay inside a block, or
      // complete two 64-byte blocks and leave a remainder. A zero piece leaves at unchanged and
      // the loop draws again.
      size_t piece = std::min<size_t>(rng() % 130, msg.size() - at);
      md5_update(&m, msg.data() + at, uint32_t(piece));
      sha1_update(&s, msg.data() + at, uint32_t(piece));
      at += piece;
    }
    uint8_t md[16], sd[20];
    md5_finish(&m, md);
    sha1_finish(&s, sd);
    EXPECT_EQ(hex(md, 16), md5_of(msg));
    EXPECT_EQ(hex(sd, 20), sha1_of(msg));
  }
}

// All three fields are hex text; the length of key selects the variant, 32, 48 or 64 digits for
// 16, 24 or 32 bytes.
struct AesCase {
  const char *key;
  const char *plain;
  const char *cipher;
};

// Both implementations (the portable one and, where the processor has them, the AES
// instructions).
class AesTest : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    if (aes_set_hardware(GetParam()) != GetParam()) GTEST_SKIP() << "no AES instructions";
  }
  void TearDown() override { aes_set_hardware(1); }
};
INSTANTIATE_TEST_SUITE_P(Implementations, AesTest, ::testing::Values(0, 1));

// FIPS-197 appendix B and appendix C.1 to C.3.
TEST_P(AesTest, Fips197Vectors) {
  const AesCase cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> key = unhex(c.key), plain = unhex(c.plain);
    AES_CTX ctx;
    ASSERT_EQ(aes_init(&ctx, int32_t(key.size()), key.data()), 0);
    uint8_t block[16];
    ASSERT_EQ(aes_cipher(&ctx, plain.data(), block), 0);
    EXPECT_EQ(hex(block, 16), c.cipher) << c.key;
    // Input and output are the same buffer, so the inverse cipher must not overwrite input bytes
    // it still needs.
    ASSERT_EQ(aes_invcipher(&ctx, block, block), 0);  // in place
    EXPECT_EQ(hex(block, 16), c.plain) << c.key;
  }
}

TEST_P(AesTest, RefusesOtherKeyLengths) {
  uint8_t key[32] = {0};
  uint8_t block[16] = {0};
  AES_CTX ctx;
  for (int32_t len : {0, 8, 15, 17, 31, 33}) {
    EXPECT_EQ(aes_init(&ctx, len, key), -1) << len;
    // A failed aes_init must leave a context that aes_cipher refuses; ctx has no initial value of
    // its own here, so the refusal depends on what aes_init left in it.
    EXPECT_EQ(aes_cipher(&ctx, block, block), -1) << len;
  }
  EXPECT_EQ(aes_init(&ctx, 16, nullptr), -1);
  EXPECT_EQ(aes_init(nullptr, 16, key), -1);
}

// Random keys, blocks and messages give the same results from both implementations.
TEST(HardwarePaths, MatchThePortableCode) {
  std::mt19937 rng(99);
  const bool sha_hw = sha1_set_hardware(1) == 1, aes_hw = aes_set_hardware(1) == 1;
  // One of the two extensions is enough to go on, since the loop compares SHA-1 and AES results
  // together.
  if (!sha_hw && !aes_hw) GTEST_SKIP() << "no SHA or AES extensions";
  for (int i = 0; i < 100; i++) {
    std::string msg(rng() % 3000, '\0');
    for (auto &ch : msg) ch = char(rng());
    uint8_t key[32], block[16];
    for (auto &b : key) b = uint8_t(rng());
    for (auto &b : block) b = uint8_t(rng());
    // Gives 16, 24 or 32, the three key lengths in bytes.
    const int32_t key_len = 16 + 8 * int32_t(rng() % 3);
    std::string results[2];
    // hw is both the setting and the index into results. Message, key and block are drawn before
    // this loop, so both passes work on the same input.
    for (int32_t hw : {0, 1}) {
      sha1_set_hardware(hw);
      aes_set_hardware(hw);
      AES_CTX ctx;
      // The key is set up after the switch, so each pass runs its key setup and its ciphers under
      // the same setting.
      ASSERT_EQ(aes_init(&ctx, key_len, key), 0);
      uint8_t enc[16], dec[16];
      aes_cipher(&ctx, block, enc);
      // Decrypts the random block itself rather than enc, so a mistake in one direction cannot be
      // cancelled out by the other.
      aes_invcipher(&ctx, block, dec);
      // Joins 40 digits of SHA-1 and 32 each of the encrypted and decrypted block, so that one
      // comparison covers all three.
      results[hw] = sha1_of(msg) + hex(enc, 16) + hex(dec, 16);
    }
    EXPECT_EQ(results[0], results[1]) << i;
  }
  sha1_set_hardware(1);
  aes_set_hardware(1);
}

TEST(Crc16, X25CheckValueAndIncrementalUse) {
  const char text[] = "123456789";
  // qv_add_crc16 returns the running value; the final inversion is a separate step, which is what
  // allows the chaining below.
  EXPECT_EQ(qv_inv_crc16(qv_add_crc16(QV_CRC16_INIT, text, 9)), 0x906E);
  // Feeding 4 and then 5 bytes must match the single call over 9. The inversion comes once, after
  // the last piece; inverting in between would spoil the value carried over.
  uint16_t crc = qv_add_crc16(QV_CRC16_INIT, text, 4);
  crc = qv_add_crc16(crc, text + 4, 5);
  EXPECT_EQ(qv_inv_crc16(crc), 0x906E);
  // Length 0 (or less) returns the crc cut to 16 bits.
  EXPECT_EQ(qv_add_crc16(0x12345678, text, 0), 0x5678);
  EXPECT_EQ(qv_add_crc16(0x12345678, text, -3), 0x5678);
  // The low half 0x0000 inverts to 0xFFFF, and the set high half leaves no trace in the result.
  EXPECT_EQ(qv_inv_crc16(0xFFFF0000u), 0xFFFF);
}

}  // namespace
