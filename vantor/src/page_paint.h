// Small painting helpers of the pages and windows: pictures and fonts by resource name, a picture
// stretched over a rectangle, text in a named font, and the widget questions every page asks
// (pressed, its size, a repaint).
//
// Threads: UI thread only.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "canvas/canvas.h"
#include "graphic/bitmap/blend.h"
#include "resourcemanager/resource_manager.h"
#include "widget/widget.h"

namespace page_paint {

inline canvas *picture(const char *name1, const char *name2, const char *name3 = nullptr) {
  resource *res =
      name3 != nullptr ? get_resource3(name1, name2, name3) : get_resource2(name1, name2);
  int32_t type = 0;
  void *data = res != nullptr ? get_resouece_data(res, &type) : nullptr;
  return type == RESOURCE_TYPE_CANVAS ? static_cast<canvas *>(data) : nullptr;
}

inline textenv *font(const char *name) {
  resource *res = get_resource2("fonts", name);
  int32_t type = 0;
  void *env = res != nullptr ? get_resouece_data(res, &type) : nullptr;
  return type == RESOURCE_TYPE_TEXTENV ? static_cast<textenv *>(env) : nullptr;
}

// The picture stretched over the rectangle; false when there is no such picture. The pictures
// of these windows are opaque: they are copied unless another mode is asked for. area_opaque
// says the caller has already made the area opaque (a page's own fill under it).
inline bool stretch(canvas *c, canvas *pic, const rect &at, int32_t mode = BLEND_MODE_COPY,
                    bool area_opaque = false) {
  if (pic == nullptr || pic->bmp == nullptr) return false;
  int32_t width = at.right - at.left, height = at.bottom - at.top;
  if (width <= 0 || height <= 0) return true;
  // A copy writes the colours only: the area is made opaque first, so that a widget's own
  // (transparent) canvas shows the picture.
  if (mode == BLEND_MODE_COPY && !area_opaque) fill_canvas(c, 0xFF000000u, &at);
  if (width == pic->bmp->width && height == pic->bmp->height) {
    rect source{0, 0, width, height};
    blend_canvas(c, pic, &at, &source, 255, mode);
    return true;
  }
  canvas *scaled = stretch_canvas(pic, width, height);
  if (scaled == nullptr) return true;
  rect source{0, 0, width, height};
  blend_canvas(c, scaled, &at, &source, 255, mode);
  destroy_canvas(scaled);
  return true;
}

inline void text(canvas *c, const char *font_name, const char *content, const rect &at,
                 bool multi_line = false) {
  textenv *env = font(font_name);
  if (env == nullptr || content == nullptr) return;
  if (multi_line)
    draw_multi_line_text(c, env, content, int32_t(strlen(content)), &at, 0);
  else
    draw_single_line_text(c, env, content, int32_t(strlen(content)), &at, 0);
}

// The widget is held down (by its attribute or a button still pressed on it).
inline bool pressed(widget *w) {
  return (get_widget_attribute(w) & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
}

// The widget's own area, from 0,0.
inline rect size_of(widget *w) {
  eui_size s{0, 0};
  get_widget_size(w, &s);
  return rect{0, 0, s.width, s.height};
}

// A picture file decoded and stretched to width x height (pixels); null when the file cannot
// be read. The caller owns the canvas.
inline canvas *picture_file_sized(const char *path, int32_t width, int32_t height) {
  if (path == nullptr || path[0] == '\0' || width <= 0 || height <= 0) return nullptr;
  canvas *c = create_canvas_from_file(path, int32_t(strlen(path)), CANVAS_FLAG_BLEND_SOURCE);
  if (c == nullptr || c->bmp == nullptr) {
    if (c != nullptr) destroy_canvas(c);
    return nullptr;
  }
  if (c->bmp->width == width && c->bmp->height == height) return c;
  canvas *stretched = stretch_canvas(c, width, height);
  destroy_canvas(c);
  return stretched;
}

// A file's change time in nanoseconds, as stat gave it.
inline int64_t changed_ns(const struct stat &st) {
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A picture file decoded and stretched once for the size it is drawn at, and kept for the next
// paints. It is decoded again only when the file (its path, length or change time) or the size
// changes; a file that cannot be decoded is not tried again until it changes. The owner calls
// release() when the widget or item that draws it goes.
struct kept_picture {
  std::string path;
  int64_t file_length = -1;
  int64_t file_changed_ns = -1;
  int32_t width = 0;
  int32_t height = 0;
  canvas *pic = nullptr;

  void release() {
    if (pic != nullptr) destroy_canvas(pic);
    pic = nullptr;
    path.clear();
    file_length = file_changed_ns = -1;
    width = height = 0;
  }

  // Whether what is kept is of the file as st describes it, at w x h.
  bool holds(const char *file, const struct stat &st, int32_t w, int32_t h) const {
    return w == width && h == height && int64_t(st.st_size) == file_length &&
           changed_ns(st) == file_changed_ns && path == file;
  }

  // The picture at width x height; null when there is no such file or it cannot be decoded.
  canvas *get(const char *file, int32_t w, int32_t h) {
    struct stat st {};
    if (file == nullptr || file[0] == '\0' || w <= 0 || h <= 0 || stat(file, &st) != 0) {
      release();
      return nullptr;
    }
    if (holds(file, st, w, h)) return pic;
    release();
    pic = picture_file_sized(file, w, h);
    path = file;
    file_length = int64_t(st.st_size);
    file_changed_ns = changed_ns(st);
    width = w;
    height = h;
    return pic;
  }
};

// Repaints a widget that may already be gone.
inline void repaint(widget *w) {
  if (w != nullptr && is_widget_valid(w)) invalidate_widget(w, nullptr);
}

}  // namespace page_paint
