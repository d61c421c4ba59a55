/*
 * Checks the base library's small helpers, mostly by running tables of cases through them. The
 * frame type, the last error and the device facts are kept by the library between calls, so a test
 * that changes them affects those after it; the frame type and device tests therefore end by
 * setting a known state again.
 */
#include "ozm_base/ozm_base.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(OzmBase, FrameTypeFollowsTheOpenedStream) {
  struct Case {
    int32_t width;
    int32_t decoder_type;
    int32_t expected;
  };
  // The widths probe both conditions: 1000 is 125 x 8, while 642, 1023 and 1030 leave a remainder.
  // Of these only the first two become RGBA, so the width limit lies above 1023 and at most at
  // 1030.
  const Case cases[] = {
      {640, OZM_FRAME_TYPE_YUV420P, OZM_FRAME_TYPE_YUV420P},  // multiple of 8: decoder's own
      {1280, OZM_FRAME_TYPE_NV12, OZM_FRAME_TYPE_NV12},
      {1000, OZM_FRAME_TYPE_YUV420P, OZM_FRAME_TYPE_YUV420P},
      {642, OZM_FRAME_TYPE_YUV420P, OZM_FRAME_TYPE_RGBA},  // narrow and not a multiple of 8
      {1023, OZM_FRAME_TYPE_NV12, OZM_FRAME_TYPE_RGBA},
      {1030, OZM_FRAME_TYPE_NV12, OZM_FRAME_TYPE_NV12},  // wide pictures keep the decoder's type
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ozm_set_video_frame_type(c.width, c.decoder_type), c.expected) << c.width;
    // A stale error is planted so that the 0 checked below shows that the successful get clears
    // it.
    ozm_set_last_error(5);
    int32_t type = -1;
    EXPECT_EQ(ozm_get_video_frame_type(&type), 0);
    EXPECT_EQ(type, c.expected) << c.width;
    EXPECT_EQ(ozm_get_last_error(), 0);
  }
  ozm_set_video_frame_type(640, OZM_FRAME_TYPE_YUV420P);
}

TEST(OzmBase, MemsetUsesTheLowByteAndReturnsTheBuffer) {
  unsigned char buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // Starts 2 bytes in and stops 2 before the end, so the ones on both sides would show a write
  // outside the range.
  EXPECT_EQ(ozm_memset(buf + 2, 0x17F, 4), buf + 2);
  const unsigned char expected[8] = {1, 1, 0x7F, 0x7F, 0x7F, 0x7F, 1, 1};
  EXPECT_EQ(std::memcmp(buf, expected, sizeof buf), 0);
}

TEST(OzmBase, SleepOfZeroReturnsAtOnce) {
  EXPECT_EQ(ozm_sleep(0), 0);
}

TEST(OzmBase, VersionsCompareNumberByNumber) {
  // Numbers are compared by value (10 is above 9), missing ones count as 0, and null sorts below a
  // version but equals null.
  struct Case {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"4.0.2", "4.1", -1},
      {"4.1", "4.1", 0},
      {"4.3.3", "4.1", 1},
      {"5.0", "4.1", 1},
      {"4.1.0", "4.1", 0},
      {"4.10", "4.9", 1},
      {"", "0", 0},
      {nullptr, "4.1", -1},
      {"4.1", nullptr, 1},
      {nullptr, nullptr, 0},
      {"6.1.0-13-amd64", "4.1", 1},
  };
  for (const Case &c : cases) {
    int r = ozm_version_cmp(c.a, c.b);
    // Only the sign is compared, so the size of the result is left open.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
  }
  const char *same = "x";
  EXPECT_EQ(ozm_version_cmp(same, same), 0);
}

TEST(OzmBase, DeviceFactsAndTheirSeam) {
  EXPECT_GE(ozm_get_cpu_count(), 1);
  EXPECT_EQ(ozm_get_screen_width(), 768);  // the upright frame of a 1024x768 screen at scale 1
  EXPECT_NE(ozm_get_os_version()[0], '\0');
  ozm_set_device_facts_for_test(2, 1536, "4.0.2");
  EXPECT_EQ(ozm_get_cpu_count(), 2);
  EXPECT_EQ(ozm_get_screen_width(), 1536);
  EXPECT_STREQ(ozm_get_os_version(), "4.0.2");
  // Zeros and null drop the set facts, and the real width is back.
  ozm_set_device_facts_for_test(0, 0, nullptr);
  EXPECT_EQ(ozm_get_screen_width(), 768);
}

}  // namespace
