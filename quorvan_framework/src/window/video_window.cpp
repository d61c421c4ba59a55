/*
 * Builds a video window in stages and then passes player calls on to its native view. Creation
 * makes the window record, attaches a VideoView as its view handle, gives that view its first
 * layout and only then registers the window, which shows it. Afterwards each wrapper looks the
 * view up from the record again and forwards its arguments unchanged. The layout calls also read
 * the own-buffer flag stored at creation, so callers do not pass it again.
 */
#include "window/video_window.h"

#include "widget/linux/video_view_api.h"
#include "widget/widget_internal.h"

video_window *create_video_window(int32_t id, const rect *window_rect, const rect *video_rect,
                                  const rect *source_rect, int32_t visible, uint32_t attributes,
                                  int32_t own_buffer) {
  if (window_rect == nullptr || video_rect == nullptr) return nullptr;
  // Set before construction, so that the widget code makes no generic view; the handle stored
  // further down takes its place.
  attributes |= VIDEO_WINDOW_ATTR_NO_NATIVE_VIEW;
  window *win = construct_window(sizeof(video_window), id, window_rect, visible, attributes);
  if (win == nullptr) return nullptr;
  // The cast works because the window is the first member of video_window and the record was
  // allocated with the larger size.
  auto *video = reinterpret_cast<video_window *>(win);
  video->creating_thread = eui_get_thread_id();
  video->own_buffer = own_buffer;
  VideoView *view = create_video_widget_view(window_rect, visible, &win->base, int32_t(attributes));
  if (view == nullptr) {
    // The window has not joined the window manager yet, so destroying its widget tree is enough
    // and no removal is needed.
    widget_destroy_tree_now(&win->base);
    return nullptr;
  }
  // Stored before registration, since showing the window acts on this handle and a failed
  // registration destroys the view through it.
  win->base.view = video_widget_view_handle(view);
  video->is_video_window = 1;
  // This copy keeps the rectangle given at creation; the later layout calls below go to the view
  // and leave it unchanged.
  video->video_rect = *video_rect;
  set_video_rect(view, video_rect, source_rect, own_buffer);
  // A failed registration has already destroyed the window with its view, so nothing may be freed
  // here again.
  if (register_window(win, visible) != 0) return nullptr;
  return video;
}

VideoView *get_video_window_view(const video_window *window) {
  return window != nullptr ? video_view_from_handle(window->base.base.view) : nullptr;
}

// Each view function does nothing for a null view: a null window needs no check of its own.

int32_t set_window_video_rect(video_window *window, const rect *video_rect,
                              const rect *source_rect) {
  // The flag has to be read from the record, so this needs its own null test; 0 is a filler that
  // the null view ignores.
  const int32_t own_buffer = window != nullptr ? window->own_buffer : 0;
  return set_video_rect(get_video_window_view(window), video_rect, source_rect, own_buffer);
}

void begin_window_video_rect(video_window *window, const rect *video_rect,
                             const rect *source_rect) {
  const int32_t own_buffer = window != nullptr ? window->own_buffer : 0;
  begin_video_rect(get_video_window_view(window), video_rect, source_rect, own_buffer);
}

int32_t finish_window_video_rect(video_window *window) {
  return finish_video_rect(get_video_window_view(window));
}

int32_t window_video_render(video_window *window, const uint8_t *buffer, int32_t length,
                            int32_t height, int32_t y_linesize, int32_t u_linesize,
                            int32_t v_linesize) {
  return render_video(get_video_window_view(window), buffer, length, height, y_linesize, u_linesize,
                      v_linesize);
}

int32_t refresh_window_video(video_window *window) {
  return refresh_video(get_video_window_view(window));
}

// The mode goes to the view alone: the record has no field for it, so it cannot be read back from
// the window.
int32_t set_window_video_size_mode(video_window *window, int32_t mode) {
  return set_video_size_mode(get_video_window_view(window), mode);
}

int32_t set_window_video_logo(video_window *window, const rect *r, const uint8_t *pixels,
                              const eui_size *size) {
  return set_video_logo(get_video_window_view(window), r, pixels, size);
}

int32_t set_window_video_subtitle(video_window *window, const rect *r, const uint8_t *pixels,
                                  const eui_size *size) {
  return set_video_subtitle(get_video_window_view(window), r, pixels, size);
}

int32_t window_video_render_subtitle_pic(video_window *window, const uint8_t *pixels) {
  return render_subtitle_pic(get_video_window_view(window), pixels);
}

int32_t create_window_video_subtitle(video_window *window, int32_t kind) {
  return create_video_subtitle(get_video_window_view(window), kind);
}

int32_t render_window_video_subtitle_text(video_window *window, const char *text,
                                          const rect *location) {
  return render_video_subtitle_text(get_video_window_view(window), text, location);
}

int32_t set_window_video_subtitle_attribute(video_window *window, const rect *location,
                                            int32_t font_effect, uint32_t font_size,
                                            uint32_t font_color) {
  return set_video_subtitle_attribute(get_video_window_view(window), location, font_effect,
                                      font_size, font_color);
}

int32_t setup_window_hdmi(video_window *window, int32_t flag) {
  return setup_hdmi(get_video_window_view(window), flag);
}

int32_t detect_window_hdmi(video_window *window) {
  return detect_hdmi(get_video_window_view(window));
}
