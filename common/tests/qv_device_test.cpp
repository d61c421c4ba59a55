/*
 * Checks the device facts the library reports, partly against what gethostname and uname say on
 * the running machine and partly against fixed values. The operating system and hardware texts are
 * tied together: both share a prefix, which the first test cuts out of one and compares with the
 * other. The screen scale, version suffix and partner id are settings that outlast the call, so
 * each getter is read after its setter, and the default version is read before a suffix is set.
 */
#include "interface/qv_device.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

namespace {

TEST(Device, FactsFromTheSystem) {
  char host[256] = {};
  // One byte less than the array, so a truncated name still ends in the zero from the initializer.
  gethostname(host, sizeof(host) - 1);
  char name[64];
  ASSERT_EQ(qv_get_device_name(name, sizeof(name)), 0);
  EXPECT_EQ(std::string(name), std::string(host).substr(0, 63));

  struct utsname un;
  ASSERT_EQ(uname(&un), 0);
  EXPECT_STREQ(get_machine_name(), un.machine);

  char os[64];
  // A 63-byte buffer is refused outright, while the 64 bytes used below are enough.
  EXPECT_EQ(qv_get_os(os, 63), -1);
  EXPECT_EQ(qv_get_os(nullptr, 64), -1);
  ASSERT_EQ(qv_get_os(os, sizeof(os)), 0);
  std::string os_text = os;
  std::string release = un.release;
  ASSERT_GT(os_text.size(), release.size());
  EXPECT_EQ(os_text.substr(os_text.size() - release.size() - 1), "_" + release);

  char hw[64];
  ASSERT_EQ(qv_get_hardware_version(hw, sizeof(hw)), 0);
  std::string hw_text = hw;
  ASSERT_FALSE(hw_text.empty());
  char last = hw_text.back();
  EXPECT_TRUE(last == '1' || last == '2');
  // The hardware text is the system text without "_" and the release, followed by a single digit.
  EXPECT_EQ(hw_text.substr(0, hw_text.size() - 1),
            os_text.substr(0, os_text.size() - release.size() - 1));

  char tiny[4];
  ASSERT_EQ(qv_get_hardware_version(tiny, sizeof(tiny)), 0);
  // Unlike qv_get_os, this call cuts the text to fit: 4 bytes hold three characters and the
  // terminator.
  EXPECT_EQ(std::string(tiny), hw_text.substr(0, 3));
  EXPECT_EQ(qv_is_ipad3(), 0);
}

TEST(Device, HardwareTypeTable) {
  struct Case {
    const char *machine;
    int32_t code;
  } cases[] = {{"iPhone1,1", 4},  {"iPhone1,2", 7}, {"iPhone2,1", 9}, {"iPhone3,1", 10},
               {"iPhone4,1", 12}, {"iPod1,1", 5},   {"iPod2,1", 6},   {"iPod3,1", 8},
               {"iPod4,1", 11},   {"iPad1,1", 2},   {"iPad3,4", 3},   {"i386", 1},
               {"x86_64", 1},     {"aarch64", 0},   {"", 0}};
  for (const Case &c : cases) EXPECT_EQ(qv_hardware_type_of(c.machine), c.code) << c.machine;
}

TEST(Device, ScreenFollowsTheScale) {
  int32_t w = 0, h = 0;
  ASSERT_EQ(qv_get_screen_size(&w, &h), 0);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 768);
  qv_set_screen_scale(2);
  ASSERT_EQ(qv_get_screen_size(&w, &h), 0);
  EXPECT_EQ(w, 2048);
  EXPECT_EQ(h, 1536);
  // The scale persists between calls, so it is put back for whatever runs next in this process.
  qv_set_screen_scale(1);
}

TEST(Device, VersionsAndIds) {
  char text[64];
  ASSERT_EQ(get_version(text, sizeof(text)), 0);
  EXPECT_STREQ(text, "1.8.0.0");
  ASSERT_EQ(set_vz_version("ipad"), 0);
  ASSERT_EQ(get_version(text, sizeof(text)), 0);
  EXPECT_STREQ(text, "1.8.0.0_ipad");
  std::string long_suffix(100, 's');
  ASSERT_EQ(set_vz_version(long_suffix.c_str()), 0);
  ASSERT_EQ(get_version(text, sizeof(text)), 0);
  // The full text would be 7 + 1 + 100 = 108 characters; 64 bytes keep 63 and the terminator.
  EXPECT_EQ(std::string(text).size(), 63u);
  ASSERT_EQ(set_partner_id(-15), 0);
  ASSERT_EQ(get_partner_id(text, sizeof(text)), 0);
  EXPECT_STREQ(text, "-15");
  EXPECT_EQ(get_product_flag(), 0x10000000u);
  EXPECT_EQ(get_product_id(), 339967u);
}

}  // namespace
