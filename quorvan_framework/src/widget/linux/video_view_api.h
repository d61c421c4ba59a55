// The functions through which a video window reaches its native view. Each takes the view and
// does nothing (returning 1) for none.
//
// Threads: render_video, refresh_video and render_subtitle_pic from the player's threads; the
// rest from the UI thread.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"

class VideoView;
struct widget;

// A video view of frame (points of the main screen) for the widget, shown by the visible flag,
// added to the root view; with WIDGET_ATTR_TOP_LAYERED a window's view joins the top-level
// queue. Destroying takes it off the queue and releases it after the call in progress, as
// destroy_widget_view.
VideoView *create_video_widget_view(const rect *frame, int32_t visible, widget *owner,
                                    int32_t attributes);
void destroy_video_widget_view(VideoView *view);
// The opaque native-view pointer that the owning widget keeps for the view (its `view` field),
// and back: the VideoView behind a widget's native view, or null for none or another kind.
void *video_widget_view_handle(VideoView *view);
VideoView *video_view_from_handle(void *view);

int32_t set_video_rect(VideoView *view, const rect *video, const rect *source, int32_t own_buffer);
void begin_video_rect(VideoView *view, const rect *video, const rect *source, int32_t own_buffer);
int32_t finish_video_rect(VideoView *view);
int32_t render_video(VideoView *view, const uint8_t *buffer, int32_t length, int32_t h, int32_t y,
                     int32_t u, int32_t v);
int32_t refresh_video(VideoView *view);
int32_t set_video_size_mode(VideoView *view, int32_t mode);
int32_t set_video_logo(VideoView *view, const rect *r, const uint8_t *pixels, const eui_size *size);
// The picture subtitle's place and picture (referenced, not copied), as the logo.
int32_t set_video_subtitle(VideoView *view, const rect *r, const uint8_t *pixels,
                           const eui_size *size);
int32_t render_subtitle_pic(VideoView *view, const uint8_t *pixels);
int32_t create_video_subtitle(VideoView *view, int32_t kind);
int32_t render_video_subtitle_text(VideoView *view, const char *text, const rect *location);
int32_t set_video_subtitle_attribute(VideoView *view, const rect *location, int32_t font_effect,
                                     uint32_t font_size, uint32_t font_color);
int32_t setup_hdmi(VideoView *view, int32_t flag);
// 1 when the platform reports more than one screen, else 0.
int32_t detect_hdmi(VideoView *view);
