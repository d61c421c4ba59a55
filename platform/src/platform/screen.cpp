/*
 * Holds the process's one screen record behind a mutex; whole copies go in and out, so a reader
 * never sees a half-written one.
 */
#include "platform/screen.h"

#include <mutex>

namespace platform {
namespace {
std::mutex g_lock;
ScreenInfo g_screen;
}  // namespace

ScreenInfo main_screen() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_screen;
}

void set_main_screen(const ScreenInfo &screen) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_screen = screen;
}

Rect main_screen_bounds() {
  ScreenInfo s = main_screen();
  return Rect{0, 0, float(s.width_points), float(s.height_points)};
}

}  // namespace platform
