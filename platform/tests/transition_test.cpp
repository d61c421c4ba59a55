// The timing curves of the transitions, against values of the same cubic Bezier curves worked
// out independently.
#include "platform/transition.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(TimingCurve, FollowsTheEaseCurves) {
  struct Point {
    TimingCurve curve;
    double t;
    double value;
  };
  const Point points[] = {
      {TimingCurve::kLinear, 0.3, 0.3},
      {TimingCurve::kEaseIn, 0.5, 0.3153},
      {TimingCurve::kEaseOut, 0.5, 0.6847},
      {TimingCurve::kEaseInEaseOut, 0.5, 0.5},
      {TimingCurve::kEaseInEaseOut, 0.25, 0.1291},
      {TimingCurve::kEaseIn, 0, 0},
      {TimingCurve::kEaseOut, 1, 1},
      {TimingCurve::kEaseInEaseOut, -1, 0},
      {TimingCurve::kEaseIn, 2, 1},
  };
  for (const Point &p : points)
    EXPECT_NEAR(timing_curve(p.curve, p.t), p.value, 0.002)
        << static_cast<int>(p.curve) << " " << p.t;
}

}  // namespace
}  // namespace platform
