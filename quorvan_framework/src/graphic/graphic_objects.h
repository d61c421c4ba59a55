// Pens, brushes and logical fonts: the small drawing objects that lines, rectangles and text are
// drawn with, and the text engine's fonts made from logical fonts. UI thread only; whoever
// creates one destroys it.
#pragma once
#include <cstdint>

// Pen styles, as the resource files name them: "solid" draws every pixel, "dash" every other
// one; any other value draws like solid.
#define PEN_STYLE_SOLID 257
#define PEN_STYLE_DASH 258

struct pen {
  uint32_t color;  // ARGB
  int32_t style;
  int32_t width;  // pixels
};

// Only the colour of a brush is used in drawing (the inside of a rectangle).
struct brush {
  uint32_t color;  // ARGB
  int32_t style;
  int32_t hatch_style;
};

// Null when memory runs out.
pen *create_pen(uint32_t color, int32_t width, int32_t style);
// Returns the pen.
pen *set_pen_color(pen *p, uint32_t color);
// The field; -1 (0xFFFFFFFF for the colour) for a null pen.
uint32_t get_pen_color(const pen *p);
int32_t get_pen_width(const pen *p);
int32_t get_pen_style(const pen *p);
// 0.
int32_t destroy_pen(pen *p);

brush *create_brush(uint32_t color, int32_t style, int32_t hatch_style);
brush *set_brush_color(brush *b, uint32_t color);
uint32_t get_brush_color(const brush *b);
// 1 (the value callers have always seen).
int32_t destroy_brush(brush *b);

// The logical font record that the text engine copies into its fonts. Pure fixed-width fields:
// 140 bytes.
struct logfont {
  int32_t height;  // pixels
  int32_t width;   // 0: as wide as the height asks
  int32_t escapement;
  int32_t orientation;
  int32_t weight;  // 700 bold, 400 normal; above 400 counts as bold
  uint8_t italic;
  uint8_t underline;
  uint8_t strike_out;
  uint8_t char_set;
  uint8_t out_precision;
  uint8_t clip_precision;
  uint8_t quality;
  uint8_t pitch_and_family;
  uint16_t face_name[32];  // UCS-2, zero-padded; "defaultfont" or an unknown name: the default face
  char face_name_bytes[32];  // the name as given (GBK), zero-terminated
  int32_t engine_words[4];   // glyph-cache switch (1: keep a glyph cache), then 0, 1, 0
};
static_assert(sizeof(logfont) == 140, "logfont is a 140-byte record");

// The text engine's reference-counted font object (graphic/qx7_text/qx_graphic.h).
struct font;

// A logical font of that pixel height, weight 700 when bold is non-zero (else 400), with the
// GBK face name converted to UCS-2 (null or "" gives an empty name: the default face). Null when
// memory runs out, the name does not convert, or the name is longer than 31 bytes (the record
// keeps 31 bytes of it and a terminator).
logfont *create_logfont(int32_t height, int32_t bold, const char *face_name);
// A copy; null for null or no memory.
logfont *clone_logfont(const logfont *lf);
// 0.
int32_t destroy_logfont(logfont *lf);
// The height field (the name is what callers have always used); -1 for null.
int32_t get_logfont_width(const logfont *lf);

// A font made by the text engine from the logical font (which is copied); null for null.
font *create_font(const logfont *lf);
// The same font with one more reference.
font *clone_font(font *f);
// Drops one reference; the font is freed with its last one. 0.
int32_t destroy_font(font *f);
