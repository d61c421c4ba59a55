// The text API: text environments, and measuring and drawing UTF-8 text.
//
// Sizes are in points of the 1024 x 768 screen: measurements are the engine's pixels divided by
// the display scale, each rounded up; limits and wrap widths given in points are multiplied by
// it. Drawing rectangles are pixels of the bitmap (the canvases scale them from points).
//
// Text is UTF-8. A character beyond 16 bits (a 4-byte form) is drawn as U+FFFD when the font
// has it and is otherwise left out; a byte that starts no character makes the text unusable.
//
// Functions return 0 for success and 1 for a failure (no text, a length of 0 or less, text that
// is not UTF-8, a font FreeType cannot use, no memory). UI thread only.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"
#include "graphic/bitmap/bitmap.h"
#include "graphic/graphic_objects.h"

struct textenv;

// A FreeType environment with the font (one reference taken; null: the default font), colours,
// background mode and alignment | 0x80 (ellipsis). Null when memory runs out.
textenv *create_textenv(font *f, uint32_t text_color, uint32_t bk_color, int32_t bk_mode,
                        int32_t alignment);
// The same with a font made from the logical font; the environment holds its only reference.
textenv *create_textenv_ex(const logfont *lf, uint32_t text_color, uint32_t bk_color,
                           int32_t bk_mode, int32_t alignment);
// The same environment with one more reference.
textenv *clone_textenv(textenv *env);
// Drops one reference (null is ignored). 0.
int32_t destroy_textenv(textenv *env);
// The line gap in pixels (0 for null).
int32_t get_textenv_linespace(const textenv *env);
void set_textenv_linespace(textenv *env, int32_t gap);

// The size of the text as one line, in points.
int32_t get_single_line_text_extent(textenv *env, const char *text, int32_t length, eui_size *size);
// size holds the wrap width on entry (0 or less: 300 pixels) and receives the widest line and
// the total height, in points.
int32_t get_multi_line_text_extent(textenv *env, const char *text, int32_t length, eui_size *size);
// Fits the start of the text to one line of limits->width points (0 or less: 300 points).
// *rest receives where the next line starts (past a "\n" or "\r\n" that ends this one, whose
// length goes to *newline_length), or null when nothing is left; size the first line's size.
// Returns 0 when a first line was cut from a longer text; 1 when the whole text fits, when it
// starts with a line break, and on failure. Callers lay out a text by calling this again on the
// rest until it is null.
int32_t get_single_line_text_extent_ex(textenv *env, const char *text, int32_t length,
                                       eui_size *limits, const char **rest, eui_size *size,
                                       int32_t *newline_length);

// Draw the text into r (pixels of b) with the environment's format flags. 0, or 1.
int32_t draw_text_single_line(bitmap *b, textenv *env, const char *text, int32_t length,
                              const rect *r);
int32_t draw_text_multi_line(bitmap *b, textenv *env, const char *text, int32_t length,
                             const rect *r);

// Converts UTF-8 to the engine's UCS-2 (4-byte forms become U+FFFD). With a null dest only
// counts. 0 with *count set, or -1 for bytes that start no character.
int32_t text_utf8_to_ucs2(const char *text, int32_t length, uint16_t *dest, int32_t *count);
// Bytes taken by the first `units` characters of a UTF-8 text (as text_utf8_to_ucs2 counts them).
int32_t text_utf8_bytes_of(const char *text, int32_t length, int32_t units);
