// The lower half of the text engine: FreeType fonts (a face at a pixel size with its metrics),
// the face that draws each character, FreeType's load and render settings, glyph images, and the
// per-font glyph caches that keep every character rendered once.
//
// FreeType runs behind its cache subsystem: a cache manager that opens faces on demand (through
// FaceRequester), a character-map cache, an image cache and a small-bitmap cache. Faces are known
// by name through the FreeType service (graphic/text/freetype_service.h).
//
// Faces on this platform: the default face (WenQuanYi Micro Hei, "wqy-microhei") covers every
// script; text in it takes its ASCII characters from the Latin face "DejaVuSans" (the character
// font setting), and a bold font of a face whose "<name>-Bold" file is installed opens that file.
// A character that the font's face lacks is looked up in the default face (the fallback).
//
// UI thread only; nothing is locked. Records and caches are plain memory from the pool, so they
// stay valid across a stop and restart of the engine: a font prepared in an earlier run is
// prepared again on its next use.
#pragma once
#include <cstdint>

#include "graphic/graphic_objects.h"

// Sizes and switches of the engine, given at start-up (or the defaults below).
struct QXEngineConfig {
  int32_t max_faces;   // faces the cache manager keeps open
  int32_t max_sizes;   // face sizes it keeps
  int32_t max_bytes;   // bytes of cached glyph images
  int32_t hint;        // hint setting (kept; the render table decides hinting)
  int32_t font_flag;   // per-font flag copied into every FreeType font
  int32_t slant_step;  // italic shear is (slant_step + 5) / 16
};
#define QX_DEFAULT_MAX_FACES 16
#define QX_DEFAULT_MAX_SIZES 16
#define QX_DEFAULT_MAX_BYTES 0x200000
#define QX_DEFAULT_HINT 3
#define QX_DEFAULT_FONT_FLAG 1
#define QX_DEFAULT_SLANT_STEP 4

// Pixel layouts of a rendered glyph.
#define QX_PIXEL_MODE_MONO 1  // one bit per pixel, most significant bit first
#define QX_PIXEL_MODE_GRAY 2  // one coverage byte per pixel
#define QX_PIXEL_MODE_LCD 3   // three coverage bytes per pixel (never produced by our settings)

// A rendered glyph: its coverage rows, top row first, in the same block as the record.
struct QXGlyphBitmap {
  int32_t left;   // pixels from the pen position to the first column
  int32_t top;    // pixels from the baseline up to the first row
  int32_t width;  // pixels
  int32_t rows;
  int32_t pitch;  // bytes from one row to the next
  int32_t pixel_mode;
  uint8_t *buffer;
};

// One character's entry in a glyph cache.
struct QXGlyphSlot {
  int32_t advance;      // pixels
  int32_t font_height;  // the line height of the font that drew it
  uint32_t glyph_index;
  QXGlyphBitmap *glyph;  // null: the slot is unused
};

// A glyph cache: one per face name, pixel height, weight and italic, shared by every font with
// those, made on first use and kept for the life of the process. Slots are reached by the
// character code in two steps (a page of 256 slots, made when first needed).
struct QXGlyphCache {
  QXGlyphCache *next;
  uint16_t face_name[32];
  int32_t height;
  int32_t weight;
  int32_t italic;
  int32_t usage;  // fonts using it
  QXGlyphSlot *pages[256];
};

// A face of the collection: the cache manager's face id is the record's address. Records are
// never freed.
struct QXFaceRecord {
  QXFaceRecord *next;
  QXFaceRecord *self;
  uint16_t face_name[32];
  int32_t weight;
  int32_t italic;
  int32_t cmap_index;   // the face's Unicode character map; -1 until the face was opened
  int32_t style_flags;  // the face's own style (FreeType's bold and italic bits)
};

struct QXFontMetrics {
  int32_t ascender;   // pixels above the baseline
  int32_t descender;  // pixels below it, negative
  int32_t height;     // ascender - descender
  int32_t underline_position;
  int32_t underline_thickness;
};

