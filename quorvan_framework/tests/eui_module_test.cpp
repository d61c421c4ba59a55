/*
 * Follows the process-wide module through its getters before init_eui, while an instance exists
 * and after uninit_eui, then makes timer calls with no module and with a module that has no
 * delegate. Each test must hand its instance back to uninit_eui, because init_eui returns null
 * while one exists and leftover state would reach the next test.
 */
#include "eui/eui_module.h"

#include <gtest/gtest.h>

#include "eui/display_scale.h"
#include "timer/eui_timer.h"

namespace {

TEST(EuiModule, LivesFromInitToUninit) {
  EXPECT_EQ(get_eui_module(), nullptr);
  EXPECT_EQ(get_module_custom_data(), nullptr);
  int delegate = 0;
  eui_instance *instance = init_eui(&delegate, 1);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(init_eui(&delegate, 1), nullptr);  // one per process
  EXPECT_EQ(get_module_custom_data(), &delegate);
  EXPECT_EQ(get_module_use_entity_window(), 1);
  EXPECT_EQ(get_module_drag_min_distance(), 0);
  set_eui_drag_min_distance(instance, 30);
  EXPECT_EQ(get_module_drag_min_distance(), 30);
  ASSERT_NE(get_module_animation_manager(), nullptr);
  EXPECT_EQ(add_ui_animation(nullptr, 1, 200), nullptr);
  set_animation_start(nullptr);

  set_eui_display_scale(instance, 2, 3);
  EXPECT_EQ(get_display_x_scale(), 2);
  EXPECT_EQ(get_display_y_scale(), 2);  // only x is read
  uninit_eui(instance);
  uninit_eui(nullptr);
  EXPECT_EQ(get_eui_module(), nullptr);
  EXPECT_EQ(get_display_x_scale(), 1);
  EXPECT_EQ(get_module_drag_min_distance(), 0);
  set_module_drag_min_distance(5);  // nothing without a module
}

TEST(EuiModule, WidgetTimersNeedAModuleAndADelegate) {
  int target = 0;
  // The address of an int takes the place of a widget, so these calls have to fail before anything
  // reads through the pointer.
  EXPECT_EQ(add_timer(reinterpret_cast<widget *>(&target), 1, 100), 1);
  EXPECT_EQ(remove_timer(reinterpret_cast<widget *>(&target), 1), 1);
  eui_instance *instance = init_eui(nullptr, 0);
  EXPECT_EQ(add_timer(reinterpret_cast<widget *>(&target), 1, 100), 1);  // no delegate
  uninit_eui(instance);
  EXPECT_EQ(eui_init_timer(), 0);
  EXPECT_EQ(eui_uninit_timer(), 0);
}

}  // namespace
