// Video windows: the top-level windows (type 257) whose native view draws the player's frames.
// A video window's record keeps, besides the window fields, the creating thread, the video-window
// flag, the own-buffer flag and a copy of the video rectangle; its native view is a VideoView.
//
// The record is made here with its view and its first layout; registering it with the window
// manager (events, shortcuts, render handler, showing) is the window manager's part of
// create_video_window.
//
// Threads: window_video_render, refresh_window_video and window_video_render_subtitle_pic come
// from the player's render and subtitle threads; the rest from the player and the player screen.
// Each call does nothing and returns 1 for a null window.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"
#include "eui/eui_thread.h"

class VideoView;

#define VIDEO_WINDOW_TYPE 257
// Attributes: no generic native view (added to every video window), and the bottom of the
// z-order.
#define VIDEO_WINDOW_ATTR_NO_NATIVE_VIEW 0x2000000
#define VIDEO_WINDOW_ATTR_BOTTOM 0x1000000
#define VIDEO_WINDOW_BOTTOM_Z (-999999)

struct video_window {
  int32_t id;
  int32_t type;  // VIDEO_WINDOW_TYPE
  int32_t attributes;
  rect window_rect;
  int32_t visible;
  int32_t z_order;  // VIDEO_WINDOW_BOTTOM_Z with VIDEO_WINDOW_ATTR_BOTTOM, else 0
  eui_thread_id creating_thread;
  int32_t is_video_window;  // 1
  int32_t own_buffer;
  rect video_rect;
  VideoView *view;
};

// The record, its view (frame = window rect) and the first set_window_video_rect. Null when the
// view cannot be made (the record is then freed). A failing first layout leaves a window whose
// frames are ignored, as for a renderer that could not be made.
video_window *make_video_window(int32_t id, const rect *window_rect, const rect *video_rect,
                                const rect *source_rect, int32_t visible, int32_t attributes,
                                int32_t own_buffer);
void free_video_window(video_window *window);

int32_t set_window_video_rect(video_window *window, const rect *video_rect,
                              const rect *source_rect);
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
