// Content ids of files made in a temporary folder, checked against digests computed apart.
#include "common/cid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "common/sha1.h"
#include "temp_dir.h"

namespace {

// The test files: byte i is bits 16..23 of the i-th step of x = x * 1103515245 + 12345 (mod 2^32)
// from x = 0x2545F491, so every file is a prefix of the same stream.
std::vector<uint8_t> make_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 0x2545F491u;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    out[i] = uint8_t(x >> 16);
  }
  return out;
}

std::string write_file(const qvtest::TempDir &dir, const std::string &name,
                       const std::vector<uint8_t> &bytes) {
  std::string path = dir.file(name);
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

std::string to_hex(const uint8_t *d, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// SHA-1 over the SHA-1s of the file's 256 KiB blocks (the block size of files up to 128 MiB).
std::string gcid_of(const std::vector<uint8_t> &bytes) {
  const size_t block = 256 * 1024;
  std::vector<uint8_t> bcids;
  SHA1_CTX ctx;
  sha1_initialize(&ctx);
  for (size_t at = 0; at < bytes.size(); at += block) {
    uint8_t bcid[SHA1_DIGEST_SIZE];
    sha1_update(&ctx, bytes.data() + at, uint32_t(std::min(block, bytes.size() - at)));
    sha1_finish(&ctx, bcid);
    bcids.insert(bcids.end(), bcid, bcid + SHA1_DIGEST_SIZE);
  }
  uint8_t gcid[SHA1_DIGEST_SIZE];
  sha1_update(&ctx, bcids.data(), uint32_t(bcids.size()));
  sha1_finish(&ctx, gcid);
  return to_hex(gcid, sizeof gcid);
}

// Expected values from Python's hashlib over the same bytes:
//   cid  = sha1(d).hexdigest() when n < 61440, else
//          sha1(d[:20480] + d[n//3:n//3+20480] + d[n-20480:]).hexdigest()
//   gcid = sha1(b"".join(sha1(d[i:i+262144]).digest() for i in range(0, n, 262144)))
// For 61,440 bytes the samples are the whole file, and sha1(d) is the same value.
struct CidCase {
  size_t size;
  const char *cid;
  const char *gcid;
};
const CidCase kCases[] = {
    {1, "A0F1490A20D0211C997B44BC357E1972DEAB8AE3", "16863C23B2E91537AEAEDDE9D1B40DA2A975C5DC"},
    {61439, "8A3161702DE9E9862BDFD5CD72CE96ECF578D1BE", "5B0AB4354578E5E085F9CA86E1E8636CE5A4F97B"},
    {61440, "151666E09AF14B11DB5AA342ACAF176551CF569D", "58AC7A97215ADC7A88DC5889C08C15969EA2AAF6"},
    {100000, "256583FC741EFACBA99EF4CD2B26F4F8F3F27CFC",
     "2180E4077F9F630AD599858404F88792EDBC7F50"},
    {5 * 1024 * 1024, "4A134A03572ED979C375023F68F925CD4D463D10",
     "332C417F5D62675CD58B6B2A117D3C5A5AAA8300"},
};

TEST(Cid, FilesAtTheBoundarySizes) {
  qvtest::TempDir dir;
  const std::vector<uint8_t> all = make_bytes(5 * 1024 * 1024);
  for (const auto &c : kCases) {
    std::vector<uint8_t> bytes(all.begin(), all.begin() + std::ptrdiff_t(c.size));
    std::string path = write_file(dir, std::to_string(c.size) + ".bin", bytes);
    uint8_t cid[CID_SIZE] = {0};
    ASSERT_EQ(qv_calc_file_cid(path.c_str(), cid), 0) << c.size;
    EXPECT_EQ(to_hex(cid, CID_SIZE), c.cid) << c.size;
    EXPECT_EQ(gcid_of(bytes), c.gcid) << c.size;
  }
}

TEST(Cid, Failures) {
  qvtest::TempDir dir;
  uint8_t cid[CID_SIZE];
  std::string empty = write_file(dir, "empty", {});
  EXPECT_EQ(qv_calc_file_cid(empty.c_str(), cid), -2);
  EXPECT_EQ(qv_calc_file_cid(dir.file("missing").c_str(), cid), ENOENT);
  EXPECT_EQ(qv_calc_file_cid(nullptr, cid), -1);
  EXPECT_EQ(qv_calc_file_cid("", cid), -1);
  EXPECT_EQ(qv_calc_file_cid(empty.c_str(), nullptr), -1);
}

TEST(Cid, TextForm) {
  uint8_t cid[CID_SIZE];
  EXPECT_EQ(qv_string_to_cid("a0F1490A20D0211C997B44BC357E1972DEAB8AE3tail", cid), 0);
  EXPECT_EQ(to_hex(cid, CID_SIZE), "A0F1490A20D0211C997B44BC357E1972DEAB8AE3");
  EXPECT_EQ(qv_is_cid_valid(cid), 1);
  EXPECT_EQ(qv_string_to_cid(std::string(40, '0').c_str(), cid), 1);
  EXPECT_EQ(qv_is_cid_valid(cid), 0);
  EXPECT_EQ(qv_string_to_cid(std::string(39, 'A').c_str(), cid), -1);
  uint8_t partial[CID_SIZE] = {0};
  std::string bad = std::string(10, '1') + "G" + std::string(29, '1');
  EXPECT_EQ(qv_string_to_cid(bad.c_str(), partial), -1);
  EXPECT_EQ(to_hex(partial, 6), "111111111100");  // five bytes written before the bad digit
  EXPECT_EQ(qv_string_to_cid(nullptr, cid), -1);

  uint8_t a[CID_SIZE] = {1}, b[CID_SIZE] = {1};
  EXPECT_EQ(qv_is_cid_equal(a, b), 1);
  b[19] = 2;
  EXPECT_EQ(qv_is_cid_equal(a, b), 0);
  EXPECT_EQ(qv_is_cid_equal(a, nullptr), 0);
  EXPECT_EQ(qv_is_cid_equal(nullptr, nullptr), 0);
  EXPECT_EQ(qv_is_cid_valid(nullptr), 0);
}

// Expected keys from a Python transcription of the hash (PJW/ELF from 0xFFFFFFFF) and the
// bitwise CRC-16/X-25.
TEST(Cid, NameHash) {
  EXPECT_EQ(qv_generate_hash_from_size_crc_hashvalue("123456789", 9), 0x0678BEE9906E0009ull);
  const char name[] = "movies/Film \xC3\xA9t\xC3\xA9.mkv";
  EXPECT_EQ(qv_generate_hash_from_size_crc_hashvalue(name, sizeof name - 1), 0x0409D996D4AF0015ull);
  std::vector<uint8_t> big = make_bytes(70000);
  EXPECT_EQ(qv_generate_hash_from_size_crc_hashvalue(big.data(), 70000) & 0xFFFF, 4464u);
  EXPECT_EQ(qv_generate_hash_from_size_crc_hashvalue(nullptr, 5), 0u);
  EXPECT_EQ(qv_generate_hash_from_size_crc_hashvalue("x", 0), 0u);
}

}  // namespace
