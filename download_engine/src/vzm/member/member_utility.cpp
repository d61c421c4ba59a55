/*
 * Computes levels, titles and days to the next level from points, and turns a password into its
 * encrypted text. The level functions rest on one threshold formula. The password chain is driven
 * by the caller: encode_password_by_md5 gives 32 digits, member_double_md5 hashes those digits as
 * text, and member_rsa encrypts that second digest in two halves. The only state that changes
 * between calls is the atomic padding source.
 */
#include "vzm/member/member_utility.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/md5.h"
#include "common/qv_define.h"
#include "vzm/member/big_int.h"

namespace {

const char kHexUpper[] = "0123456789ABCDEF";

struct TitleRange {
  uint32_t last_level;
  // The longest title is six characters of three UTF-8 bytes, 18 in all; the extra byte holds its
  // terminator.
  char title[MEMBER_TITLE_SLOT + 1];
};

// Ordered by last_level, because the lookup takes the first range that reaches the level: 8 to 11
// share one title. The UINT32_MAX entry catches every level above 54.
const TitleRange kTitles[] = {
    {1, "列兵"},  {2, "少尉"},  {3, "中尉"},  {4, "上尉"},    {5, "少校"},
    {6, "中校"},  {7, "上校"},  {11, "大校"}, {15, "少将"},   {31, "中将"},
    {35, "上将"}, {41, "大将"}, {47, "元帅"}, {54, "大元帅"}, {UINT32_MAX, "全球联军司令"},
};

// Level 1 starts at 200 points, level 2 at 500 and level 55 at 159500, far from overflowing 32
// bits.
uint32_t threshold(uint32_t k) {
  return 50 * k * k + 150 * k;
}

// out needs 2 * count + 1 bytes.
void hex_lower(const uint8_t *bytes, uint32_t count, char *out) {
  static const char kHexLower[] = "0123456789abcdef";
  for (uint32_t i = 0; i < count; ++i) {
    out[2 * i] = kHexLower[bytes[i] >> 4];
    out[2 * i + 1] = kHexLower[bytes[i] & 0xF];
  }
  out[2 * count] = '\0';
}

void system_padding(char out[16]) {
  uint8_t raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  // getrandom does not fail on a kernel that has it; the fallback keeps the length right.
  for (size_t i = got; i < sizeof raw; ++i) raw[i] = uint8_t(i * 37u + 11u);
  // The low four bits of a byte pick one of 16 digits, so no digit is favoured.
  for (int i = 0; i < 16; ++i) out[i] = kHexUpper[raw[i] & 0xF];
}

std::atomic<MEMBER_PADDING_SOURCE> g_padding{nullptr};

// One 24-digit block to 32 upper-case digits of its power.
int32_t encrypt_block(const char block[24], const big_int *n, const big_int *e, char out[32]) {
  big_int m;
  QV_CHECK_VALUE(big_int_from_hex(&m, block, 24));
  big_int c;
  QV_CHECK_VALUE(big_int_powmod(&c, &m, e, n));
  char text[8 * BIG_INT_MAX_LIMBS + 1];
  if (big_int_to_hex(&c, text, sizeof text) != QV_SUCCESS) return QV_ERR_INVALID_ARGUMENT;
  size_t len = strlen(text);
  if (len > 32) return QV_ERR_INVALID_ARGUMENT;  // a modulus wider than 128 bits
  // Leading zeros keep each block at 32 digits, so the second one always starts at offset 32.
  memset(out, '0', 32 - len);
  memcpy(out + (32 - len), text, len);
  return QV_SUCCESS;
}

}  // namespace

uint32_t get_member_level(uint32_t points) {
  uint32_t level = 0;
  while (level < MEMBER_LEVEL_COUNT && threshold(level + 1) <= points) ++level;
  return level;
}

uint32_t get_member_account(uint32_t level) {
  if (level == 0) return 0;
  // Level 55 has no next threshold; get_update_days then counts towards this figure.
  if (level > MEMBER_LEVEL_COUNT) return MEMBER_TOP_POINTS;
  return threshold(level);
}

uint32_t get_update_days(uint32_t points, uint32_t vip_rank) {
  static const uint32_t kGain[] = {70, 80, 90, 100, 110, 120, 130};
  uint32_t gain = vip_rank < 7 ? kGain[vip_rank] : 140;
  // With 300 points at rank 0 the level is 1, the next threshold 500 and 200 points are left: 200
  // / 70 is 2 with a remainder, so 3 days.
  uint32_t next = get_member_account(get_member_level(points) + 1);
  uint32_t left = next - points;  // unsigned, as the level tables give it
  return left / gain + (left % gain != 0 ? 1 : 0);
}

const char *get_member_military_title(uint32_t level) {
  for (const TitleRange &range : kTitles)
    if (level <= range.last_level) return range.title;
  return kTitles[0].title;
}

int32_t encode_password_by_md5(const char *text, uint32_t length, char *out) {
  if (text == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  MD5_CTX ctx;
  md5_initialize(&ctx);
  md5_update(&ctx, text, length);
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_finish(&ctx, digest);
  // text has been consumed by now, so out may be the same buffer.
  hex_lower(digest, MD5_DIGEST_SIZE, out);
  memset(&ctx, 0, sizeof ctx);
  return QV_SUCCESS;
}

int32_t member_double_md5(const char *digest, char *out) {
  return encode_password_by_md5(digest, MEMBER_DIGEST_LEN, out);
}

void member_set_padding_source(MEMBER_PADDING_SOURCE source) {
  g_padding.store(source, std::memory_order_release);
}

int32_t member_rsa(const char *double_digest, const char *modulus_hex, const char *exponent_hex,
                   char *out) {
  if (double_digest == nullptr || modulus_hex == nullptr || exponent_hex == nullptr ||
      out == nullptr)
    return QV_ERR_INVALID_ARGUMENT;
  big_int n, e;
  if (big_int_from_hex(&n, modulus_hex, uint32_t(strlen(modulus_hex))) != QV_SUCCESS ||
      big_int_from_hex(&e, exponent_hex, uint32_t(strlen(exponent_hex))) != QV_SUCCESS ||
      modulus_hex[0] == '\0' || exponent_hex[0] == '\0' || big_int_is_zero(&n))
    return QV_ERR_INVALID_ARGUMENT;
  char padding[16];
  MEMBER_PADDING_SOURCE source = g_padding.load(std::memory_order_acquire);
  (source != nullptr ? source : system_padding)(padding);
  char block[24];
  int32_t ret = QV_SUCCESS;
  // Half 0 joins digest characters 0-15 with padding 0-7, half 1 joins 16-31 with 8-15. Each block
  // is 24 digits, 96 bits, and so stays below the default 127-bit modulus.
  for (int half = 0; half < 2 && ret == QV_SUCCESS; ++half) {
    memcpy(block, double_digest + 16 * half, 16);
    memcpy(block + 16, padding + 8 * half, 8);
    ret = encrypt_block(block, &n, &e, out + 32 * half);
  }
  memset(block, 0, sizeof block);
  memset(padding, 0, sizeof padding);
  if (ret != QV_SUCCESS) {
    // If the second half fails, the first is already in out; clearing it leaves no partial result.
    memset(out, 0, MEMBER_RSA_TEXT_LEN + 1);
    return ret;
  }
  out[MEMBER_RSA_TEXT_LEN] = '\0';
  return QV_SUCCESS;
}
