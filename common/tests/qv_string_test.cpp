// Memory, text and address functions of the base library.
#include "common/qv_string.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// Prefilled into buffers before a call; none of the test texts contains it, so a byte that still
// holds it was not written.
constexpr char kStringSentinel = '#';

TEST(Memory, CopyCompareAndArguments) {
  char a[8] = "abcdefg";
  char b[8] = {};
  EXPECT_EQ(qv_memcpy(b, a, 8), 0);
  EXPECT_STREQ(b, "abcdefg");
  EXPECT_EQ(qv_memcpy(nullptr, a, 1), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qv_memcpy(b, nullptr, 1), QV_ERR_INVALID_ARGUMENT);
  // A zero length succeeds even with both pointers null, while a single byte to or from null is
  // refused.
  EXPECT_EQ(qv_memcpy(nullptr, nullptr, 0), 0);

  // Source and target share bytes 2 to 4. A plain front-to-back copy would re-read bytes it had
  // just overwritten and leave "abababa".
  EXPECT_EQ(qv_memmove(a + 2, a, 5), 0);  // overlapping, forwards
  EXPECT_STREQ(a, "ababcde");
  // Moves "abcde" down to the front; the last two bytes, "de", lie outside the target and stay,
  // hence "abcdede".
  EXPECT_EQ(qv_memmove(a, a + 2, 5), 0);  // overlapping, backwards
  EXPECT_STREQ(a, "abcdede");

  // Sets seven of the eight bytes, so the terminator copied into b[7] earlier remains for the
  // string comparison.
  EXPECT_EQ(qv_memset(b, 'z', 7), 0);
  EXPECT_STREQ(b, "zzzzzzz");

  // qv_memcmp compares signed chars: 0x80 sorts below 0x01.
  const char hi[] = {'a', static_cast<char>(0x80)};
  const char lo[] = {'a', 0x01};
  // The result is the difference of the first unequal pair, -128 - 1 = -129; unsigned bytes would
  // give 128 - 1 = 127.
  EXPECT_EQ(qv_memcmp(hi, lo, 2), -128 - 1);
  EXPECT_EQ(qv_memcmp("b", "a", 1), 1);
  EXPECT_EQ(qv_memcmp("ab", "ab", 2), 0);

  // qv_data_cmp answers "equal?" rather than an order.
  EXPECT_EQ(qv_data_cmp("ab", "ab", 2), 1);
  EXPECT_EQ(qv_data_cmp("ab", "ac", 2), 0);
  // With a zero or negative length there is nothing to compare, and the answer is "equal" although
  // the bytes differ.
  EXPECT_EQ(qv_data_cmp("ab", "cd", 0), 1);
  EXPECT_EQ(qv_data_cmp("ab", "cd", -1), 1);
}

TEST(Strings, StrncpyAlwaysTerminatesAndNeverPads) {
  struct Case {
    size_t limit;
    const char *expect;  // null: destination untouched
  };
  // The limit counts the terminator: 5 leaves room for four characters and the zero, giving
  // "hell", and 1 leaves room for the zero alone. Limit 0 writes nothing yet still returns 0.
  const Case cases[] = {{10, "hello"}, {6, "hello"}, {5, "hell"}, {1, ""}, {0, nullptr}};
  for (const Case &c : cases) {
    char buf[16];
    memset(buf, kStringSentinel, sizeof buf);
    EXPECT_EQ(qv_strncpy(buf, "hello", c.limit), 0);
    if (c.expect == nullptr) {
      EXPECT_EQ(buf[0], kStringSentinel);
      continue;
    }
    EXPECT_STREQ(buf, c.expect) << "limit " << c.limit;
    // "hello" and its zero take bytes 0 to 5, so with limit 10 byte 6 must still be the sentinel.
    // The standard strncpy would have filled bytes 6 to 9 with zeros.
    EXPECT_EQ(buf[strlen(c.expect) + 1], kStringSentinel) << "limit " << c.limit;  // no padding
  }
}

