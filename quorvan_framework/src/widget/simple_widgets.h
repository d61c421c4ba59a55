// The ready-made widget kinds: button, static text (with a marquee), image (BMP, PNG, JPEG or an
// animated GIF) and checkbox. Each kind's record begins with the generic widget and adds its own
// fields; the kind's destroy handler (event 2) frees what the kind owns when destroy_widget
// takes the widget down.
//
// Accessors that copy into a caller's buffer take the buffer's size and never write past it.
// Text is UTF-8; the marquee moves between whole characters only.
//
// UI thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/list.h"
#include "eui/eui_rect.h"
#include "widget/widget.h"

struct bitmap;
struct canvas;
struct gif;

struct BUTTON {
  widget base;
  char *face;  // owned, or null
};

struct TEXT {
  widget base;
  char *content;          // owned, or null (counts as empty)
  int32_t marquee_start;  // byte offset where drawing begins; always on a character start
  int32_t alignment;      // the text environment's alignment code
  int32_t no_repaint;     // 1: the marquee timer does not ask for redraws
};

struct IMAGE {
  widget base;
  char *path;       // owned copy of the last path given to image_load_from_file
  gif *player;      // for a GIF, else null
  bitmap *picture;  // for BMP, PNG and JPEG, else null
  int32_t owns_picture;
  int32_t blend_mode;  // 7 (source alpha) after creation
  int32_t picture_width;
  int32_t picture_height;
  int32_t gif_transparent;  // the GIF transparency asked for: -1 not asked, else 0 or 1; kept
                            // for a GIF loaded later, like the blend mode
};

struct CHECKBOX {
  widget base;
  int32_t value;  // 1 ticked; anything else draws an empty box
  char *caption;  // owned, or null
};

// The text's marquee timer: every 250 ms while it runs.
#define TEXT_MARQUEE_TIMER_ID 0xBF0002
#define TEXT_MARQUEE_INTERVAL_MS 250
// The widget timer an image plays its GIF with.
#define IMAGE_GIF_TIMER_ID 100
// Text attributes: 0x10 no background fill and outline; 0x20 a sunken frame.
#define TEXT_ATTR_NO_BACKGROUND 0x10u
#define TEXT_ATTR_SUNKEN 0x20u

// Creators: rectangles in points relative to the parent. Null when memory runs out.
widget *create_button(int32_t id, widget *parent, const rect *r, int32_t visible,
                      uint32_t attributes, const char *face);
widget *create_text(int32_t id, widget *parent, const rect *r, int32_t visible, uint32_t attributes,
                    const char *content);
widget *create_image(int32_t id, widget *parent, const rect *r, int32_t visible,
                     uint32_t attributes);
widget *create_checkbox(int32_t id, widget *parent, const rect *r, int32_t visible,
                        uint32_t attributes, const char *caption);

// Draws one line of text clipped to r (the widget's drawing coordinates) in the 12-point "song"
// font with the colour and alignment given. 0 drawn, 1 nothing drawn.
int32_t widget_draw_content(widget *w, canvas *c, const char *text, int32_t length, const rect *r,
                            uint32_t color, int32_t alignment);

// Button. set: a copy (null removes the face) and a redraw; 0, or 1 for a null widget or no
// memory (the face is then unchanged).
int32_t button_set_face(widget *button, const char *face);
// Copies the face (at most size - 1 bytes, whole characters) and a terminator; an empty string
// without a face. 1 when buffer is null or size is 0 or less, else 0.
int32_t button_get_face(widget *button, char *buffer, int32_t size);

// Text. set: a copy, marquee back to 0, no redraw; 1 for null text or widget (nothing changes),
// else 0.
int32_t text_set_content(widget *text, const char *content);
// Copies min(length, size) bytes of the content; a terminator follows when the buffer has room
// for it. 1 when buffer is null (or the widget is), else 0.
int32_t text_get_content(widget *text, char *buffer, int32_t size);
// The content's length in bytes; -1 for a null widget.
int32_t text_get_content_leng(widget *text);
int32_t text_set_align(widget *text, int32_t alignment);
void text_set_dont_need_update(widget *text);

// Image. 0 loaded, -1 on any failure (the image is then empty).
int32_t image_load_from_file(widget *image, const char *path);
int32_t image_get_width(widget *image);
int32_t image_get_height(widget *image);
int32_t image_set_blend_mode(widget *image, int32_t mode);
int32_t image_set_gif_support_transparent(widget *image, int32_t flag);

// Checkbox.
void checkbox_set_value(widget *checkbox, int32_t value);
int32_t checkbox_get_value(widget *checkbox);
// Copies the caption (at most size - 1 bytes, whole characters) and a terminator. 0, or 1 when
// buffer is null, size is 0 or less, or there is no caption (buffer then holds "").
int32_t checkbox_get_face(widget *checkbox, char *buffer, int32_t size);
// A copy; a null text changes nothing.
void checkbox_set_face(widget *checkbox, const char *caption);

// ---- Text board: a scroll container (type 274) whose only child is a board (type 282, id 0)
// holding laid-out runs of text.

struct textenv;
struct logfont;
struct font;

struct BOARD_RUN {
  logfont *lf;   // owned clone, or null
  font *fnt;     // owned clone, or null
  textenv *env;  // one reference, owned
  int32_t ends_line;
  rect area;   // board coordinates, points
  char *text;  // owned
};

struct BOARD {
  widget base;
  LIST runs;  // BOARD_RUN records in display order
};

// Attributes come before visible, as for create_container. Null when memory runs out.
widget *create_textboard(int32_t id, widget *parent, const rect *r, uint32_t attributes,
                         int32_t visible);
// Clears the board, lays out one run of a copy of the text drawn with a reference of env (the
// caller keeps its own), resizes the board and the container's content. 0; -1 for a null
// argument, a container whose first child is no board, or an environment that cannot be taken;
// 1025 when memory runs out (the board is then left cleared).
int32_t set_textboard_content(widget *board_container, const char *text, textenv *env);
void set_textboard_always_bounce_vertical(widget *board_container, int32_t flag);
void set_textboard_horizon_scrollbar_visible(widget *board_container, int32_t flag);
void set_textboard_vertical_scrollbar_visible(widget *board_container, int32_t flag);
