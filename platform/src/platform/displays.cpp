/*
 * Answers each query from the first source that applies: the test list, then SDL when its video is
 * running, then the main screen alone. The test list is the only state kept here, and its mutex is
 * not held during SDL calls.
 */
#include "platform/displays.h"

#include <SDL.h>

#include <algorithm>
#include <mutex>

#include "platform/screen.h"

namespace platform {
namespace {

std::mutex g_lock;
std::vector<std::vector<DisplayMode>> g_test_displays;

// Hands out a copy, so callers can index it while another thread sets a new list. False means that
// no test list is set.
bool test_displays(std::vector<std::vector<DisplayMode>> *out) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_test_displays.empty()) return false;
  *out = g_test_displays;
  return true;
}

}  // namespace

int32_t display_count() {
  std::vector<std::vector<DisplayMode>> displays;
  if (test_displays(&displays)) return int32_t(displays.size());
  if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
    int n = SDL_GetNumVideoDisplays();
    // An SDL error (a negative count) or no display still counts as one.
    return n > 0 ? n : 1;
  }
  return 1;
}

std::vector<DisplayMode> display_modes(int32_t display) {
  std::vector<std::vector<DisplayMode>> displays;
  if (test_displays(&displays)) {
    if (display < 0 || display >= int32_t(displays.size())) return {};
    return displays[display];
  }
  std::vector<DisplayMode> modes;
  if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
    // For an index SDL does not know this is negative, so the loop is skipped and the result is
    // empty.
    int n = SDL_GetNumDisplayModes(display);
    for (int i = 0; i < n; ++i) {
      SDL_DisplayMode mode;
      if (SDL_GetDisplayMode(display, i, &mode) == 0) modes.push_back({mode.w, mode.h});
    }
    // SDL lists the largest first.
    std::reverse(modes.begin(), modes.end());
    return modes;
  }
  if (display != 0) return {};
  ScreenInfo screen = main_screen();
  modes.push_back({screen.width_pixels(), screen.height_pixels()});
  return modes;
}

void set_test_displays(std::vector<std::vector<DisplayMode>> displays) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_test_displays = std::move(displays);
}

}  // namespace platform
