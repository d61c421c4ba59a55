// The formatter and the number/hex conversions.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "common/qv_string.h"

namespace {

// Fills buffers before a call to expose stray writes; no expected conversion result contains it.
constexpr char kSentinel = '#';

// Each format function fixes its own argument list, because variadic arguments of differing types
// cannot be kept in a table. The size must not exceed the 64-byte buffer of the test that runs the
// rows.
struct FormatCase {
  const char *name;
  int32_t size;
  const char *expect;
  int32_t (*format)(char *dest, int32_t size);
};

const FormatCase kFormatCases[] = {
    {"mixed", 64, "-5|7|FF|ab|-1099511627776",
     [](char *d, int32_t n) {
       // The shift is done on a long long, so %lld receives a 64-bit argument. Lowercase %x still
       // gives uppercase digits.
       return qv_snprintf(d, n, "%d|%u|%x|%s|%lld", -5, 7u, 255u, "ab", -(1LL << 40));
     }},
    // An unsupported sequence prints its '%', consumes nothing, and the next conversion still
    // gets the first argument.
    {"width_not_consumed", 64, "%5d|42",
     [](char *d, int32_t n) { return qv_snprintf(d, n, "%5d|%d", 42); }},
    {"char_then_string", 64, "%5d%cok|9",
     [](char *d, int32_t n) { return qv_snprintf(d, n, "%5d%c%s|%u", "ok", 9u); }},
    {"percent_percent", 64, "%9", [](char *d, int32_t n) { return qv_snprintf(d, n, "%%d", 9); }},
    {"other_unsupported", 64, "%lx%p%5.2f|3",
     [](char *d, int32_t n) { return qv_snprintf(d, n, "%lx%p%5.2f|%u", 3u); }},
    {"trailing_percent", 64, "100%", [](char *d, int32_t n) { return qv_snprintf(d, n, "100%"); }},
    {"trailing_ll", 64, "1%ll", [](char *d, int32_t n) { return qv_snprintf(d, n, "%u%ll", 1u); }},
    {"null_string", 64, "[]",
     [](char *d, int32_t n) {
       // The cast gives the argument the pointer type that %s expects; a null string prints as
       // nothing.
       return qv_snprintf(d, n, "[%s]", static_cast<const char *>(nullptr));
     }},
    {"hex_upper", 64, "ABCDEF|FFFFFFFF",
     [](char *d, int32_t n) { return qv_snprintf(d, n, "%X|%x", 0xabcdefu, 0xffffffffu); }},
    {"long_is_32_bit", 64, "-7 4000000000",
     [](char *d, int32_t n) { return qv_snprintf(d, n, "%ld %lu", -7, 4000000000u); }},
    {"int32_min", 64, "-2147483648",
     [](char *d, int32_t n) { return qv_snprintf(d, n, "%d", INT32_MIN); }},
    {"u64_max", 64, "18446744073709551615",
     [](char *d, int32_t n) { return qv_snprintf(d, n, "%llu", ULLONG_MAX); }},
    {"i64_min", 64, "-9223372036854775808",
     [](char *d, int32_t n) { return qv_snprintf(d, n, "%lld", LLONG_MIN); }},
    // Truncation: always terminated at size - 1, numbers keep their lowest-order digits.
    {"number_cut", 4, "456", [](char *d, int32_t n) { return qv_snprintf(d, n, "%u", 123456u); }},
    {"text_cut", 4, "abc", [](char *d, int32_t n) { return qv_snprintf(d, n, "abcdef"); }},
    {"string_fills_buffer", 4, "abc",
     [](char *d, int32_t n) { return qv_snprintf(d, n, "%s", "abcdef"); }},
    {"string_after_text", 6, "abcde",
     [](char *d, int32_t n) { return qv_snprintf(d, n, "ab%s", "cdefgh"); }},
    {"string_exact_fit", 4, "abc",
     [](char *d, int32_t n) { return qv_snprintf(d, n, "%s", "abc"); }},
    {"size_one", 1, "", [](char *d, int32_t n) { return qv_snprintf(d, n, "abc%d", 5); }},
    // Negative numbers in tiny room: no room for sign and digit leaves nothing.
    {"negative_room_2", 2, "", [](char *d, int32_t n) { return qv_snprintf(d, n, "%d", -1); }},
    {"negative_room_3", 3, "-1", [](char *d, int32_t n) { return qv_snprintf(d, n, "%d", -1); }},
    {"negative_after_text", 4, "ab",
     [](char *d, int32_t n) { return qv_snprintf(d, n, "ab%d", -5); }},
    {"negative_cut", 4, "-56", [](char *d, int32_t n) { return qv_snprintf(d, n, "%d", -123456); }},
    {"negative_64_cut", 5, "-776",
     [](char *d, int32_t n) { return qv_snprintf(d, n, "%lld", -(1LL << 40)); }},
};

void PrintTo(const FormatCase &c, std::ostream *os) {
  *os << c.name;
}

class FormatTest : public testing::TestWithParam<FormatCase> {};

// A cut number loses its leading digits but keeps its sign: with size 5, -1099511627776 spends one
// byte on the terminator and one on the minus, which leaves "-776".
TEST_P(FormatTest, WritesTerminatedTextWithinSize) {
  const FormatCase &c = GetParam();
  char buf[64];
  memset(buf, kSentinel, sizeof buf);
  const int32_t ret = c.format(buf, c.size);
  EXPECT_STREQ(buf, c.expect);
  // The result is the length actually written, not the length the full text would need as with the
  // standard snprintf: 123456 in 4 bytes returns 3.
  EXPECT_EQ(ret, static_cast<int32_t>(strlen(c.expect)));
  // Everything from size onward must still hold the sentinel. Rows of size 64 fill the whole
  // buffer, so the loop has nothing to check for them.
  for (size_t i = static_cast<size_t>(c.size); i < sizeof buf; ++i) {
    ASSERT_EQ(buf[i], kSentinel) << "wrote past size at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatTest, testing::ValuesIn(kFormatCases),
                         [](const testing::TestParamInfo<FormatCase> &info) {
                           return info.param.name;
                         });

TEST(Format, RefusesUnusableBuffer) {
  char buf[4] = "xyz";
  EXPECT_EQ(qv_snprintf(buf, 0, "abc"), -1);
  // A size of 0 leaves no room even for a terminator, so the old contents must survive.
  EXPECT_STREQ(buf, "xyz");
  EXPECT_EQ(qv_snprintf(nullptr, 4, "abc"), -1);
}

TEST(Format, NumberToStrHelpers) {
  char buf[32];
  EXPECT_EQ(qv_u32_to_str(4294967295u, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "4294967295");
  EXPECT_EQ(qv_u64_to_str(12345678901234567890ull, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "12345678901234567890");
  // Three bytes hold two digits and the terminator, so the leading 9 is lost and the call still
  // returns 0.
  EXPECT_EQ(qv_u64_to_str(987, buf, 3), 0);
  EXPECT_STREQ(buf, "87");
}

// One conversion with its buffer size, base and expected return code. Size counts the terminator,
// so n digits need n + 1 bytes.
struct ToaCase {
  uint64_t value;
  int32_t size;
  int32_t base;
  int32_t ret;
  const char *expect;  // null: not checked
};

TEST(Numbers, U64toa) {
  // Size 1 has room for the terminator only, so even 0 gives an empty text. UINT64_MAX in base 2
  // is the longest result, 64 digits in 65 bytes. Base 16 is accepted, while 17 and 0 are refused,
  // as is a size of 0.
  const ToaCase cases[] = {
      {0, 1, 10, 0, ""},
      {0, 2, 10, 0, "0"},
      {255, 10, 16, 0, "FF"},
      {255, 10, 2, 0, "11111111"},
      {8, 10, 8, 0, "10"},
      {123456, 4, 10, 0, "456"},
      {0xABCDEF0123456789ull, 17, 16, 0, "ABCDEF0123456789"},
      {UINT64_MAX, 21, 10, 0, "18446744073709551615"},
      {UINT64_MAX, 65, 2, 0, "1111111111111111111111111111111111111111111111111111111111111111"},
      {5, 10, 17, QV_ERR_INVALID_ARGUMENT, nullptr},
      {5, 10, 0, QV_ERR_INVALID_ARGUMENT, nullptr},
      {5, 0, 10, QV_ERR_INVALID_ARGUMENT, nullptr},
  };
  for (const ToaCase &c : cases) {
    char buf[80];
    memset(buf, kSentinel, sizeof buf);
    EXPECT_EQ(qv_u64toa(c.value, buf, c.size, c.base), c.ret) << c.value << " base " << c.base;
    if (c.expect != nullptr) {
      EXPECT_STREQ(buf, c.expect) << c.value << " base " << c.base;
    }
    // The byte just past the stated size must be untouched, on refused calls too. The largest size
    // is 65, so the index stays inside the 80-byte buffer.
    if (c.size > 0) {
      EXPECT_EQ(buf[c.size], kSentinel);
    }
  }
  char buf[12];
  EXPECT_EQ(qv_u32toa(4294967295u, buf, sizeof buf, 16), 0);
  EXPECT_STREQ(buf, "FFFFFFFF");
}

// Negative values are written as a minus and the magnitude in every base used here, so -255 in
// base 16 is "-FF" and not a two's complement pattern. The minimum values matter because their
// magnitude does not fit the signed type.
TEST(Numbers, SignedToa) {
  char buf[32];
  EXPECT_EQ(qv_i64toa(-255, buf, sizeof buf, 16), 0);
  EXPECT_STREQ(buf, "-FF");
  EXPECT_EQ(qv_i64toa(INT64_MIN, buf, sizeof buf, 10), 0);
  EXPECT_STREQ(buf, "-9223372036854775808");
  EXPECT_EQ(qv_i32toa(INT32_MIN, buf, sizeof buf, 10), 0);
  EXPECT_STREQ(buf, "-2147483648");
  EXPECT_EQ(qv_i32toa(42, buf, sizeof buf, 10), 0);
  EXPECT_STREQ(buf, "42");
  // Three bytes are the least a negative number needs: sign, one digit and terminator.
  EXPECT_EQ(qv_i32toa(-7, buf, 3, 10), 0);
  EXPECT_STREQ(buf, "-7");
  EXPECT_EQ(qv_i64toa(-1, buf, sizeof buf, 17), QV_ERR_INVALID_ARGUMENT);

  // No room for a sign and a digit: the buffer is zero-filled.
  for (int32_t size : {1, 2}) {
    memset(buf, kSentinel, sizeof buf);
    EXPECT_EQ(qv_i32toa(-1, buf, size, 10), 0);
    for (int32_t i = 0; i < size; ++i) EXPECT_EQ(buf[i], '\0');
    EXPECT_EQ(buf[size], kSentinel);
  }
}

TEST(Numbers, StrToU64) {
  struct Case {
    const char *text;
    int32_t length;
    int32_t ret;
    uint64_t value;
  };
  // The length decides how much is read, so "123" with length 2 gives 12. The limit is on the
  // value and not on the digit count: 27 characters of leading zeros and a 1 pass, while
  // UINT64_MAX + 1 fails with 20 digits. Signs, spaces and letters are refused.
  const Case cases[] = {
      {"123", 3, 0, 123},
      {"123", 2, 0, 12},
      {"0", 1, 0, 0},
      {"18446744073709551615", 20, 0, UINT64_MAX},
      {"18446744073709551616", 20, QV_ERR_INVALID_ARGUMENT, 0},
      {"99999999999999999999", 20, QV_ERR_INVALID_ARGUMENT, 0},
      {"000000000000000000000000001", 27, 0, 1},
      {"12a", 3, QV_ERR_INVALID_ARGUMENT, 0},
      {"-1", 2, QV_ERR_INVALID_ARGUMENT, 0},
      {" 1", 2, QV_ERR_INVALID_ARGUMENT, 0},
      {"123", 0, QV_ERR_INVALID_ARGUMENT, 0},
      {nullptr, 3, QV_ERR_INVALID_ARGUMENT, 0},
  };
  for (const Case &c : cases) {
    // No row expects 777, so an output left alone can be told from one that was set to 0.
    uint64_t value = 777;
    EXPECT_EQ(qv_str_to_u64(c.text, c.length, &value), c.ret) << (c.text ? c.text : "null");
    // A refused text leaves the output alone.
    EXPECT_EQ(value, c.ret == 0 ? c.value : 777u) << (c.text ? c.text : "null");
  }
}

TEST(Numbers, HexText) {
  struct Case {
    const char *text;
    int32_t length;
    uint32_t value;
  };
  // There is no error code here: a text with more than eight digits after the optional prefix
  // gives 0, the same as a real zero. A character that is not a hex digit counts as the digit 0
  // and keeps its place, so "1g2" gives 0x102.
  const Case cases[] = {
      {"0x1A", 4, 26},
      {"1A", 2, 26},
      {"123456789", 9, 0},
      {"0x12345678", 10, 305419896},
      {"0xZZ", 4, 0},
      {"0XfF", 4, 255},
      {"ffffffff", 8, 0xFFFFFFFFu},
      {"0x123456789", 11, 0},
      {"0x", 2, 0},
      {"1g2", 3, 0x102},
      {"7", 1, 7},
      {"", 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qv_hexstr_2_int(c.text, c.length), c.value) << c.text << " / " << c.length;
  }

  const std::string hex = "0123456789abcdefABCDEF";
  // Lined up with the characters of hex: the digits, then 10 to 15 once for the lowercase and once
  // for the uppercase letters.
  const int32_t values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                            11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < hex.size(); ++i) EXPECT_EQ(qv_hex_2_int(hex[i]), values[i]) << hex[i];
  EXPECT_EQ(qv_hex_2_int('g'), 0);
  // 0xC1 is 'A' with the top bit set and is negative where char is signed; it must not be taken
  // for 'A' or index outside a table.
  EXPECT_EQ(qv_hex_2_int('\xC1'), 0);

  char buf[8];
  memset(buf, kSentinel, sizeof buf);
  EXPECT_EQ(char2hex(0xAB, buf, 3), 0);
  EXPECT_STREQ(buf, "AB");
  // Two digits and the terminator need 3 bytes, so a size of 2 is refused.
  EXPECT_EQ(char2hex(0x0F, buf, 2), -1);

  const char data[] = {0x01, static_cast<char>(0xAB), static_cast<char>(0xFF)};
  memset(buf, kSentinel, sizeof buf);
  // Three bytes fill the 6 characters exactly, which is why the result is compared by length and
  // not as a C string.
  EXPECT_EQ(str2hex(data, 3, buf, 6), 0);
  EXPECT_EQ(std::string(buf, 7), "01ABFF#");  // no terminator
  // Only whole pairs are written: an odd room never gets half a byte beyond it.
  memset(buf, kSentinel, sizeof buf);
  // Five characters hold two pairs, so the third byte is dropped and the call still returns 0.
  EXPECT_EQ(str2hex(data, 3, buf, 5), 0);
  EXPECT_EQ(std::string(buf, 6), "01AB##");
}

}  // namespace
