/*
 * Tests the bitmap's bit order, bounds and buffer handling. The fixture gives each test a freshly
 * initialised bitmap, which is filled through bitmap_from_bits or sized with bitmap_resize before
 * bits are set and read. Reading out of range gives 0, while setting out of range fails with -1.
 * Some checks look at the raw bytes and the buffer size as well.
 */
#include "common/bitmap.h"

#include <gtest/gtest.h>

#include "os_fixture.h"

namespace {

class BitmapTest : public qvtest::BaseLibTest {
 protected:
  void SetUp() override {
    // The base fixture is set up before the bitmap and torn down after it.
    BaseLibTest::SetUp();
    bitmap_init(&bm_);
  }
  void TearDown() override {
    bitmap_uninit(&bm_);
    BaseLibTest::TearDown();
  }
  BITMAP bm_;
};

TEST_F(BitmapTest, MostSignificantBitFirst) {
  const uint8_t bytes[] = {0x80, 0x01, 0xA0};
  ASSERT_EQ(0, bitmap_from_bits(&bm_, bytes, 3, 19));
  EXPECT_EQ(19u, bitmap_bit_count(&bm_));
  // 0xA0 is 1010 0000, so bits 16 and 18 are set. Index 19 is just past the end.
  const std::pair<uint32_t, int32_t> cases[] = {{0, 1},  {1, 0},  {7, 0},  {8, 0},  {15, 1},
                                                {16, 1}, {17, 0}, {18, 1}, {19, 0}, {1000, 0}};
  for (auto [index, bit] : cases) EXPECT_EQ(bit, bitmap_at(&bm_, index)) << "bit " << index;

  EXPECT_EQ(0, bitmap_set(&bm_, 1, 1));
  EXPECT_EQ(0, bitmap_set(&bm_, 0, 0));
  EXPECT_EQ(-1, bitmap_set(&bm_, 19, 1));
  EXPECT_EQ(0, bitmap_at(&bm_, 0));
  EXPECT_EQ(1, bitmap_at(&bm_, 1));
  // Bit 0 was cleared and bit 1 set, which leaves 0100 0000.
  EXPECT_EQ(0x40, bm_._bit[0]);
}

TEST_F(BitmapTest, ResizeAlwaysClears) {
  EXPECT_EQ(-1, bitmap_set(&bm_, 0, 1));  // no data yet
  ASSERT_EQ(0, bitmap_resize(&bm_, 16));
  for (uint32_t i = 0; i < 16; ++i) bitmap_set(&bm_, i, 1);
  ASSERT_EQ(0, bitmap_resize(&bm_, 8));  // smaller: same buffer, cleared
  EXPECT_EQ(8u, bitmap_bit_count(&bm_));
  EXPECT_EQ(0, bm_._bit[0]);
  EXPECT_EQ(0, bm_._bit[1]);
  for (uint32_t i = 0; i < 8; ++i) bitmap_set(&bm_, i, 1);
  ASSERT_EQ(0, bitmap_resize(&bm_, 100));  // larger: a new buffer of 13 bytes, all zero
  EXPECT_EQ(13u, bm_._mem_size);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(0, bitmap_at(&bm_, i));
  EXPECT_EQ(0, bitmap_set(&bm_, 99, 1));
  EXPECT_EQ(1, bitmap_at(&bm_, 99));
}

TEST_F(BitmapTest, FromBitsNeedsTheExactByteLength) {
  const uint8_t bytes[] = {0xFF, 0xFF};
  // The length must be the bit count rounded up to bytes: 9 bits need 2, so 1 is too short, and 2
  // is too long for 8 bits.
  EXPECT_EQ(-1, bitmap_from_bits(&bm_, bytes, 1, 9));
  EXPECT_EQ(-1, bitmap_from_bits(&bm_, bytes, 2, 8));
  EXPECT_EQ(0, bitmap_from_bits(&bm_, bytes, 2, 9));
  EXPECT_EQ(1, bitmap_at(&bm_, 8));
  EXPECT_EQ(0, bitmap_from_bits(&bm_, bytes, 0, 0));
  EXPECT_EQ(0u, bitmap_bit_count(&bm_));
  EXPECT_EQ(0, bitmap_at(&bm_, 0));
}

}  // namespace
