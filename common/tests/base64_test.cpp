// Base64 against RFC 4648 section 10, and the decoder's refusals.
#include "common/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

std::string encode(const std::string &bytes) {
  // The size macro has to be exact, terminator included: the buffer is filled with '#', and its
  // very last byte must come back as the terminator.
  std::string out(QV_BASE64_ENCODED_SIZE(bytes.size()), '#');
  EXPECT_EQ(qv_base64_encode(bytes.data(), int32_t(bytes.size()), out.data()), 0);
  EXPECT_EQ(out.back(), '\0');
  out.resize(strlen(out.c_str()));
  return out;
}

// Decodes into a buffer of `capacity` bytes; returns the code, the bytes in *bytes.
int32_t decode(const std::string &text, std::string *bytes, int32_t capacity = 800) {
  // Eight guard bytes follow the capacity, and any change to them shows a write past the end.
  std::string buf(size_t(capacity) + 8, '#');
  int32_t len = -7;
  int32_t ret = qv_base64_decode(text.c_str(), buf.data(), capacity, &len);
  EXPECT_EQ(buf.substr(size_t(capacity)), std::string(8, '#')) << "wrote past capacity";
  // A refused text leaves *bytes empty, so callers do not see partial output.
  bytes->assign(buf.data(), ret == 0 ? size_t(len) : 0);
  return ret;
}

const std::pair<const char *, const char *> kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648Vectors) {
  for (const auto &[plain, coded] : kRfc4648) {
    EXPECT_EQ(encode(plain), coded);
    std::string back;
    EXPECT_EQ(decode(coded, &back), 0) << coded;
    EXPECT_EQ(back, plain) << coded;
  }
}

TEST(Base64, DecodesUnpaddedTextsAndAnAppendedSlash) {
  // A slash after a complete group of four is dropped, as in "Zm9v/". In "Pz8/" it is the fourth
  // character of its group and carries data.
  const std::pair<const char *, const char *> cases[] = {
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9vYg=", "foob"},  // partial padding
      {"Zm9v/", "foo"},
      {"Zm9vYg==/", "foob"},
      {"Lw==", "/"},
      {"Pz8/",
       "??"
       "?"},  // a final "/" that is data is decoded
      {"Pz8/Pw", "????"},
      {"", ""},
  };
  for (const auto &[coded, plain] : cases) {
    std::string back;
    EXPECT_EQ(decode(coded, &back), 0) << coded;
    EXPECT_EQ(back, plain) << coded;
  }
}

TEST(Base64, RefusesBadTexts) {
  std::string back;
  // Characters outside the alphabet, a single leftover character (6 bits make no byte), and
  // padding that is misplaced or too long.
  for (const char *bad :
       {"Zm9v!", "Zm 9v", "Z", "Zm9vY", "Zm=v", "Zm9v=", "Zg===", "=", "Zm9v\n"}) {
    EXPECT_EQ(decode(bad, &back), -1) << bad;
  }
  // 1024 characters would decode to 768 bytes, which fit the 800 given, so the refusal comes from
  // the text's length. 1020 characters give 1020 / 4 * 3 = 765 bytes.
  EXPECT_EQ(decode(std::string(1024, 'A'), &back), -1);
  EXPECT_EQ(decode(std::string(1020, 'A'), &back), 0);
  EXPECT_EQ(back.size(), 765u);
  char out[4];
  EXPECT_EQ(qv_base64_decode(nullptr, out, 4, nullptr), -1);
  EXPECT_EQ(qv_base64_decode("Zm9v", nullptr, 4, nullptr), -1);
  EXPECT_EQ(qv_base64_encode(nullptr, 3, out), -1);
  EXPECT_EQ(qv_base64_encode("abc", 3, nullptr), -1);
}

TEST(Base64, RefusesToOverflowTheOutput) {
  std::string back;
  EXPECT_EQ(decode("Zm9vYmFy", &back, 5), QV_ERR_BUFFER_NOT_ENOUGH);
  EXPECT_EQ(decode("Zm9vYmFy", &back, 6), 0);
  EXPECT_EQ(back, "foobar");
  // Room is measured in decoded bytes: the padded text holds 5, so a capacity of 5 is enough
  // although two full groups would make 6.
  EXPECT_EQ(decode("Zm9vYmE=", &back, 4), QV_ERR_BUFFER_NOT_ENOUGH);
  EXPECT_EQ(decode("Zm9vYmE=", &back, 5), 0);
  EXPECT_EQ(decode("Zg==", &back, 0), QV_ERR_BUFFER_NOT_ENOUGH);
}

TEST(Base64, RandomRoundTrips) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; i++) {
    // Lengths from 0 to 299 cover each padding case; the longest result stays below the default
    // capacity of 800.
    std::string bytes(rng() % 300, '\0');
    for (auto &ch : bytes) ch = char(rng());
    std::string back;
    ASSERT_EQ(decode(encode(bytes), &back), 0);
    EXPECT_EQ(back, bytes);
  }
  // A negative length counts as empty input: only the terminator is written, replacing the 'x'.
  std::string out = "x";
  EXPECT_EQ(qv_base64_encode("abc", -5, out.data()), 0);
  EXPECT_EQ(out[0], '\0');
}

}  // namespace
