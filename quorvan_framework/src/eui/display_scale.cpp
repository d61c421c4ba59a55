#include "eui/display_scale.h"

namespace {
int32_t g_display_x_scale = 1;
int32_t g_display_y_scale = 1;
}  // namespace

int32_t get_display_x_scale(void) {
  return g_display_x_scale;
}

// The y scale is kept but not read: every caller scales both axes by the x value.
int32_t get_display_y_scale(void) {
  return g_display_x_scale;
}

void set_module_display_scale(int32_t x_scale, int32_t y_scale) {
  g_display_x_scale = x_scale < 1 ? 1 : x_scale;
  g_display_y_scale = y_scale < 1 ? 1 : y_scale;
  (void)g_display_y_scale;
}
