// The Wi-Fi transfer window's texts: connection codes, base-N numbers, size and time texts, and
// the records of unfinished uploads read back from the tree file.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "wifi_wnd.h"

namespace {

uint32_t addr(const char *dotted) {
  return inet_addr(dotted);
}

std::string code(const char *dotted, int32_t port) {
  char out[64] = {0};
  if (IPToString(addr(dotted), port, out) != 0) return "<none>";
  return out;
}

TEST(WifiCodeTest, ConnectionCodes) {
  struct Case {
    const char *address;
    int32_t port;
    const char *expected;
  } cases[] = {
      {"192.168.1.100", 15642, "ZDH"},  // "2" for the first port is left out
      {"192.168.1.100", 15643, "3ZDH"},   {"10.0.0.5", 15642, "24WTTEW"},  // 83,886,090 in base 31
      {"192.168.0.0", 15673, "ZZ2"},  // the last port: alphabet[31]
      {"192.168.1.100", 15641, "<none>"}, {"192.168.1.100", 15674, "<none>"},
      {"192.168.1.100", 0, "<none>"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.expected, code(c.address, c.port)) << c.address << c.port;
}

TEST(WifiCodeTest, BaseNDigits) {
  char out[40];
  struct Case {
    uint32_t value;
    int32_t base;
    const char *expected;
  } cases[] = {
      {0, 31, "2"},
      {356, 31, "DH"},
      {31, 31, "32"},
      {0xFFFFFFFFu, 2, "33333333333333333333333333333333"},
      {0xFFFFFFFFu, 32, "5ZZZZZZ"},
      {9, 10, "B"},
      {0, 1, "2"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(1, DwordToBaseNStr(out, c.value, c.base)) << c.base;
    EXPECT_STREQ(c.expected, out) << c.value << " base " << c.base;
  }
  // Outside 1 to 32, and base 1 for anything but 0 (it would count down for ever).
  EXPECT_EQ(0, DwordToBaseNStr(out, 5, 0));
  EXPECT_EQ(0, DwordToBaseNStr(out, 5, 33));
  EXPECT_EQ(0, DwordToBaseNStr(out, 5, 1));
}

TEST(WifiTextTest, SizesAndTimes) {
  struct Case {
    uint64_t value;
    const char *expected;
  } sizes[] = {
      {1572864, "1.5MB"},
      {1073741825, "1GB"},
      {1024, "1024B"},
      {0, "0B"},
      {1025, "1KB"},
      {1536, "1.5KB"},
      {1048576, "1024KB"},
      {2047, "2KB"},  // 1.999: the carry reaches q
      {uint64_t(1) << 31, "2GB"},
      {1503238554, "1.4GB"},   // 1.400000...: d2 rounds to 0
      {1599875809, "1.49GB"},  // 1.49000...
      {2147483647, "2GB"},     // 1.999...: d2 carries into d1, which becomes 10 and carries on
  };
  for (const Case &c : sizes) EXPECT_EQ(c.expected, wifi_size_text(c.value)) << c.value;
  EXPECT_EQ("共用60秒", wifi_time_text(60));
  EXPECT_EQ("共用1分1秒", wifi_time_text(61));
  EXPECT_EQ("共用0秒", wifi_time_text(0));
  EXPECT_EQ("共用61分0秒", wifi_time_text(3660));
}

TEST(WifiTextTest, UnfinishedRecords) {
  std::string data = wifi_encode_unfinished(5000, 1000, 61, "film 1.mp4");
  ASSERT_EQ(24u + 10 + 1, data.size());
  EXPECT_EQ('\x88', data[0]);  // 5000 little-endian
  EXPECT_EQ('\x13', data[1]);
  EXPECT_EQ(10, data[20]);
  uint64_t total = 0, received = 0;
  uint32_t elapsed = 0;
  std::string name;
  ASSERT_TRUE(wifi_decode_unfinished(data.data(), data.size(), &total, &received, &elapsed, &name));
  EXPECT_EQ(5000u, total);
  EXPECT_EQ(1000u, received);
  EXPECT_EQ(61u, elapsed);
  EXPECT_EQ("film 1.mp4", name);
  // Without the final zero the record is still whole.
  EXPECT_TRUE(
      wifi_decode_unfinished(data.data(), data.size() - 1, &total, &received, &elapsed, &name));

  auto refused = [&](std::string bytes) {
    return !wifi_decode_unfinished(bytes.data(), bytes.size(), &total, &received, &elapsed, &name);
  };
  EXPECT_TRUE(refused(data.substr(0, 30)));  // shorter than its name
  EXPECT_TRUE(refused(data.substr(0, 20)));  // no length
  std::string huge = data;
  huge[20] = 0;
  huge[21] = 4;  // 1024
  EXPECT_TRUE(refused(huge + std::string(1100, 'a')));
  // Names that would leave the upload folder, or that no file may have.
  for (const char *bad : {"../escape.mp4", "a/b.mp4", "..", "", "x\ny.mp4"})
    EXPECT_TRUE(refused(wifi_encode_unfinished(1, 0, 0, bad))) << bad;
  std::string nul = wifi_encode_unfinished(1, 0, 0, "abcd");
  nul[25] = '\0';
  EXPECT_TRUE(refused(nul));
}

}  // namespace
