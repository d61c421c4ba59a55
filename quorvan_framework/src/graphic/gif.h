// GIF playback: the player behind the image widget's animated pictures.
//
// A player is bound to one widget, one of its timers and a rectangle of it. It decodes the file
// with giflib one frame at a time as the timer fires (never ahead), composes each frame onto a
// full-size 32-bit picture, honours the frames' delays, disposal methods and transparent colour
// and the animation's loop count, and draws the current picture into the widget's canvas when
// the widget repaints. The player composes every frame into one picture in place: before the
// next image is drawn, the previous image's disposal is undone on that image's rectangle only
// (filled with the background, or given back what lay under it, which the player kept), so a
// frame costs its own rectangle and never a copy of the whole screen. A frame's bitmap is a view
// onto that picture, so drawing needs no copy either.
//
// GIFs come from the network: the screen is bounded like every picture (BITMAP_MAX_SIDE on a
// side, BITMAP_MAX_PIXELS in all, the picture and the kept rectangle together), the picture is
// made only when the first frame needs it, frames are clipped to the screen, colour indices are
// bounded by their colour table, and an animation that loops without holding any image finishes
// instead of spinning.
//
// UI thread only. Timers and repaints go through the gif_host below, which the widget layer
// drives; tests install a host on a virtual clock.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"
#include "graphic/bitmap/bitmap.h"

struct widget;
struct canvas;
struct gif;

#define GIF_STATUS_CREATED 0
#define GIF_STATUS_PLAYING 1
#define GIF_STATUS_STOPPED 2
#define GIF_STATUS_FINISHED 3

// The timer id the image widget plays with.
#define GIF_WIDGET_TIMER_ID 100

// What a player asks of the widget it plays in. Each expiry of the timer armed through
// start_timer must lead to one update_gif call (the image widget's timer event does it).
struct gif_host {
  // Arms (or re-arms) a repeating timer of the widget; 0 when armed.
  int32_t (*start_timer)(widget *target, int32_t timer_id, uint32_t milliseconds);
  int32_t (*stop_timer)(widget *target, int32_t timer_id);
  // Asks for a repaint of r (points, the widget's drawing coordinates); may be null.
  void (*invalidate)(widget *target, const rect *r);
};

// Installs the host every player uses from then on; null restores the default: the widget
// timers of the framework (add_timer, remove_timer) and no repaint request.
void set_gif_host(const gif_host *host);

// One frame: the logical screen's size, how long it shows (milliseconds; -1 after the last
// frame), and a view onto the player's current picture.
struct gif_frame {
  int32_t width;
  int32_t height;
  int32_t delay;
  bitmap *bmp;
};

// A player for the GIF at path, drawn at r (points) of the widget, driven by the widget's timer
// timer_id. With start 1 the first frame is decoded at once and the animation starts. Null when
// the file cannot be opened as a GIF (signature and logical screen), its screen is empty or
// beyond the pixel budget (bitmap_size_in_budget), or memory runs out.
gif *create_gif(const char *path, widget *target, const rect *r, int32_t timer_id, int32_t start);
// The timer handler: stops the timer and, while playing, shows the next frame, re-arms the timer
// with its delay (0 becomes 50 ms; after the last frame it is not re-armed) and asks for a
// repaint. 0, or -1 for no player or when the next frame cannot be decoded (the animation then
// stops and nothing is drawn).
int32_t update_gif(gif *g);
// Created or stopped → playing: arms the timer with the current frame's delay (0 becomes 80 ms;
// none after the last frame). A playing or finished player does not change. 0, -1 for none.
int32_t start_gif(gif *g);
// Playing → stopped: stops the timer. 0, -1 for none.
int32_t stop_gif(gif *g);
// Draws the current picture at the player's rectangle, at its natural size, with the player's
// blend mode. 0, or -1 when the canvas or the current frame is missing.
int32_t render_gif(gif *g, canvas *c);
// Stops the player, closes the file and frees everything. 0; nothing for null.
int32_t destroy_gif(gif *g);

// 0; nothing for null. The blend mode is 7 (source alpha) at creation; the transparency switch
// 1 draws a frame's transparent colour with alpha 0, 0 draws it in its table colour.
int32_t set_gif_blend_mode(gif *g, int32_t mode);
int32_t set_gif_support_transparent(gif *g, int32_t on);
// The logical screen's size; 0 for none.
int32_t get_gif_width(const gif *g);
int32_t get_gif_height(const gif *g);
// GIF_STATUS_, or -1 for none.
int32_t get_gif_status(const gif *g);
int32_t set_gif_rect(gif *g, const rect *r);
// 0, or -1 for a null argument.
int32_t get_gif_rect(const gif *g, rect *out);
// The loop limit read from the file (repeat count - 1; 0 without a looping extension).
uint32_t get_gif_loop_limit(const gif *g);
// The current frame, or null before the first one and after a decoding failure.
gif_frame *get_gif_frame(const gif *g);

// Decodes the next frame; the frame, or null (the frame is then discarded and the next call
// starts a new one). After the last frame of the last pass it returns the frame unchanged. An
// image whose disposal restores the previous picture fails the frame when the picture and the
// copy of what lies under the image would together pass BITMAP_MAX_PIXELS.
gif_frame *gif_get_next_frame(gif *g);

gif_frame *gif_construct_frame(void);
// Destroys the frame's bitmap and the record; null is accepted.
void gif_destroy_frame(gif_frame *f);
void gif_set_frame_bitmap(gif_frame *f, bitmap *b);
bitmap *gif_get_frame_bitmap(const gif_frame *f);
void gif_set_frame_delay(gif_frame *f, int32_t delay);
// -1 for none.
int32_t gif_get_frame_delay(const gif_frame *f);
void gif_set_frame_width(gif_frame *f, int32_t width);
void gif_set_frame_height(gif_frame *f, int32_t height);

// Writes count copies of an ARGB colour.
void FillGIF(uint32_t *dest, uint32_t color, int32_t count);
// Turns count colour indices into ARGB pixels: colour from the table (color_count entries of
// R, G, B bytes), alpha 0 for the transparent index when transparent_on is 1, else 255. An index
// beyond the table is opaque black. transparent_index -1 means none.
void CopyGIF(uint32_t *dest, const uint8_t *indices, int32_t count, int32_t transparent_index,
             const uint8_t *rgb_table, int32_t color_count, int32_t transparent_on);
