/*
 * Turns calls on a view pointer that may be null into calls on the VideoView, adding no lock and
 * no thread switch, so a method runs on its caller's thread. A view is created and queued here,
 * kept by its widget as an untyped platform::View pointer, turned back by video_view_from_handle
 * and ended along the same path as a plain widget view. Where the method behind a function has no
 * result, a returned 0 says just that the call was made.
 */
#include "widget/linux/video_view_api.h"

#include <new>

#include "widget/linux/video_view.h"
#include "widget/linux/widget_view_bridge.h"

VideoView *create_video_widget_view(const rect *frame, int32_t visible, widget *owner,
                                    int32_t attributes) {
  if (frame == nullptr) return nullptr;
  auto *view = new (std::nothrow) VideoView(*frame, visible, owner, attributes);
  // The parent is passed as null because the constructor puts the view in the root view, and a
  // view with a parent would not be queued.
  if (view != nullptr) join_top_level_queue(view, nullptr, owner, uint32_t(attributes));
  return view;
}

void destroy_video_widget_view(VideoView *view) {
  destroy_widget_view(static_cast<platform::View *>(view));
}

void *video_widget_view_handle(VideoView *view) {
  // Converted to platform::View before it becomes void: the functions that take the handle back
  // cast to that type, and a void pointer made straight from the VideoView could hold another
  // address.
  return static_cast<platform::View *>(view);
}

VideoView *video_view_from_handle(void *view) {
  if (view == nullptr) return nullptr;
  // The first cast must name the type the handle was made from; the dynamic cast then gives null
  // for a view of another kind.
  return dynamic_cast<VideoView *>(static_cast<platform::View *>(view));
}

int32_t set_video_rect(VideoView *view, const rect *video, const rect *source, int32_t own_buffer) {
  return view != nullptr ? view->set_video_rect(video, source, own_buffer) : 1;
}

void begin_video_rect(VideoView *view, const rect *video, const rect *source, int32_t own_buffer) {
  if (view != nullptr) view->begin_video_rect(video, source, own_buffer);
}

int32_t finish_video_rect(VideoView *view) {
  return view != nullptr ? view->finish_video_rect() : 1;
}

int32_t render_video(VideoView *view, const uint8_t *buffer, int32_t length, int32_t h, int32_t y,
                     int32_t u, int32_t v) {
  return view != nullptr ? view->render_video(buffer, length, h, y, u, v) : 1;
}

int32_t refresh_video(VideoView *view) {
  return view != nullptr ? view->refresh_video() : 1;
}

int32_t set_video_size_mode(VideoView *view, int32_t mode) {
  if (view == nullptr) return 1;
  view->set_video_size_mode(mode);
  return 0;
}

int32_t set_video_logo(VideoView *view, const rect *r, const uint8_t *pixels,
                       const eui_size *size) {
  return view != nullptr ? view->set_video_logo(r, pixels, size) : 1;
}

int32_t set_video_subtitle(VideoView *view, const rect *r, const uint8_t *pixels,
                           const eui_size *size) {
  return view != nullptr ? view->set_video_subtitle(r, pixels, size) : 1;
}

int32_t render_subtitle_pic(VideoView *view, const uint8_t *pixels) {
  return view != nullptr ? view->render_subtitle_pic(pixels) : 1;
}

int32_t create_video_subtitle(VideoView *view, int32_t kind) {
  return view != nullptr ? view->create_video_subtitle(kind) : 1;
}

int32_t render_video_subtitle_text(VideoView *view, const char *text, const rect *location) {
  if (view == nullptr) return 1;
  view->render_video_subtitle_text(text, location);
  return 0;
}

int32_t set_video_subtitle_attribute(VideoView *view, const rect *location, int32_t font_effect,
                                     uint32_t font_size, uint32_t font_color) {
  if (view == nullptr) return 1;
  view->set_video_subtitle_attribute(location, font_effect, font_size, font_color);
  return 0;
}

int32_t setup_hdmi(VideoView *view, int32_t flag) {
  return view != nullptr ? view->setup_TVout(flag) : 1;
}

int32_t detect_hdmi(VideoView *view) {
  // No view answers 0 here, since 1 would report a second screen.
  return view != nullptr ? view->detect_TVout() : 0;
}
