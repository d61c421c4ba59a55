/*
 * Checks the rectangle helpers and the display scale on small values worked out by hand, with no
 * framework started.
 */
#include <gtest/gtest.h>

#include "eui/display_scale.h"
#include "eui/eui_rect.h"

namespace {

TEST(Rect, IntersectUnionAndScale) {
  rect a = {0, 0, 10, 10}, b = {10, 2, 20, 8}, out;
  // Touching along an edge: a zero-width intersection still counts.
  EXPECT_EQ(0, intersect_rect(&out, &a, &b));
  EXPECT_EQ(10, out.left);
  EXPECT_EQ(10, out.right);
  EXPECT_EQ(1, is_rect_empty(&out));
  rect far = {30, 30, 40, 40};
  // Returns 1 when the two do not meet, and out no longer holds the 10 from the call before.
  EXPECT_EQ(1, intersect_rect(&out, &a, &far));
  EXPECT_EQ(0, out.right);
  union_rect(&out, &a, &far);
  EXPECT_EQ(40, out.bottom);
  EXPECT_EQ(0, out.left);

  rect r = {3, 5, 7, 9};
  scale_rect(&r, 2, 3);
  EXPECT_EQ(6, r.left);
  EXPECT_EQ(27, r.bottom);
  // Only x is divided: 6 / 2 = 3, while top stays at 5 * 3 = 15.
  scale_rect_div(&r, 2, 0);  // the y axis keeps its values
  EXPECT_EQ(3, r.left);
  EXPECT_EQ(15, r.top);
  // Left lies beyond right, so the rectangle is emptied, not stored as given.
  set_rect(&r, 5, 5, 4, 9);
  EXPECT_EQ(1, is_rect_empty(&r));
  EXPECT_EQ(0, r.bottom);
  set_rect(&r, 1, 2, 3, 4);
  EXPECT_EQ(1, point_in_rect(&r, 3, 4));
  EXPECT_EQ(0, point_in_rect(&r, 0, 4));
  offset_rect(&r, -1, 1);
  rect want = {0, 3, 2, 5};
  EXPECT_EQ(1, is_rect_equal(&r, &want));
}

TEST(DisplayScale, DefaultsToOneAndYFollowsX) {
  EXPECT_EQ(1, get_display_x_scale());
  set_module_display_scale(2, 1);
  EXPECT_EQ(2, get_display_x_scale());
  EXPECT_EQ(2, get_display_y_scale());
  // The scale outlives the test, so it goes back to 1.
  set_module_display_scale(1, 1);
}

}  // namespace