// The FreeType side of one font object, freed with it.
struct FreeTypeFont {
  QXFaceRecord *face_id;
  uint32_t prepared_run;  // the engine run in which it was prepared; 0: not prepared
  int32_t cmap_index;
  int32_t font_flag;
  int32_t load_flags;  // of the last glyph made (set by GetCharRenderSetting)
  int32_t render_mode;
  int32_t weight;
  int32_t width;   // requested pixel width (0: as the height)
  int32_t height;  // requested pixel height
  int32_t italic;
  int32_t underline;
  int32_t strike_out;
  uint16_t face_name[32];
  int32_t is_default_face;    // made from the name "defaultfont"
  int32_t is_substitute;      // a character font setting's font: takes no substitute itself
  QXGlyphCache *glyph_cache;  // null when the logical font asks for none
  QXFontMetrics metrics;
  // The substitute-font table: the character font setting's font for this one and the class of
  // characters it draws, found when the font is prepared.
  FreeTypeFont *substitute;
  int32_t substitute_class;
};

// A character font setting: characters of a class in fonts of a face are drawn in another face.
#define QX_CHAR_CLASS_ALL 0
#define QX_CHAR_CLASS_ASCII 1      // below 0x80
#define QX_CHAR_CLASS_NON_ASCII 2  // from 0x80
struct QXCharFontSetting {
  int32_t kind;  // 1: only for fonts of face_name; 0: for every font
  uint16_t face_name[32];
  int32_t char_class;
  uint16_t substitute_face[32];
};
// Parses "kind, face, class, (unused), substitute"; names are trimmed of spaces and a class
// above 2 counts as 0. 1 when all five fields are there, else 0.
int32_t QXParseCharFontSetting(const char *text, QXCharFontSetting *out);

// Stores the configuration (null: the defaults) for the next start of the engine.
void QXSetFontEngineConfig(const QXEngineConfig *config);
const QXEngineConfig *QXGetFontEngineConfig(void);

// While 0, no face is prepared (nothing is measured or drawn). Returns the previous value.
int32_t QXSetFreeTypeFlag(int32_t enabled);
int32_t QXGetFreeTypeFlag(void);

// Starts FreeType, the cache manager and its three caches; 1 when ready (also when already
// running), 0 after undoing everything on a failure.
int32_t InitFreeTypeFontEngine(void);
// Ends the cache manager and FreeType and frees the character font settings with their fonts.
void UninitFreeTypeFontEngine(void);
int32_t IsFreeTypeFontEngineReady(void);

// A FreeType font for the logical font, or null when memory runs out. The face record for
// (face name, weight, italic) is found or added; with the glyph-cache switch the shared glyph
// cache is found or made. The face is opened later, by PrepareFreeTypeFace.
FreeTypeFont *CreateFreeTypeFont(const logfont *lf);
void DestroyFreeTypeFont(FreeTypeFont *font);

// 1 when the font is usable: its face and size are found and its metrics computed (covering the
// substitute face's when a character font setting applies). 0 while FreeType is disabled (unless
// force) or when the face or size cannot be had.
int32_t PrepareFreeTypeFace(FreeTypeFont *font, int32_t force);

// The substitute font for c (prepared), or null when no character font setting applies.
FreeTypeFont *GetFTDataWithCharFontSetting(FreeTypeFont *font, uint16_t c);

// Sets the font's load flags and render mode for c, by the face name given.
void GetCharRenderSetting(FreeTypeFont *font, uint16_t c, const uint16_t *face_name);

QXGlyphSlot *GetCharDataFromCache(QXGlyphCache *cache, uint16_t c);
// Stores a glyph the cache then owns (a slot's old glyph is freed). 1, or 0 when no slot can be
// allocated (the caller keeps the glyph).
int32_t AddCharToCache(QXGlyphCache *cache, uint16_t c, uint32_t glyph_index, QXGlyphBitmap *glyph,
                       int32_t advance, int32_t font_height);
void QXFreeGlyphBitmap(QXGlyphBitmap *glyph);

// The glyph of one character for measuring and drawing.
struct QXCharGlyph {
  int32_t advance;
  const QXGlyphBitmap *bitmap;  // null for a glyph without pixels (a space)
  QXGlyphBitmap *owned;         // set when the glyph could not be cached: release it
};
// Takes c's advance and bitmap from font's glyph cache, or makes the glyph (from the font's face
// or the fallback face), renders it in the font's render mode and stores it in the cache. 1 with
// *out set, or 0 when no face has c or the glyph cannot be made. REQUIRES: font prepared.
int32_t QXGetCharGlyph(FreeTypeFont *font, uint16_t c, QXCharGlyph *out);
void QXReleaseCharGlyph(QXCharGlyph *glyph);

// Glyphs rendered since the process started (each is rendered once while it stays cached).
uint32_t QXRenderedGlyphCount(void);
