// The FreeType text painter: measures UCS-2 text in a text environment's font, breaks it into
// lines at a width, ends a line that does not fit with an ellipsis, places one or more lines in
// a rectangle by the format flags, and blends each glyph's coverage into a 32-bit BGRA bitmap in
// the text colour. All sizes are pixels; counts are UCS-2 units. UI thread only.
//
// One walker does the work: measuring adds up advances and records line breaks, drawing blends
// glyphs. CR, LF and tab have no width; a character that no face has is left out.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"
#include "graphic/bitmap/bitmap.h"
#include "graphic/qx7_text/qx_graphic.h"

// The painter behind every text environment of kind 1.
struct ITextPainter;
struct ITextPainterOps {
  void (*destruct)(ITextPainter *painter);
  // Stores the environment and gives it the default font when it has none. 1, or 0 for none.
  int32_t (*SetTextEnv)(ITextPainter *painter, textenv *env);
  int32_t (*DrawSinglelineText)(ITextPainter *painter, bitmap *b, const uint16_t *text,
                                int32_t count, const rect *r, int32_t format,
                                const QXGraphicHint *hint);
  int32_t (*DrawMultilineText)(ITextPainter *painter, bitmap *b, const uint16_t *text,
                               int32_t count, const rect *r, int32_t format,
                               const QXGraphicHint *hint);
  int32_t (*GetSinglelineTextExtent)(ITextPainter *painter, const uint16_t *text, int32_t count,
                                     eui_size *size);
  int32_t (*GetMultilineTextExtent)(ITextPainter *painter, const uint16_t *text, int32_t count,
                                    int32_t wrap_width, eui_size *size);
};
struct ITextPainter {
  const ITextPainterOps *ops;
  textenv *env;
};

// Null when memory runs out.
ITextPainter *FreeTypeTextPainter_New(void);
// Destructs and frees the painter (null is ignored).
void ITextPainter_Delete(ITextPainter *painter);

// Sum of advances and the font's line height; CR, LF and tab count 0. 1 (also for an empty text,
// size 0), or 0 when the font cannot be prepared.
int32_t FreeTypeTextPainter_GetSinglelineTextExtent(ITextPainter *painter, const uint16_t *text,
                                                    int32_t count, eui_size *size);
// Widest line and line height x lines, with breaks at LF and at wrap_width. 1, or 0.
int32_t FreeTypeTextPainter_GetMultilineTextExtent(ITextPainter *painter, const uint16_t *text,
                                                   int32_t count, int32_t wrap_width,
                                                   eui_size *size);
// Fits the start of a text to one line of wrap_width. With one line *first_line_count is 0 and
// size the text's; with more, when the widest line is not wider than limits->width the size
// width is limits->width and the count the first line's characters, else the width is 0 and the
// count 0. The size height is one line's height, at least limits->height. 1 for a count of 0 or
// less or a null argument; 0 when the font cannot be prepared; else the measurement's result.
int32_t FreeTypeTextPainter_GetSinglelineTextExtentEx(ITextPainter *painter, const uint16_t *text,
                                                      int32_t count, int32_t wrap_width,
                                                      const eui_size *limits,
                                                      int32_t *first_line_count, eui_size *size);
// One line in r: cut (flags below 0x40) or ended with an ellipsis (0x40 and above) when too wide,
// placed by the flags. The bottom of the drawn text box; 0 when nothing was drawn (also for an
// empty text); 1 at once when r does not meet the bitmap.
int32_t FreeTypeTextPainter_DrawSinglelineText(ITextPainter *painter, bitmap *b,
                                               const uint16_t *text, int32_t count, const rect *r,
                                               int32_t format, const QXGraphicHint *hint);
// Lines wrapped at r's width, placed by the flags; a text taller than r is cut, or with an
// ellipsis flag its last shown line ends with an ellipsis. 0; 1 at once when r does not meet
// the bitmap.
int32_t FreeTypeTextPainter_DrawMultilineText(ITextPainter *painter, bitmap *b,
                                              const uint16_t *text, int32_t count, const rect *r,
                                              int32_t format, const QXGraphicHint *hint);

// A line of a measured text.
struct FreeTypeLineNode {
  FreeTypeLineNode *next;
  int32_t first;  // index of its first character
  int32_t count;  // characters (a CR before the ending LF is not counted)
  int32_t width;  // pixels
};

// What a measurement records besides the size: one advance per character and, when collecting,
// the lines.
struct FreeTypeLineInfo {
  int32_t *advances;
  int32_t single_line;  // 1: never break lines
  int32_t collect;      // 1: record line nodes
  FreeTypeLineNode *head;
  FreeTypeLineNode *tail;
  int32_t line_count;
};
// 1, or 0 when memory runs out.
int32_t InitFreeTypeLineInfo(FreeTypeLineInfo *info, int32_t count, int32_t single_line,
                             int32_t collect);
void UnInitFreeTypeLineInfo(FreeTypeLineInfo *info);

// The measuring walk. wrap_width -1: no breaking at a width. info null: one line, nothing
// recorded. Single line: {sum of advances, the font's height}; otherwise {widest line, (font
// height + line gap) x lines}. 1, or 0 when the environment's font cannot be used.
int32_t FreeTypeGetTextExtentPoint(textenv *env, const uint16_t *text, int32_t count,
                                   int32_t wrap_width, eui_size *size, FreeTypeLineInfo *info);
// The drawing walk: one line with its top-left at (x, y), glyphs blended in the text colour and
// clipped to the bitmap and clip (null: no further clip). advances (or null) replace the glyphs'
// own. *end_x gets the pen position after the line. 1, or 0 when the font cannot be used.
int32_t FreeTypeDrawText(textenv *env, bitmap *b, int32_t x, int32_t y, const rect *clip,
                         const uint16_t *text, int32_t count, const int32_t *advances,
                         int32_t *end_x, const QXGraphicHint *hint);
// One line at (x, y): its box is measured; with background mode 1 the clip rectangle is filled
// with the background colour first; the glyphs are drawn when the box meets the clip.
int32_t FreeTypeDrawTextImpl(textenv *env, bitmap *b, const uint16_t *text, int32_t count,
                             int32_t x, int32_t y, const rect *clip, const QXGraphicHint *hint);

// The shown text of a line ended with an ellipsis, into out (room for count + 3 units).
// EllipsisLine keeps the text unchanged when its advances never reach width; ForceDoEllipsis
// always ends it with three dots. dot_width < 0: '.' cannot be measured, so up to three
// characters at the end are replaced by '.'. *out_width gets the shown width when known.
void EllipsisLine(const uint16_t *text, int32_t count, int32_t width, const int32_t *advances,
                  int32_t dot_width, uint16_t *out, int32_t *out_count, int32_t *out_width);
void ForceDoEllipsis(const uint16_t *text, int32_t count, int32_t width, const int32_t *advances,
                     int32_t dot_width, uint16_t *out, int32_t *out_count, int32_t *out_width);
