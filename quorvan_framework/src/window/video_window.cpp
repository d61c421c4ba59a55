#include "window/video_window.h"

#include <cstdlib>

#include "widget/linux/video_view_api.h"

video_window *make_video_window(int32_t id, const rect *window_rect, const rect *video_rect,
                                const rect *source_rect, int32_t visible, int32_t attributes,
                                int32_t own_buffer) {
  if (window_rect == nullptr || video_rect == nullptr) return nullptr;
  auto *window = static_cast<video_window *>(std::calloc(1, sizeof(video_window)));
  if (window == nullptr) return nullptr;
  window->id = id;
  window->type = VIDEO_WINDOW_TYPE;
  window->attributes = attributes | VIDEO_WINDOW_ATTR_NO_NATIVE_VIEW;
  window->window_rect = *window_rect;
  window->visible = visible;
  window->creating_thread = eui_get_thread_id();
  window->own_buffer = own_buffer;
  window->view = create_video_widget_view(window_rect, visible, nullptr, window->attributes);
  if (window->view == nullptr) {
    std::free(window);
    return nullptr;
  }
  if ((attributes & VIDEO_WINDOW_ATTR_BOTTOM) != 0) window->z_order = VIDEO_WINDOW_BOTTOM_Z;
  window->is_video_window = 1;
  window->video_rect = *video_rect;
  set_video_rect(window->view, video_rect, source_rect, own_buffer);
  return window;
}

void free_video_window(video_window *window) {
  if (window == nullptr) return;
  destroy_video_widget_view(window->view);
  std::free(window);
}

int32_t set_window_video_rect(video_window *window, const rect *video_rect,
                              const rect *source_rect) {
  if (window == nullptr) return 1;
  return set_video_rect(window->view, video_rect, source_rect, window->own_buffer);
}

int32_t window_video_render(video_window *window, const uint8_t *buffer, int32_t length,
                            int32_t height, int32_t y_linesize, int32_t u_linesize,
                            int32_t v_linesize) {
  if (window == nullptr) return 1;
  return render_video(window->view, buffer, length, height, y_linesize, u_linesize, v_linesize);
}

int32_t refresh_window_video(video_window *window) {
  return window != nullptr ? refresh_video(window->view) : 1;
}

int32_t set_window_video_size_mode(video_window *window, int32_t mode) {
  return window != nullptr ? set_video_size_mode(window->view, mode) : 1;
}

int32_t set_window_video_logo(video_window *window, const rect *r, const uint8_t *pixels,
                              const eui_size *size) {
  return window != nullptr ? set_video_logo(window->view, r, pixels, size) : 1;
}

int32_t set_window_video_subtitle(video_window *window, const rect *r, const uint8_t *pixels,
                                  const eui_size *size) {
  return window != nullptr ? set_video_subtitle(window->view, r, pixels, size) : 1;
}

int32_t window_video_render_subtitle_pic(video_window *window, const uint8_t *pixels) {
  return window != nullptr ? render_subtitle_pic(window->view, pixels) : 1;
}

int32_t create_window_video_subtitle(video_window *window, int32_t kind) {
  return window != nullptr ? create_video_subtitle(window->view, kind) : 1;
}

int32_t render_window_video_subtitle_text(video_window *window, const char *text,
                                          const rect *location) {
  return window != nullptr ? render_video_subtitle_text(window->view, text, location) : 1;
}

int32_t set_window_video_subtitle_attribute(video_window *window, const rect *location,
                                            int32_t font_effect, uint32_t font_size,
                                            uint32_t font_color) {
  if (window == nullptr) return 1;
  return set_video_subtitle_attribute(window->view, location, font_effect, font_size, font_color);
}

int32_t setup_window_hdmi(video_window *window, int32_t flag) {
  return window != nullptr ? setup_hdmi(window->view, flag) : 1;
}

int32_t detect_window_hdmi(video_window *window) {
  return window != nullptr ? detect_hdmi(window->view) : 0;
}
