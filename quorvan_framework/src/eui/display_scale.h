// The display scale: device pixels per point of the 1024 x 768 screen (1, or 2 on
// double-density screens). The framework module sets it at start-up through
// set_module_display_scale; until then both scales are 1. Only the x value is read: both
// getters return it. UI thread.
#pragma once
#include <cstdint>

int32_t get_display_x_scale(void);
int32_t get_display_y_scale(void);
// Stores both scales; a scale below 1 is stored as 1.
void set_module_display_scale(int32_t x_scale, int32_t y_scale);
