// The screen: the display's size in points and the full-screen canvas of which every widget's
// canvas is a clip (a scratch buffer that each native view renders into and copies out of at
// once). One, in the framework module, from init_eui to uninit_eui.
//
// Threads: UI thread.
#pragma once
#include <cstdint>

#include "canvas/canvas.h"

struct window_manager;

typedef void (*screen_size_callback)(int32_t width, int32_t height, int32_t orientation);

struct screen {
  int32_t width;  // points: pixels divided by the display scale
  int32_t height;
  int32_t orientation;                // as the platform reports it
  canvas *full;                       // the display's size in pixels, 32 bits
  screen_size_callback size_changed;  // nothing sets it on this platform
  window_manager *wm;
};

screen *create_screen(void);
int32_t init_screen(screen *scr, void *ignored, window_manager *wm);
// Reads the display size and orientation; creates the full-screen canvas or resizes it. 0, or 1
// when the canvas cannot be made.
int32_t init_screen_size_and_button_mode(screen *scr);
// The same, then the size-change callback when one is set.
int32_t update_screen_size_and_button_mode(screen *scr);
void uninit_screen(screen *scr);
void destroy_screen(screen *scr);

// 0 with the size in points, or 1 without a module.
int32_t get_screen_size(eui_size *out);
canvas *get_screen_canvas(void);
