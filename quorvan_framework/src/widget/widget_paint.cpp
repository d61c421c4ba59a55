// Painting: redraw requests go to the native view; when the view draws, the widget renders into
// its canvas (a clip at the origin of the screen's full-screen canvas, shared by every widget
// as a scratch buffer) and the view copies the pixels out at once.
#include <cstring>

#include "eui/display_scale.h"
#include "screen/screen.h"
#include "widget/linux/widget_view_bridge.h"
#include "widget/widget.h"

namespace {

bool canvas_covers_size(const widget *w) {
  if (w->cvs == nullptr || w->cvs->bmp == nullptr) return false;
  int32_t scale = get_display_x_scale();
  eui_size size{0, 0};
  get_widget_size(w, &size);
  return w->cvs->bmp->width >= size.width * scale && w->cvs->bmp->height >= size.height * scale;
}

}  // namespace

int32_t default_render_widget(widget *w, canvas *c, const rect *dirty) {
  (void)w;
  fill_canvas(c, WIDGET_DEFAULT_FILL, dirty);
  return 0;
}

int32_t init_widget_canvas(widget *w) {
  if (w == nullptr) return 1;
  if (w->cvs != nullptr) destroy_canvas(w->cvs);
  w->cvs = nullptr;
  w->extended_canvas = 0;
  canvas *full = get_screen_canvas();
  if (full == nullptr) return 1;
  int32_t scale = get_display_x_scale();
  eui_size size{w->width, w->height};
  if (w->view != nullptr) get_widget_size(w, &size);
  rect r{0, 0, size.width * scale, size.height * scale};
  w->cvs = clip_canvas(full, &r, 0);
  return w->cvs != nullptr ? 0 : 1;
}

int32_t update_widget_canvas(widget *w) {
  return init_widget_canvas(w);
}

void widget_unuse_extend_canvas(widget *w) {
  if (w == nullptr || w->extended_canvas == 0) return;
  init_widget_canvas(w);
}

canvas *get_widget_canvas(const widget *w) {
  return w != nullptr ? w->cvs : nullptr;
}

int32_t update_widget(widget *w) {
  if (is_widget_valid(w) == 0 || w->cvs == nullptr || is_canvas_empty(w->cvs)) return 0;
  invalidate_widget_view(w->view, nullptr);
  return 0;
}

int32_t invalidate_widget(widget *w, const rect *r) {
  if (is_widget_valid(w) == 0 || w->cvs == nullptr || is_widget_visible(w) == 0) return 0;
  if (r != nullptr && is_rect_empty(r)) return 0;
  invalidate_widget_view(w->view, r);
  return 0;
}

int32_t render_widget(widget *w, const rect *dirty) {
  if (w == nullptr) return 1;
  if (!canvas_covers_size(w)) {
    // Larger than the screen canvas: a canvas of its own for this draw.
    int32_t scale = get_display_x_scale();
    eui_size size{0, 0};
    get_widget_size(w, &size);
    eui_size pixels{size.width * scale, size.height * scale};
    if (pixels.width > 0 && pixels.height > 0) {
      canvas *own =
          create_custom_canvas(&pixels, 32, CANVAS_FLAG_BLEND_SOURCE | CANVAS_FLAG_DRAWABLE);
      if (own != nullptr) {
        if (w->cvs != nullptr) destroy_canvas(w->cvs);
        w->cvs = own;
        w->extended_canvas = 1;
      }
    }
  }
  if (w->cvs == nullptr || w->cvs->bmp == nullptr) return 1;
  bitmap *b = w->cvs->bmp;
  for (int32_t y = 0; y < b->height; ++y) {
    std::memset(b->pixels + static_cast<size_t>(y) * b->pitch, 0,
                static_cast<size_t>(b->width) * 4);
  }
  if (w->render == nullptr) return 1;
  w->render(w, w->cvs, dirty);
  return 0;
}
