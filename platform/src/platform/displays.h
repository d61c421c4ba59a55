// The displays the program may show pictures on: the main screen and any external screen. With
// SDL's video running these are SDL's displays; without it, the main screen alone, unless a test
// set a list of its own.
//
// Threads: any thread (SDL's queries are read-only).
#pragma once
#include <cstdint>
#include <vector>

namespace platform {

struct DisplayMode {
  int32_t width = 0;
  int32_t height = 0;
};

int32_t display_count();
// The display's modes, smallest first, so the last is the largest. Empty for no such display.
std::vector<DisplayMode> display_modes(int32_t display);

// Test seam: the displays to report, each by its modes (smallest first); an empty list brings
// back the real ones.
void set_test_displays(std::vector<std::vector<DisplayMode>> displays);

}  // namespace platform