TEST(Strings, LengthConcatAndCompare) {
  EXPECT_EQ(qv_strlen(nullptr), 0u);
  EXPECT_EQ(qv_strlen("abc"), 3u);

  char buf[16] = "ab";
  // The last argument bounds the characters taken from the source, not the size of the buffer: two
  // of "cdef" go after "ab".
  EXPECT_EQ(qv_strcat(buf, "cdef", 2), 0);
  EXPECT_STREQ(buf, "abcd");

  EXPECT_EQ(qv_strcmp("abc", "abc"), 0);
  EXPECT_LT(qv_strcmp("abc", "abd"), 0);
  EXPECT_EQ(qv_strncmp("abcx", "abcy", 3), 0);
  EXPECT_EQ(qv_stricmp("Content-Length", "content-LENGTH"), 0);
  EXPECT_NE(qv_stricmp("a", "b"), 0);
}

TEST(Strings, SearchesFromStart) {
  const char *text = "a-b-c";
  EXPECT_EQ(qv_strchr(text, '-', 0), text + 1);
  // The search skips the '-' at index 1 and finds the one at 3; the returned pointer is still
  // compared against the whole text.
  EXPECT_EQ(qv_strchr(text, '-', 2), text + 3);
  EXPECT_EQ(qv_strchr(text, 'x', 0), nullptr);
  EXPECT_EQ(qv_strchr(text, '-', 6), nullptr);  // start past the text
  EXPECT_EQ(qv_strchr(text, '-', -1), nullptr);
  EXPECT_EQ(qv_strstr(text, "b-", 0), text + 2);
  EXPECT_EQ(qv_strstr(text, "b-", 3), nullptr);
  EXPECT_EQ(qv_strrchr(text, '-'), text + 3);
  EXPECT_EQ(qv_strrchr(text, 'x'), nullptr);
}

TEST(Strings, StristrFoldsThroughCharMap) {
  struct Case {
    const char *text;
    const char *pattern;
    // Index where the search begins. The expected position below counts from the beginning of the
    // text, not from here: starting at 1, the match in "x: Content-Type" is at 3.
    int32_t start;
    int32_t at;  // -1: not found
  };
  const Case cases[] = {
      {"Content-TYPE: x", "content-type", 0, 0},
      {"x: Content-Type", "CONTENT-type", 1, 3},
      {"xxABC", "abc", 2, 2},
      {"xxABC", "abc", 3, -1},
      {"ab", "abc", 0, -1},
      {"\xC1\xDA", "\xE1\xFA", 0, 0},  // 0xC1-0xDA fold to 0xE1-0xFA
      {"z\xE1\xFA", "\xC1\xDA", 0, 1},
      {"\xC0", "\xE0", 0, -1},  // 0xC0 is not folded
      {"\xDB", "\xFB", 0, -1},  // nor 0xDB-0xDF
      {"\xDF", "\xFF", 0, -1},
      {"abc", "", 1, 1},   // empty pattern matches where the search starts
      {"abc", "", 3, -1},  // ... unless the text is empty there
  };
  for (const Case &c : cases) {
    const char *hit = qv_stristr(c.text, c.pattern, c.start);
    if (c.at < 0) {
      EXPECT_EQ(hit, nullptr) << c.text << " / " << c.pattern;
    } else {
      // Comparing pointers, not contents, shows that the hit lies in the caller's own text and not
      // in a folded copy.
      EXPECT_EQ(hit, c.text + c.at) << c.text << " / " << c.pattern;
    }
  }
}

TEST(Strings, StrirchrFoldsThroughCharMap) {
  struct Case {
    const char *text;
    // Passed as an int, so 0xC1 arrives as 193, while the same byte read through a signed char is
    // -63; both must come to the same value for the match to work.
    int32_t ch;
    int32_t at;  // -1: not found
  };
  // The last match counts, whatever its case: 'a' in "AbcA" gives index 3, not 0.
  const Case cases[] = {
      {"AbcA", 'a', 3},        {"abca", 'A', 3},        {"abc", 'z', -1},
      {"\xC1x\xE1y", 0xC1, 2}, {"\xE1x\xC1y", 0xE1, 2}, {"a\xDB", 0xFB, -1},
      {"a\xC0", 0xE0, -1},     {"abc", 0, 3},  // the terminator itself
      {"", 'a', -1},
  };
  for (const Case &c : cases) {
    const char *hit = qv_strirchr(c.text, c.ch);
    if (c.at < 0) {
      EXPECT_EQ(hit, nullptr) << c.text << " / " << c.ch;
    } else {
      EXPECT_EQ(hit, c.text + c.at) << c.text << " / " << c.ch;
    }
  }
}

