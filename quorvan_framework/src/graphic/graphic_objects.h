// Pens and brushes: the small drawing objects that lines and rectangles are drawn with.
// UI thread only; whoever creates one destroys it.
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
