// Video windows: the top-level windows (type 257) whose native view draws the player's frames.
// A video window is a window of the window manager whose record keeps, besides the window
// fields, the creating thread, the video-window flag, the own-buffer flag and a copy of the video
// rectangle; its native view is a VideoView (no generic native view is made for it). It is
// destroyed as any window, with destroy_window.
//
// Threads: create_video_window on the UI thread. window_video_render, refresh_window_video and
// window_video_render_subtitle_pic come from the player's render and subtitle threads; the rest
// from the player and the player screen. Each call does nothing and returns 1 (0 for
// detect_window_hdmi) for a null window.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"
#include "eui/eui_thread.h"
#include "window/window.h"

class VideoView;

#define VIDEO_WINDOW_TYPE WIDGET_TYPE_WINDOW
// Added to every video window's attributes: the VideoView stands in for the generic view.
#define VIDEO_WINDOW_ATTR_NO_NATIVE_VIEW WIDGET_ATTR_NO_VIEW

struct video_window {
  window base;
  eui_thread_id creating_thread;
  int32_t is_video_window;  // 1
  int32_t own_buffer;
  rect video_rect;
};

// A window at window_rect (points of the screen, as given) showing the source rectangle's
// picture (null: none yet) laid out for video_rect, with its VideoView and, with
// WIDGET_ATTR_TOP_LAYERED, the z-order WINDOW_ZORDER_TOP_LAYERED. A failing first layout leaves
// a window whose frames are ignored, as for a renderer that cannot be made. Null when memory is
// exhausted or there is no screen canvas (the window and its view are then destroyed).
video_window *create_video_window(int32_t id, const rect *window_rect, const rect *video_rect,
                                  const rect *source_rect, int32_t visible, uint32_t attributes,
                                  int32_t own_buffer);
// The window's VideoView, or null.
VideoView *get_video_window_view(const video_window *window);

int32_t set_window_video_rect(video_window *window, const rect *video_rect,
                              const rect *source_rect);
// set_window_video_rect in two halves, for a caller with other work meanwhile: begin hands the
// layout to the GL thread and returns at once; finish waits for it (call it before the UI
// thread's next turn) and gives set_window_video_rect's result. Frames rendered in between are
// laid out by it.
void begin_window_video_rect(video_window *window, const rect *video_rect,
                             const rect *source_rect);
int32_t finish_window_video_rect(video_window *window);
int32_t window_video_render(video_window *window, const uint8_t *buffer, int32_t length,
                            int32_t height, int32_t y_linesize, int32_t u_linesize,
                            int32_t v_linesize);
int32_t refresh_window_video(video_window *window);
int32_t set_window_video_size_mode(video_window *window, int32_t mode);
int32_t set_window_video_logo(video_window *window, const rect *r, const uint8_t *pixels,
                              const eui_size *size);
int32_t set_window_video_subtitle(video_window *window, const rect *r, const uint8_t *pixels,
                                  const eui_size *size);
int32_t window_video_render_subtitle_pic(video_window *window, const uint8_t *pixels);
int32_t create_window_video_subtitle(video_window *window, int32_t kind);
int32_t render_window_video_subtitle_text(video_window *window, const char *text,
                                          const rect *location);
int32_t set_window_video_subtitle_attribute(video_window *window, const rect *location,
                                            int32_t font_effect, uint32_t font_size,
                                            uint32_t font_color);
int32_t setup_window_hdmi(video_window *window, int32_t flag);
int32_t detect_window_hdmi(video_window *window);
