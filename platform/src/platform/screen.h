// The main screen of the process: 1024x768 points at scale 1 until the application opens its
// backend and records the real one. Any thread may read it; it is set once at start-up.
#pragma once
#include "platform/backend.h"
#include "platform/view.h"

namespace platform {

ScreenInfo main_screen();
void set_main_screen(const ScreenInfo &screen);
// {0, 0, width in points, height in points}.
Rect main_screen_bounds();

}  // namespace platform
