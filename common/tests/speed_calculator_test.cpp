#include "common/speed_calculator.h"

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "interface/qv_time.h"

namespace {

qvtest::FakeClock g_speed_clock;
uint32_t fake_now() {
  return g_speed_clock.now();
}

class SpeedCalculator : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    g_speed_clock.set(GetParam());
    qv_set_time_ms_source(fake_now);
    ASSERT_EQ(init_speed_calculator(&calc), 0);
  }
  void TearDown() override { qv_set_time_ms_source(nullptr); }
  uint32_t speed(uint32_t unchanged = 0xDEADBEEF) {
    uint32_t s = unchanged;
    EXPECT_EQ(calculate_speed(&calc, &s), 0);
    return s;
  }
  SPEED_CALCULATOR calc;
};

TEST_P(SpeedCalculator, FreshWindowCountsOneBucket) {
  ASSERT_EQ(add_speed_record(&calc, 500), 0);
  EXPECT_EQ(speed(), 1000u);
}

TEST_P(SpeedCalculator, SixFullBucketsThenSilence) {
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(add_speed_record(&calc, 1000), 0);
    if (i < 5) g_speed_clock.advance(500);
  }
  EXPECT_EQ(speed(), 2000u);
  g_speed_clock.advance(3000);
  EXPECT_EQ(speed(), 0u);
}

TEST_P(SpeedCalculator, OldBucketsLeaveTheWindow) {
  ASSERT_EQ(add_speed_record(&calc, 6000), 0);
  g_speed_clock.advance(500);
  ASSERT_EQ(add_speed_record(&calc, 1000), 0);
  EXPECT_EQ(speed(), 7000u);  // 7000 bytes over two buckets
  for (int i = 0; i < 5; ++i) g_speed_clock.advance(500);
  // Window: buckets 2..7 ago are dropped except the last six; the 6000 is gone.
  EXPECT_EQ(speed(), 1000u * 1000 / 3000);
  g_speed_clock.advance(100000);
  ASSERT_EQ(add_speed_record(&calc, 300), 0);
  EXPECT_EQ(speed(), 300u * 1000 / 3000);
}

TEST_P(SpeedCalculator, SteadyRateAcrossManyBuckets) {
  // 1000 bytes in every bucket for 20 s: 2000 bytes per second once the window is full.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(add_speed_record(&calc, 1000), 0);
    EXPECT_EQ(speed(), 2000u) << "step " << i;
    g_speed_clock.advance(500);
  }
}

// A start far from the wrap, one that crosses the 32-bit millisecond wrap during the tests, and
// one at the exact wrap.
INSTANTIATE_TEST_SUITE_P(Clocks, SpeedCalculator,
                         ::testing::Values(1000000u, 0xFFFFFFFFu - 1700u, 0xFFFFFFFFu - 9000u, 0u));

TEST(SpeedCalculatorEmpty, LeavesTheOutValueWhenTheWindowIsEmpty) {
  SPEED_CALCULATOR calc{};
  g_speed_clock.set(5000);
  qv_set_time_ms_source(fake_now);
  init_speed_calculator(&calc);
  calc._first_bucket = calc._end_bucket;  // an empty window
  uint32_t s = 77;
  EXPECT_EQ(calculate_speed(&calc, &s), 0);
  EXPECT_EQ(s, 77u);
  qv_set_time_ms_source(nullptr);
}

}  // namespace