TEST(Strings, TrimWhiteSpace) {
  struct Case {
    const char *text;
    const char *prefix_trimmed;
    const char *postfix_trimmed;
  };
  const Case cases[] = {
      {" \t\r\nab c \n", "ab c \n", " \t\r\nab c"},
      {"abc", "abc", "abc"},
      {" \t\r\n", "", ""},
      {"", "", ""},
      {"\vx\v", "\vx\v", "\vx\v"},  // only tab, space, CR and LF count
  };
  for (const Case &c : cases) {
    char buf[32];
    strcpy(buf, c.text);
    EXPECT_EQ(qv_trim_prefix_lws(buf), 0);
    EXPECT_STREQ(buf, c.prefix_trimmed);
    // Both trims edit the buffer in place, so the text is copied in afresh; otherwise the second
    // trim would start from the first one's result.
    strcpy(buf, c.text);
    EXPECT_EQ(qv_trim_postfix_lws(buf), 0);
    EXPECT_STREQ(buf, c.postfix_trimmed);
  }
}

TEST(Strings, Utf8PrefixLength) {
  const char *han = "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97";  // three 3-byte characters
  struct Case {
    const char *text;
    // A limit in bytes, not characters. The expected value is the byte length of the longest run
    // of whole characters that fits.
    int32_t limit;
    int32_t expect;
  };
  // With limit 7 the cut falls one byte into the third character, so the result drops back to 6;
  // with limit 2 not even the first fits, giving 0. A negative limit or a null text also gives 0.
  const Case cases[] = {
      {han, 7, 6},
      {han, 9, 9},
      {han, 100, 9},
      {han, 2, 0},
      {han, 0, 0},
      {"a\xC3\xA9"
       "b",
       2, 1},
      {"a\xC3\xA9"
       "b",
       3, 3},
      {"\xF0\x9F\x98\x80!", 4, 4},
      {"\xF0\x9F\x98\x80!", 3, 0},
      {"\x80\x80", 1, 1},    // a stray continuation byte is one character
      {"a\xE4\xB8", 10, 1},  // a character cut by the end of the text
      {"abc", -1, 0},
      {nullptr, 5, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qv_get_sub_utf8_str_len(c.text, c.limit), c.expect) << "limit " << c.limit;
  }
}

TEST(Strings, ReplaceGrowsShrinksAndRefuses) {
  struct Case {
    const char *text;
    // The size told to the function, terminator included: "a--b--c" is seven characters, so 8 is
    // enough and 7 is not. The real buffer has 64 bytes in each case.
    size_t capacity;
    const char *pattern;
    const char *replacement;
    // Lack of room gives -1 and an empty pattern gives the invalid-argument code; both leave the
    // text as it was.
    int32_t ret;
    const char *expect;
  };
  const Case cases[] = {
      {"a-b-c", 64, "-", "--", 0, "a--b--c"},
      {"a-b-c", 64, "-", "", 0, "abc"},
      {"a-b-c", 64, "-", "+", 0, "a+b+c"},
      {"--", 64, "-", "xyz", 0, "xyzxyz"},
      {"aaa", 64, "aa", "b", 0, "ba"},      // occurrences do not overlap
      {"aaa", 64, "a", "aa", 0, "aaaaaa"},  // a replacement is not searched again
      {"hello world", 12, "world", "you", 0, "hello you"},
      {"abc", 64, "x", "yy", 0, "abc"},
      {"a-b-c", 8, "-", "--", 0, "a--b--c"},  // exactly fills the buffer
      {"a-b-c", 7, "-", "--", -1, "a-b-c"},   // one byte short: refused, unchanged
      {"abcdef", 4, "b", "", -1, "abcdef"},   // the text already overruns the stated buffer
      {"abc", 64, "", "x", QV_ERR_INVALID_ARGUMENT, "abc"},
  };
  for (const Case &c : cases) {
    char buf[64];
    memset(buf, kStringSentinel, sizeof buf);
    strcpy(buf, c.text);
    EXPECT_EQ(qv_replace_str(buf, c.capacity, c.pattern, c.replacement), c.ret) << c.text;
    EXPECT_STREQ(buf, c.expect) << c.text << " / " << c.pattern << " -> " << c.replacement;
    // Bytes from here on must be untouched. In the "abcdef" case the stated capacity is 4, but the
    // setup copy itself wrote seven bytes, so the larger of the two is the boundary.
    const size_t end = std::max(c.capacity, strlen(c.text) + 1);
    for (size_t i = end; i < sizeof buf; ++i)
      ASSERT_EQ(buf[i], kStringSentinel) << c.text << " at " << i;
  }
}

