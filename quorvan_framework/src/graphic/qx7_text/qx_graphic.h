// The text engine's front end: text environments, reference-counted fonts, the engine's start and
// stop, and measuring and drawing UCS-2 text in pixels.
//
// A text environment (textenv) holds a font, the text and background colours, the background
// mode, the format flags and the line gap. Fonts and environments are reference-counted: the
// creator holds one reference and releases it; an environment holds one reference to a font set
// on it. The engine's default font is never counted or freed by releases.
//
// Measuring and drawing return 1 (or a drawn box's bottom) for success and 0 for a missing
// argument or a font that FreeType cannot use; nothing is printed. UI thread only; nothing is
// locked.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"
#include "graphic/bitmap/bitmap.h"
#include "graphic/graphic_objects.h"
#include "graphic/qx7_text/qx_font_engine.h"

// Format flags (the environment's alignment).
#define QX_TEXT_CENTER 0x01
#define QX_TEXT_RIGHT 0x02  // tested before QX_TEXT_CENTER
#define QX_TEXT_TOP 0x04    // neither top nor bottom: centred vertically
#define QX_TEXT_BOTTOM 0x08
#define QX_TEXT_ELLIPSIS 0x80
#define QX_TEXT_ELLIPSIS2 0x40

#define QX_TEXTENV_FREETYPE 1  // painted by the FreeType text painter

struct FreeTypeFont;
struct ITextPainter;

struct font {
  logfont lf;        // a copy of the logical font it was made from
  FreeTypeFont *ft;  // made on first use; null until then or when FreeType cannot use the font
  int32_t ref_count;
  int32_t inner;  // bit 0: the engine's default font
};

struct textenv {
  int32_t kind;
  ITextPainter *painter;
  int32_t bk_mode;      // 1: the text rectangle is filled with bk_color first; else transparent
  uint32_t bk_color;    // ARGB
  uint32_t text_color;  // ARGB
  font *fnt;            // the default font (not counted) or a counted font
  int32_t format;
  int32_t letter_spacing;  // pixels; 0 in every environment the program makes
  int32_t line_gap;        // pixels
  int32_t ref_count;
};

// Where drawing may reach: a clip rectangle in pixels of the bitmap, or the whole bitmap.
struct QXGraphicHint {
  int32_t has_clip;
  rect clip;
};

// Starts the engine once (a later call returns 0 at once until QX_UnInitGraphicLib): stores the
// configuration (null: the defaults), makes the default font and the painter. 1, or 0.
int32_t QX_InitGraphicLib(const QXEngineConfig *config);
// Stops the engine: frees the default font, the painter and FreeType. 0, or -1 when not started.
int32_t QX_UnInitGraphicLib(void);
int32_t InitTextEngine(const QXEngineConfig *config);
void UninitTextEngine(void);

// While 0 nothing is measured or drawn. Returns the previous flag.
int32_t QX_SetFreeTypeEnabled(int32_t flag);
const QXGraphicHint *QX_DefaultGraphicHint(void);
// The engine's default font (height 12, the default face), or null before start-up.
font *QX_GetDefaultFont(void);

// A font with one reference (null lf: a copy of the default font's settings); null when memory
// runs out.
font *QX_CreateFont(const logfont *lf);
// Null is ignored; the default font is not counted.
void QX_AddRefFont(font *f);
// Drops one reference; the last frees the font and its FreeType font. Returns 1 for the default
// font, else 0.
int32_t QX_ReleaseFont(font *f);
// The font's FreeType font, made on first use (starting FreeType when needed; a face that is
// not installed takes the default font's face). Null when it cannot be made.
FreeTypeFont *Font_GetFreeTypeFont(font *f);

// An environment with the defaults: background mode 1, white background, black text, the
// default font, format 0, line gap 0, one reference. Null when memory runs out.
textenv *QX_CreateTextEnv2(int32_t kind);
void QX_AddRefTextEnv(textenv *env);
// At the last reference the environment releases its font and is freed.
void QX_ReleaseTextEnv(textenv *env);

// Setters return the previous value and ignore a null environment (returning 0 or null).
font *QX_SetTextFont(textenv *env, font *f);  // takes a reference to f, releases the old
uint32_t QX_SetTextColor(textenv *env, uint32_t color);
uint32_t QX_SetBknColor(textenv *env, uint32_t color);
int32_t QX_SetBknMode(textenv *env, int32_t mode);
int32_t QX_SetTextAlignment(textenv *env, int32_t format);
int32_t QX_GetTextAlignment(const textenv *env);
int32_t QX_SetLineGap(textenv *env, int32_t gap);
int32_t QX_GetLineGap(const textenv *env);

// Copies the default font's face name when it is shorter than capacity units. 1, or 0.
int32_t QX_GetDefaultFaceName(uint16_t *dest, int32_t capacity);

// Measures one line: {sum of advances, font line height}. 1, or 0.
int32_t QX_GetSinglelineTextExtent(textenv *env, const uint16_t *text, int32_t count,
                                   eui_size *size);
// Measures lines broken at LF and at wrap_width: {widest line, line height x lines}. 1, or 0.
int32_t QX_GetMultilineTextExtent(textenv *env, const uint16_t *text, int32_t count,
                                  int32_t wrap_width, eui_size *size);
// Fits the start of a text to one line (see FreeTypeTextPainter_GetSinglelineTextExtentEx).
int32_t QX_GetSinglelineTextExtentEx(textenv *env, const uint16_t *text, int32_t count,
                                     int32_t wrap_width, eui_size *limits,
                                     int32_t *first_line_count, eui_size *size);

// Draws into the part of the bitmap the hint allows (null: the default hint), r in pixels of the
// bitmap. Single line: the bottom of the drawn text box, 0 when nothing was drawn; multiple
// lines: 0. 0 for a null environment, bitmap, text or rectangle.
int32_t QX_DrawSinglelineText(textenv *env, bitmap *b, const uint16_t *text, int32_t count,
                              const rect *r, int32_t format, const QXGraphicHint *hint);
int32_t QX_DrawMultilineText(textenv *env, bitmap *b, const uint16_t *text, int32_t count,
                             const rect *r, int32_t format, const QXGraphicHint *hint);
