/*
 * Holds the screen's logical size, its orientation and a full-size canvas in physical pixels. The
 * module's current screen is what the two getters at the end read. A screen is created,
 * initialised and sized, and uninit_screen releases its canvas before destroy_screen deletes it.
 */
#include "screen/screen.h"

#include <new>

#include "eui/display_scale.h"
#include "eui/eui_module.h"
#include "interface/linux/os_interface.h"
#include "interface/qv_device.h"

screen *create_screen(void) {
  return new (std::nothrow) screen{};
}

int32_t init_screen(screen *scr, void *ignored, window_manager *wm) {
  (void)ignored;
  if (scr == nullptr) return 1;
  scr->wm = wm;
  return 0;
}

int32_t init_screen_size_and_button_mode(screen *scr) {
  if (scr == nullptr) return 1;
  int32_t width_px = 0, height_px = 0;
  qv_get_screen_size(&width_px, &height_px);
  scr->orientation = os_get_screen_button_mode();
  int32_t scale = get_display_x_scale();
  // The logical size is in scaled units: 960 pixels at scale 2 give 480. The canvas below keeps
  // the pixel size.
  scr->width = width_px / scale;
  scr->height = height_px / scale;
  eui_size size{width_px, height_px};
  if (scr->full == nullptr) {
    scr->full = create_custom_canvas(&size, 32, CANVAS_FLAG_BLEND_SOURCE | CANVAS_FLAG_DRAWABLE);
    return scr->full != nullptr ? 0 : 1;
  }
  return resize_canvas(scr->full, &size) == 0 ? 0 : 1;
}

int32_t update_screen_size_and_button_mode(screen *scr) {
  int32_t ret = init_screen_size_and_button_mode(scr);
  // The callback runs even when the canvas could not be resized, because the stored size has
  // changed by then.
  if (scr != nullptr && scr->size_changed != nullptr)
    scr->size_changed(scr->width, scr->height, scr->orientation);
  return ret;
}

void uninit_screen(screen *scr) {
  if (scr == nullptr) return;
  if (scr->full != nullptr) destroy_canvas(scr->full);
  scr->full = nullptr;
  scr->wm = nullptr;
}

void destroy_screen(screen *scr) {
  delete scr;
}

int32_t get_screen_size(eui_size *out) {
  screen *scr = get_module_screen();
  if (scr == nullptr) return 1;
  if (out != nullptr) *out = eui_size{scr->width, scr->height};
  return 0;
}

// Null without a screen, and also before it is first sized or after uninit_screen.
canvas *get_screen_canvas(void) {
  screen *scr = get_module_screen();
  return scr != nullptr ? scr->full : nullptr;
}