TEST(Strings, ReplaceLongTextWithinCapacity) {
  std::string text;
  for (int i = 0; i < 700; ++i) text += "x-";
  std::string expect;
  for (int i = 0; i < 700; ++i) expect += "x--";
  // 700 pairs grow from 1400 to 2100 characters, so the result needs 2101 bytes. A capacity of
  // 2100 is refused and 2101 is accepted.
  char buf[2200];
  strcpy(buf, text.c_str());
  EXPECT_EQ(qv_replace_str(buf, expect.size(), "-", "--"), -1);  // no room for the terminator
  EXPECT_EQ(std::string(buf), text);
  EXPECT_EQ(qv_replace_str(buf, expect.size() + 1, "-", "--"), 0);
  EXPECT_EQ(std::string(buf), expect);
}

TEST(Addresses, ConvertAndRefuse) {
  uint32_t addr = 0;
  EXPECT_EQ(qv_inet_aton("10.1.2.3", &addr), 0);
  EXPECT_EQ(addr, htonl(0x0A010203u));
  // A well-formed address, but its value, all ones, is the one qv_inet_addr returns below for
  // unreadable text.
  EXPECT_EQ(qv_inet_aton("255.255.255.255", &addr), QV_ERR_INVALID_ADDRESS);
  EXPECT_EQ(qv_inet_aton("not an address", &addr), QV_ERR_INVALID_ADDRESS);
  // The two refused conversions left the earlier result in place.
  EXPECT_EQ(addr, htonl(0x0A010203u));
  EXPECT_EQ(qv_inet_addr("1.2.3.4"), htonl(0x01020304u));
  EXPECT_EQ(qv_inet_addr("x"), 0xFFFFFFFFu);

  char buf[16];
  memset(buf, kStringSentinel, sizeof buf);
  EXPECT_EQ(qv_inet_ntoa(htonl(0xC0A80001u), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "192.168.0.1");
  memset(buf, kStringSentinel, sizeof buf);
  // Size 8 holds seven characters and the terminator, so byte 8 must keep the sentinel.
  EXPECT_EQ(qv_inet_ntoa(htonl(0xC0A80001u), buf, 8), 0);
  EXPECT_STREQ(buf, "192.168");  // cut, and still terminated
  EXPECT_EQ(buf[8], kStringSentinel);

  // Checking the bytes in memory, not the number, makes the test hold for either host byte order.
  const uint32_t net = qv_htonl(0x01020304u);
  EXPECT_EQ(memcmp(&net, "\x01\x02\x03\x04", 4), 0);
  EXPECT_EQ(qv_ntohl(net), 0x01020304u);
  const uint16_t port = qv_htons(0x0102);
  EXPECT_EQ(memcmp(&port, "\x01\x02", 2), 0);
  EXPECT_EQ(qv_ntohs(port), 0x0102);
}

TEST(Numbers, AbsAndRandom) {
  EXPECT_EQ(qv_abs(-5), 5);
  EXPECT_EQ(qv_abs(5), 5);
  // The positive counterpart, 2147483648, does not fit in int32_t, so the smallest value comes
  // back unchanged.
  EXPECT_EQ(qv_abs(INT32_MIN), INT32_MIN);
  EXPECT_EQ(qv_atoi("  42abc"), 42);
  EXPECT_EQ(qv_atoi("abc"), 0);

  EXPECT_EQ(qv_srand(7), 0);
  // A braced list is evaluated left to right, so the array holds the draws in order and the same
  // seed must repeat them.
  const int32_t first[] = {qv_rand(), qv_rand(), qv_rand()};
  qv_srand(7);
  for (int32_t v : first) EXPECT_EQ(qv_rand(), v);
}

}  // namespace
