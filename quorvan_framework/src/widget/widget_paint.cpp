// Painting: redraw requests go to the native view; when the view draws, the widget renders into
// its canvas (a clip at the origin of the screen's full-screen canvas, shared by every widget
// as a scratch buffer) and the view copies the pixels out at once.
#include <algorithm>
#include <cstring>

#include "eui/display_scale.h"
#include "graphic/text/textenv.h"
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

// Widgets larger than the screen draw into one scratch canvas kept between draws (made larger
// when a larger widget comes), so that no draw allocates and frees a large picture. One past
// kMostKeptBytes is made for the draw and freed after it.
constexpr size_t kMostKeptBytes = size_t(64) << 20;
canvas *g_large_scratch = nullptr;

uint64_t g_renders = 0;

canvas *large_canvas_for(const eui_size &pixels) {
  size_t bytes = size_t(pixels.width) * size_t(pixels.height) * 4;
  if (bytes > kMostKeptBytes) {
    return create_custom_canvas(&pixels, 32, CANVAS_FLAG_BLEND_SOURCE | CANVAS_FLAG_DRAWABLE);
  }
  bitmap *kept = g_large_scratch != nullptr ? g_large_scratch->bmp : nullptr;
  if (kept == nullptr || kept->width < pixels.width || kept->height < pixels.height) {
    eui_size grown{pixels.width, pixels.height};
    if (kept != nullptr) {
      grown.width = std::max(grown.width, kept->width);
      grown.height = std::max(grown.height, kept->height);
    }
    if (size_t(grown.width) * size_t(grown.height) * 4 > kMostKeptBytes) grown = pixels;
    canvas *made =
        create_custom_canvas(&grown, 32, CANVAS_FLAG_BLEND_SOURCE | CANVAS_FLAG_DRAWABLE);
    if (made == nullptr) return nullptr;
    destroy_canvas(g_large_scratch);
    g_large_scratch = made;
  }
  rect r{0, 0, pixels.width, pixels.height};
  return clip_canvas(g_large_scratch, &r, 0);
}

}  // namespace

int32_t default_render_widget(widget *w, canvas *c, const rect *dirty) {
  (void)w;
  fill_canvas(c, WIDGET_DEFAULT_FILL, dirty);
  return 0;
}

int32_t widget_draw_content(const logfont *lf, canvas *c, const rect *r, const char *text,
                            uint32_t color, int32_t alignment) {
  if (text == nullptr) return 1;
  logfont *temporary = nullptr;
  if (lf == nullptr) {
    temporary = create_logfont(12, 0, "song");
    if (temporary == nullptr) return 1;
    lf = temporary;
  }
  textenv *env = create_textenv_ex(lf, color, 0xFFFFFFFFu, 0, alignment);
  if (temporary != nullptr) destroy_logfont(temporary);
  if (env == nullptr) return 1;
  draw_single_line_text(c, env, text, static_cast<int32_t>(std::strlen(text)), r, 0);
  destroy_textenv(env);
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
  return render_widget_visible(w, dirty, nullptr);
}

uint64_t widget_render_count(void) {
  return g_renders;
}

int32_t render_widget_visible(widget *w, const rect *dirty, const rect *visible) {
  if (w == nullptr) return 1;
  if (!canvas_covers_size(w)) {
    // Larger than the screen canvas: a canvas of its own for this draw.
    int32_t scale = get_display_x_scale();
    eui_size size{0, 0};
    get_widget_size(w, &size);
    eui_size pixels{size.width * scale, size.height * scale};
    if (pixels.width > 0 && pixels.height > 0) {
      // A widget without a render handler keeps the canvas made for it, as its own.
      canvas *own =
          w->render != nullptr
              ? large_canvas_for(pixels)
              : create_custom_canvas(&pixels, 32, CANVAS_FLAG_BLEND_SOURCE | CANVAS_FLAG_DRAWABLE);
      if (own != nullptr) {
        if (w->cvs != nullptr) destroy_canvas(w->cvs);
        w->cvs = own;
        w->extended_canvas = 1;
      }
    }
  }
  if (w->cvs == nullptr || w->cvs->bmp == nullptr) return 1;
  ++g_renders;
  bitmap *b = w->cvs->bmp;
  int32_t l = 0, t = 0, r = b->width, btm = b->height;
  if (visible != nullptr) {
    l = std::max(l, visible->left), t = std::max(t, visible->top);
    r = std::min(r, visible->right), btm = std::min(btm, visible->bottom);
  }
  for (int32_t y = t; y < btm && l < r; ++y) {
    std::memset(b->pixels + static_cast<size_t>(y) * b->pitch + static_cast<size_t>(l) * 4, 0,
                static_cast<size_t>(r - l) * 4);
  }
  if (w->render == nullptr) return 1;
  w->render(w, w->cvs, dirty);
  return 0;
}
