/*
 * Turns a logical font and a UCS-2 character into a rendered glyph bitmap through FreeType and its
 * cache manager. A font is created first and then prepared, which starts the engine if needed,
 * measures the font and finds its substitute; glyphs can be rendered after that. A glyph request
 * tries the font's glyph cache, then finds a face with the character, applies bold or slant,
 * renders, and stores a copy. Engine, face records and glyph caches are shared globals used
 * without locks. Face records and glyph caches outlive an engine stop, and the run number shows
 * which fonts must be prepared again.
 */
#include "graphic/qx7_text/qx_font_engine.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CACHE_H
#include FT_GLYPH_H
#include FT_OUTLINE_H
#include FT_BITMAP_H

#include "common/mempool_old.h"
#include "common/qv_charset.h"
#include "common/qv_string.h"
#include "graphic/qx7_text/qx_wstring.h"
#include "graphic/text/freetype_service.h"

namespace {

// Fonts of the default face draw ASCII in the Latin face (fields: kind, face, class, a field
// that is not used, substitute).
constexpr const char kCharFontSettingText[] = "1, wqy-microhei ,1, 12, DejaVuSans";

constexpr QXEngineConfig kDefaultConfig = {QX_DEFAULT_MAX_FACES, QX_DEFAULT_MAX_SIZES,
                                           QX_DEFAULT_MAX_BYTES, QX_DEFAULT_HINT,
                                           QX_DEFAULT_FONT_FLAG, QX_DEFAULT_SLANT_STEP};

// The substitute fonts of a character font setting at one pixel height: regular, italic, bold,
// bold italic.
struct SubstituteFonts {
  SubstituteFonts *next;
  int32_t height;
  FreeTypeFont *fonts[4];
};

// The parsed setting together with its substitute fonts, kept as a list with one entry per pixel
// height and filled as fonts ask for them.
struct CharFontSettingRecord {
  QXCharFontSetting setting;
  SubstituteFonts *substitutes;
};

// The FreeType handles are valid only while ready is true; a stop or a failed start sets them back
// to null. The configuration, the enabled flag and the glyph count carry over from one run to the
// next.
struct FontEngine {
  FT_Library library = nullptr;
  FTC_Manager manager = nullptr;
  FTC_CMapCache cmap_cache = nullptr;
  FTC_ImageCache image_cache = nullptr;
  // Made with the others as FreeType's cache set; rendered glyphs are kept in the per-font
  // glyph caches, which also hold emboldened and slanted glyphs.
  FTC_SBitCache sbit_cache = nullptr;
  // The face that draws characters a font's own face lacks, by class 2 x bold + italic.
  QXFaceRecord *fallback[4] = {};
  uint32_t run = 0;  // counts the starts; fonts prepared in an earlier run are prepared again
  bool ready = false;
  QXEngineConfig config = kDefaultConfig;
  int32_t freetype_enabled = 0;
  CharFontSettingRecord *char_font_setting = nullptr;
  // Set even when making the setting fails, so it is tried once and not again until the setting is
  // freed.
  bool char_font_setting_made = false;
  uint32_t rendered_glyphs = 0;
};

FontEngine g_engine;
QXFaceRecord *g_faces = nullptr;         // the face collection; records are never freed
QXGlyphCache *g_glyph_caches = nullptr;  // never freed

// A size above sizeof(T) gives room behind the record or for an array, as for a glyph with its
// pixels or a page of 256 slots.
template <typename T>
T *alloc_zeroed(size_t size = sizeof(T)) {
  void *mem = nullptr;
  if (qv_malloc(size, &mem) != QV_SUCCESS || mem == nullptr) return nullptr;
  qv_memset(mem, 0, size);
  return static_cast<T *>(mem);
}

bool same_name(const uint16_t *a, const uint16_t *b) {
  return qv_wcsncmp(a, b, 32) == 0;
}

bool name_is(const uint16_t *name, const char *ascii) {
  uint16_t wide[32];
  qv_ascii_to_wcs(wide, 32, ascii);
  return qv_wcscmp(name, wide) == 0;
}

// The record's address serves as FreeType's face id, and the cache manager tells faces apart by
// that pointer. Returning the same record for the same name, weight and italic therefore lets
// fonts share one opened face.
QXFaceRecord *find_or_add_face(const uint16_t *name, int32_t weight, int32_t italic) {
  for (QXFaceRecord *r = g_faces; r != nullptr; r = r->next) {
    if (same_name(r->face_name, name) && r->weight == weight && r->italic == italic) return r;
  }
  auto *r = alloc_zeroed<QXFaceRecord>();
  if (r == nullptr) return nullptr;
  r->self = r;
  qv_wcsncpy(r->face_name, name, 31);
  r->weight = weight;
  r->italic = italic;
  // -1 marks a face that has not been opened yet; lookup_face replaces it.
  r->cmap_index = -1;
  r->next = g_faces;
  g_faces = r;
  return r;
}

// Fonts with equal name, height, weight and italic share one cache. It stays in the list after its
// last font is destroyed, so a later font of the same kind finds the glyphs already rendered.
QXGlyphCache *find_or_make_glyph_cache(const uint16_t *name, int32_t height, int32_t weight,
                                       int32_t italic) {
  for (QXGlyphCache *c = g_glyph_caches; c != nullptr; c = c->next) {
    if (same_name(c->face_name, name) && c->height == height && c->weight == weight &&
        c->italic == italic) {
      return c;
    }
  }
  auto *c = alloc_zeroed<QXGlyphCache>();
  if (c == nullptr) return nullptr;
  qv_wcsncpy(c->face_name, name, 31);
  c->height = height;
  c->weight = weight;
  c->italic = italic;
  c->next = g_glyph_caches;
  g_glyph_caches = c;
  return c;
}

// Opens a face file (UTF-8 path) at a face index, releasing a face already in *face first.
int32_t FreeType_OpenFaceByIndex(const char *path, int32_t index, FT_Face *face) {
  if (*face != nullptr) {
    FT_Done_Face(*face);
    *face = nullptr;
  }
  // FreeType reports success as 0; this turns it into the 1 that the callers here test for.
  return FT_New_Face(g_engine.library, path, index, face) == 0 ? 1 : 0;
}

// Opens the face file for (name, weight, italic): an uninstalled name takes the default face,
// and a bold weight takes the face's "-Bold" file when one is installed. 1, or 0.
int32_t FreeTypeCreateFace(const uint16_t *name, int32_t weight, int32_t /*italic*/,
                           FT_Face *face) {
  const uint16_t *use = name;
  if (!is_font_installed(use)) use = get_default_font_face();
  if (use == nullptr) return 0;
  uint16_t bold_name[48];
  if (weight > 400) {
    const int32_t length = qv_wcslen(use);
    // "-Bold" and its terminator take 6 units, so names of up to 41 units are tried. A longer name
    // keeps its regular file, and GenerateCharGlyph thickens the glyphs if that face is not bold.
    if (length + 6 < 48) {
      qv_wcscpy(bold_name, use);
      qv_ascii_to_wcs(bold_name + length, 48 - length, "-Bold");
      if (is_font_installed(bold_name)) use = bold_name;
    }
  }
  const char *gbk_path = get_font_path_by_face(use);
  if (gbk_path == nullptr) return 0;
  char path[1024];
  int32_t size = sizeof(path);
  // The path is looked up in GBK, but the face is opened by a UTF-8 path.
  if (qv_gbk_2_utf8(gbk_path, static_cast<int32_t>(qv_strlen(gbk_path)), path, &size) != 0) {
    return 0;
  }
  // Each of this platform's font files holds the face to use first.
  return FreeType_OpenFaceByIndex(path, 0, face);
}

// Called by FreeType's cache manager when it needs a face that is not open, which can happen again
// for the same record after the manager has closed it. A face handed over in *aface belongs to the
// manager.
FT_Error FaceRequester(FTC_FaceID face_id, FT_Library /*library*/, FT_Pointer /*data*/,
                       FT_Face *aface) {
  auto *record = static_cast<QXFaceRecord *>(face_id);
  FT_Face face = nullptr;
  if (!FreeTypeCreateFace(record->face_name, record->weight, record->italic, &face)) {
    return FT_Err_Invalid_Argument;
  }
  // Characters are looked up by their Unicode value, so a face without such a map is refused. It
  // must be closed here because the manager never receives it.
  FT_Error error = FT_Select_Charmap(face, FT_ENCODING_UNICODE);
  if (error != 0) {
    FT_Done_Face(face);
    return error;
  }
  *aface = face;
  return 0;
}

// The opened face of a record (the cache manager may reopen it); learns its character map and
// style on the first success.
FT_Face lookup_face(QXFaceRecord *record) {
  FT_Face face = nullptr;
  // The manager may close the face during a later lookup, so the pointer is for immediate use; the
  // callers here only test it and do not keep it.
  if (record == nullptr || FTC_Manager_LookupFace(g_engine.manager, record, &face) != 0) {
    return nullptr;
  }
  if (record->cmap_index < 0) {
    record->cmap_index = face->charmap != nullptr ? FT_Get_Charmap_Index(face->charmap) : 0;
    record->style_flags = static_cast<int32_t>(face->style_flags);
  }
  return face;
}

// Converts 64ths of a pixel to the nearest whole pixel: 740 (about 11.56) gives 772 >> 6 = 12, and
// -170 (about -2.66) gives -138 >> 6 = -3.
int32_t round_26_6(FT_Pos v) {
  return static_cast<int32_t>((v + 32) >> 6);  // arithmetic shift: rounds negatives too
}

bool is_bold(int32_t weight) {
  return weight > 400;
}

CharFontSettingRecord *char_font_setting() {
  if (!g_engine.char_font_setting_made) {
    g_engine.char_font_setting_made = true;
    auto *record = alloc_zeroed<CharFontSettingRecord>();
    if (record != nullptr && QXParseCharFontSetting(kCharFontSettingText, &record->setting)) {
      g_engine.char_font_setting = record;
    } else {
      qv_free(record);
    }
  }
  return g_engine.char_font_setting;
}

bool setting_applies_to_face(const CharFontSettingRecord *record, const FreeTypeFont *font) {
  // A substitute never gets a substitute of its own. Without this test, preparing one would call
  // substitute_for again and could recurse without end.
  if (record == nullptr || font->is_substitute) return false;
  // Kind 0 applies the setting to every face; any other kind needs the face name to match.
  return record->setting.kind == 0 || same_name(record->setting.face_name, font->face_name);
}

bool class_matches(int32_t char_class, uint16_t c) {
  switch (char_class) {
    case QX_CHAR_CLASS_ASCII:
      return c < 0x80;
    case QX_CHAR_CLASS_NON_ASCII:
      return c >= 0x80;
    default:
      return true;
  }
}

// The setting's font for the font's height, weight and italic, made on first use and prepared.
FreeTypeFont *substitute_for(CharFontSettingRecord *record, const FreeTypeFont *font) {
  SubstituteFonts *entry = record->substitutes;
  while (entry != nullptr && entry->height != font->height) entry = entry->next;
  if (entry == nullptr) {
    entry = alloc_zeroed<SubstituteFonts>();
    if (entry == nullptr) return nullptr;
    entry->height = font->height;
    entry->next = record->substitutes;
    record->substitutes = entry;
  }
  // Weight 400 uses slots 0 and 1, any other weight 2 and 3, and italic takes the odd one, so 700
  // italic gives slot 3.
  const int32_t slot = (font->weight == 400 ? 0 : 2) + (font->italic != 0 ? 1 : 0);
  FreeTypeFont *sub = entry->fonts[slot];
  if (sub == nullptr) {
    logfont lf;
    qv_memset(&lf, 0, sizeof(lf));
    lf.height = font->height;
    lf.width = font->width;
    lf.weight = font->weight;
    lf.italic = static_cast<uint8_t>(font->italic);
    qv_wcsncpy(lf.face_name, record->setting.substitute_face, 31);
    lf.engine_words[0] = 1;
    sub = CreateFreeTypeFont(&lf);
    if (sub == nullptr) return nullptr;
    // Must be set before the font is prepared, because setting_applies_to_face reads it during
    // that call.
    sub->is_substitute = 1;
    entry->fonts[slot] = sub;
  }
  // Forced, so the substitute is prepared even while the FreeType flag is off. If this fails, the
  // font stays in its slot and is tried again at the next request.
  return PrepareFreeTypeFace(sub, 1) ? sub : nullptr;
}

// Fonts may still hold pointers to the substitutes freed here. GetFTDataWithCharFontSetting does
// not read them once the engine has stopped, and after a restart the run number differs until the
// font is prepared again.
void free_char_font_setting() {
  CharFontSettingRecord *record = g_engine.char_font_setting;
  if (record != nullptr) {
    SubstituteFonts *entry = record->substitutes;
    while (entry != nullptr) {
      SubstituteFonts *next = entry->next;
      for (FreeTypeFont *sub : entry->fonts) DestroyFreeTypeFont(sub);
      qv_free(entry);
      entry = next;
    }
    qv_free(record);
  }
  g_engine.char_font_setting = nullptr;
  g_engine.char_font_setting_made = false;
}

// The face record and glyph index of c: the font's own face, else its class's fallback face.
// 0 when no face has c.
int32_t find_char_face(FreeTypeFont *font, uint16_t c, QXFaceRecord **record, FT_UInt *index) {
  FT_UInt gi = FTC_CMapCache_Lookup(g_engine.cmap_cache, font->face_id, font->cmap_index, c);
  // Glyph index 0 is FreeType's mark for a missing character.
  if (gi != 0) {
    *record = font->face_id;
    *index = gi;
    return 1;
  }
  const int32_t cls = (is_bold(font->weight) ? 2 : 0) + (font->italic != 0 ? 1 : 0);
  QXFaceRecord *fallback = g_engine.fallback[cls];
  if (fallback == nullptr) {
    const uint16_t *name = get_default_font_face();
    if (name == nullptr) return 0;
    fallback = find_or_add_face(name, font->weight, font->italic);
    g_engine.fallback[cls] = fallback;
  }
  // The fallback is skipped when it is the face just searched. Opening it here also fills its
  // cmap_index, which the next lookup needs.
  if (fallback == nullptr || fallback == font->face_id || lookup_face(fallback) == nullptr) {
    return 0;
  }
  gi = FTC_CMapCache_Lookup(g_engine.cmap_cache, fallback, fallback->cmap_index, c);
  if (gi == 0) return 0;
  *record = fallback;
  *index = gi;
  return 1;
}

// Makes the glyph of c (a copy the caller owns), emboldened or slanted as the font asks when the
// face that has c lacks that style. 1, or 0.
int32_t GenerateCharGlyph(FreeTypeFont *font, uint16_t c, uint32_t *glyph_index, FT_Glyph *out) {
  QXFaceRecord *record = nullptr;
  FT_UInt gi = 0;
  if (!find_char_face(font, c, &record, &gi)) return 0;
  // Has to come before load_flags is read below. It also sets the render_mode that QXGetCharGlyph
  // uses later, and it goes by the font's own face name even when the fallback face supplies the
  // glyph.
  GetCharRenderSetting(font, c, font->face_name);
  FTC_ImageTypeRec type;
  type.face_id = record;
  type.width = static_cast<FT_UInt>(font->width);
  type.height = static_cast<FT_UInt>(font->height);
  type.flags = font->load_flags;
  FT_Glyph cached = nullptr;
  if (FTC_ImageCache_Lookup(g_engine.image_cache, &type, gi, &cached, nullptr) != 0) return 0;
  FT_Glyph glyph = nullptr;
  // The cached glyph belongs to FreeType's cache; thickening or slanting it in place would change
  // it for every later lookup.
  if (FT_Glyph_Copy(cached, &glyph) != 0) return 0;

  if (is_bold(font->weight) && (record->style_flags & FT_STYLE_FLAG_BOLD) == 0) {
    const FT_Pos strength = (font->weight - 400) / 8 - 4;  // 64ths of a pixel: 33 for 700
    if (glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
      FT_Outline_Embolden(&reinterpret_cast<FT_OutlineGlyph>(glyph)->outline, strength);
      // The advance is in 16.16 fixed point, so this adds one whole pixel for the thicker strokes.
      glyph->advance.x += 0x10000;
    } else if (glyph->format == FT_GLYPH_FORMAT_BITMAP) {
      FT_Bitmap_Embolden(g_engine.library, &reinterpret_cast<FT_BitmapGlyph>(glyph)->bitmap,
                         strength, strength);
      glyph->advance.x += 0x10000;
    }
  }
  // Only outlines can be sheared, so a glyph that is already a bitmap stays upright.
  if (font->italic != 0 && (record->style_flags & FT_STYLE_FLAG_ITALIC) == 0 &&
      glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
    FT_Matrix shear;
    shear.xx = 0x10000;
    // The sideways shift per unit of height in 16.16 fixed point. A slant_step of 3 gives 8 / 16 =
    // 0.5, moving a point 10 pixels above the baseline 5 pixels to the right.
    shear.xy = (g_engine.config.slant_step + 5) * 0x10000 / 16;
    shear.yx = 0;
    shear.yy = 0x10000;
    FT_Outline_Transform(&reinterpret_cast<FT_OutlineGlyph>(glyph)->outline, &shear);
  }
  *glyph_index = gi;
  *out = glyph;
  return 1;
}

// Copies a rendered FreeType bitmap into a glyph record (top row first, positive pitch).
QXGlyphBitmap *copy_glyph_bitmap(const FT_BitmapGlyph glyph) {
  const FT_Bitmap &bm = glyph->bitmap;
  int32_t mode;
  int32_t width = static_cast<int32_t>(bm.width);
  int32_t row_bytes;
  switch (bm.pixel_mode) {
    case FT_PIXEL_MODE_GRAY:
      mode = QX_PIXEL_MODE_GRAY;
      row_bytes = width;
      break;
    case FT_PIXEL_MODE_MONO:
      mode = QX_PIXEL_MODE_MONO;
      // One bit per pixel, rounded up to whole bytes: 10 pixels take 2 bytes.
      row_bytes = (width + 7) / 8;
      break;
    case FT_PIXEL_MODE_LCD:
      mode = QX_PIXEL_MODE_LCD;
      row_bytes = width;
      // FreeType counts LCD width in subpixels, three to a pixel, so 30 bytes in a row are 10
      // pixels.
      width /= 3;
      break;
    default:  // layouts our render settings never ask for: keep the advance, draw nothing
      mode = QX_PIXEL_MODE_GRAY;
      width = 0;
      row_bytes = 0;
      break;
  }
  const int32_t rows = width > 0 ? static_cast<int32_t>(bm.rows) : 0;
  const size_t bytes = static_cast<size_t>(row_bytes) * static_cast<size_t>(rows);
  // Record and pixels share one allocation, so a single free releases both. A glyph without
  // pixels, such as a space, still gets a record, because a non-null glyph is what marks a cache
  // slot as filled.
  auto *out = alloc_zeroed<QXGlyphBitmap>(sizeof(QXGlyphBitmap) + bytes);
  if (out == nullptr) return nullptr;
  out->left = glyph->left;
  out->top = glyph->top;
  out->width = rows > 0 ? width : 0;
  out->rows = rows;
  out->pitch = row_bytes;
  out->pixel_mode = mode;
  out->buffer = reinterpret_cast<uint8_t *>(out + 1);
  const int32_t stride = bm.pitch < 0 ? -bm.pitch : bm.pitch;
  for (int32_t r = 0; r < rows; ++r) {
    // With a negative pitch the rows are stored bottom first: of 3 rows, output row 0 is read from
    // stored row 2. The stride may exceed row_bytes, and the padding is not copied.
    const int32_t source_row = bm.pitch < 0 ? rows - 1 - r : r;
    qv_memcpy(out->buffer + static_cast<size_t>(r) * row_bytes,
              bm.buffer + static_cast<size_t>(source_row) * stride, row_bytes);
  }
  return out;
}

bool is_space(char ch) {
  return ch == ' ' || ch == '\t';
}

// Copies one trimmed field [begin, end) of ASCII text into a wide name.
void copy_trimmed(const char *begin, const char *end, uint16_t *dest) {
  while (begin < end && is_space(*begin)) ++begin;
  while (end > begin && is_space(end[-1])) --end;
  int32_t n = 0;
  // Stops at 31 characters to keep room for the terminator; a longer name is cut.
  for (; begin < end && n < 31; ++begin) dest[n++] = static_cast<uint8_t>(*begin);
  dest[n] = 0;
}

int32_t parse_int(const char *begin, const char *end) {
  while (begin < end && is_space(*begin)) ++begin;
  int32_t value = 0;
  // Stops at the first character that is not a digit, so an empty or non-numeric field gives 0.
  for (; begin < end && *begin >= '0' && *begin <= '9'; ++begin)
    value = value * 10 + (*begin - '0');
  return value;
}

}  // namespace

int32_t QXParseCharFontSetting(const char *text, QXCharFontSetting *out) {
  if (text == nullptr || out == nullptr) return 0;
  const char *fields[6];
  fields[0] = text;
  int32_t count = 1;
  // Records where each field starts. A sixth field only serves to end the fifth, and commas after
  // it are not looked at.
  for (const char *p = text; *p != 0 && count < 6; ++p) {
    if (*p == ',') fields[count++] = p + 1;
  }
  // Returns before out is cleared, so a text with too few fields leaves the caller's setting
  // unchanged.
  if (count < 5) return 0;
  const char *end = text + qv_strlen(text);
  // A field ends at the comma before the next field's start, and the last one at the end of the
  // text.
  auto field_end = [&](int32_t i) { return i + 1 < count ? fields[i + 1] - 1 : end; };
  qv_memset(out, 0, sizeof(*out));
  out->kind = parse_int(fields[0], field_end(0));
  copy_trimmed(fields[1], field_end(1), out->face_name);
  out->char_class = parse_int(fields[2], field_end(2));
  if (out->char_class > 2) out->char_class = QX_CHAR_CLASS_ALL;
  copy_trimmed(fields[4], field_end(4), out->substitute_face);
  return 1;
}

// The values are read at different times: the cache limits when the engine starts, font_flag when
// a font is created, slant_step when a glyph is made. Glyphs already cached keep their old slant.
// Null restores the defaults.
void QXSetFontEngineConfig(const QXEngineConfig *config) {
  g_engine.config = config != nullptr ? *config : kDefaultConfig;
}

const QXEngineConfig *QXGetFontEngineConfig(void) {
  return &g_engine.config;
}

// Only changes the flag that PrepareFreeTypeFace tests; the engine is neither started nor stopped.
// The old value is returned so that a caller can put it back.
int32_t QXSetFreeTypeFlag(int32_t enabled) {
  const int32_t previous = g_engine.freetype_enabled;
  g_engine.freetype_enabled = enabled;
  return previous;
}

int32_t QXGetFreeTypeFlag(void) {
  return g_engine.freetype_enabled;
}

int32_t InitFreeTypeFontEngine(void) {
  if (g_engine.ready) return 1;
  FontEngine &e = g_engine;
  bool ok = FT_Init_FreeType(&e.library) == 0;
  // Each step runs only if the ones before it worked, since the caches need the manager and the
  // manager needs the library.
  ok = ok && FTC_Manager_New(e.library, static_cast<FT_UInt>(e.config.max_faces),
                             static_cast<FT_UInt>(e.config.max_sizes),
                             static_cast<FT_ULong>(e.config.max_bytes), FaceRequester, nullptr,
                             &e.manager) == 0;
  ok = ok && FTC_CMapCache_New(e.manager, &e.cmap_cache) == 0;
  ok = ok && FTC_ImageCache_New(e.manager, &e.image_cache) == 0;
  ok = ok && FTC_SBitCache_New(e.manager, &e.sbit_cache) == 0;
  if (!ok) {
    // Ending the manager also ends its caches, so their pointers are just cleared; the library
    // must go last because the manager still uses it.
    if (e.manager != nullptr) FTC_Manager_Done(e.manager);
    if (e.library != nullptr) FT_Done_FreeType(e.library);
    e.manager = nullptr;
    e.library = nullptr;
    e.cmap_cache = nullptr;
    e.image_cache = nullptr;
    e.sbit_cache = nullptr;
    return 0;
  }
  // Cleared so that the fallback faces are chosen again from the default face of the new run.
  for (QXFaceRecord *&f : e.fallback) f = nullptr;
  ++e.run;
  // A new font's prepared_run is 0 from its zeroed memory, so run 0 would make it look prepared;
  // the counter skips 0 when it wraps.
  if (e.run == 0) e.run = 1;
  e.ready = true;
  return 1;
}

void UninitFreeTypeFontEngine(void) {
  // Done even when the engine is not running, since the setting can have been made without a
  // successful start.
  free_char_font_setting();
  if (!g_engine.ready) return;
  FTC_Manager_Done(g_engine.manager);  // also ends the caches and closes the faces
  FT_Done_FreeType(g_engine.library);
  g_engine.manager = nullptr;
  g_engine.library = nullptr;
  g_engine.cmap_cache = nullptr;
  g_engine.image_cache = nullptr;
  g_engine.sbit_cache = nullptr;
  g_engine.ready = false;
}

int32_t IsFreeTypeFontEngineReady(void) {
  return g_engine.ready ? 1 : 0;
}

FreeTypeFont *CreateFreeTypeFont(const logfont *lf) {
  if (lf == nullptr) return nullptr;
  auto *font = alloc_zeroed<FreeTypeFont>();
  if (font == nullptr) return nullptr;
  font->font_flag = g_engine.config.font_flag;
  font->weight = lf->weight;
  font->width = lf->width;
  font->height = lf->height;
  font->italic = lf->italic;
  font->underline = lf->underline;
  font->strike_out = lf->strike_out;
  // The placeholder name is replaced by the real default face, so such a font shares its face
  // record and glyph cache with fonts that name that face directly.
  if (name_is(lf->face_name, "defaultfont") && get_default_font_face() != nullptr) {
    qv_wcsncpy(font->face_name, get_default_font_face(), 31);
    font->is_default_face = 1;
  } else {
    qv_wcsncpy(font->face_name, lf->face_name, 31);
  }
  font->face_id = find_or_add_face(font->face_name, font->weight, font->italic);
  if (font->face_id == nullptr) {
    qv_free(font);
    return nullptr;
  }
  // If the cache cannot be allocated the font still works without one: each glyph is rendered on
  // request and handed to the caller to release.
  if (lf->engine_words[0] != 0) {
    font->glyph_cache =
        find_or_make_glyph_cache(font->face_name, font->height, font->weight, font->italic);
    if (font->glyph_cache != nullptr) ++font->glyph_cache->usage;
  }
  return font;
}

void DestroyFreeTypeFont(FreeTypeFont *font) {
  if (font == nullptr) return;
  // usage counts the fonts attached to the cache; reaching 0 frees nothing, and the face record is
  // kept as well.
  if (font->glyph_cache != nullptr) --font->glyph_cache->usage;
  qv_free(font);
}

int32_t PrepareFreeTypeFace(FreeTypeFont *font, int32_t force) {
  if (font == nullptr) return 0;
  // Tested before the run number, so with the flag off and no force even a font that is already
  // prepared gives 0.
  if (g_engine.freetype_enabled == 0 && force == 0) return 0;
  if (g_engine.ready && font->prepared_run == g_engine.run) return 1;
  if (!InitFreeTypeFontEngine()) return 0;
  if (font->height <= 0) return 0;
  FT_Face face = lookup_face(font->face_id);
  if (face == nullptr) return 0;
  // Valid only after lookup_face has succeeded, which is what fills the record's index.
  font->cmap_index = font->face_id->cmap_index;
  FTC_ScalerRec scaler;
  scaler.face_id = font->face_id;
  scaler.width = static_cast<FT_UInt>(font->width);
  scaler.height = static_cast<FT_UInt>(font->height);
  // Width and height are whole pixels, so the two resolutions are not used.
  scaler.pixel = 1;
  scaler.x_res = 0;
  scaler.y_res = 0;
  FT_Size size = nullptr;
  if (FTC_Manager_LookupSize(g_engine.manager, &scaler, &size) != 0) return 0;
  QXFontMetrics &m = font->metrics;
  m.ascender = round_26_6(size->metrics.ascender);
  m.descender = round_26_6(size->metrics.descender);
  // The descender is negative below the baseline: 15 and -4 give a height of 19.
  m.height = m.ascender - m.descender;
  if (FT_IS_SCALABLE(size->face)) {
    // Underline values are in font units; y_scale turns them into 64ths of a pixel before
    // rounding. A face that is not scalable leaves both fields as they were.
    m.underline_position =
        round_26_6(FT_MulFix(size->face->underline_position, size->metrics.y_scale));
    m.underline_thickness =
        round_26_6(FT_MulFix(size->face->underline_thickness, size->metrics.y_scale));
  }
  // The font is usable from here on; a substitute face widens its lines to hold both faces.
  font->prepared_run = g_engine.run;
  // An old pointer may belong to a setting that has since been freed, so it is dropped before a
  // new substitute is looked for. Finding none does not make the preparation fail.
  font->substitute = nullptr;
  CharFontSettingRecord *record = char_font_setting();
  if (setting_applies_to_face(record, font)) {
    FreeTypeFont *sub = substitute_for(record, font);
    font->substitute = sub;
    font->substitute_class = record->setting.char_class;
    if (sub != nullptr) {
      // With 15 and -4 here and 16 and -3 in the substitute, the line becomes 16 and -4, 20 pixels
      // high.
      if (sub->metrics.ascender > m.ascender) m.ascender = sub->metrics.ascender;
      if (sub->metrics.descender < m.descender) m.descender = sub->metrics.descender;
      m.height = m.ascender - m.descender;
    }
  }
  return 1;
}

// Null means that the character is drawn with the font itself. A prepared font answers from its
// stored fields; for one that is not prepared the setting is consulted, which may create the
// substitute and start the engine.
FreeTypeFont *GetFTDataWithCharFontSetting(FreeTypeFont *font, uint16_t c) {
  if (font == nullptr) return nullptr;
  if (g_engine.ready && font->prepared_run == g_engine.run) {
    if (font->substitute == nullptr || !class_matches(font->substitute_class, c)) return nullptr;
    return font->substitute;
  }
  CharFontSettingRecord *record = char_font_setting();
  if (!setting_applies_to_face(record, font) || !class_matches(record->setting.char_class, c)) {
    return nullptr;
  }
  return substitute_for(record, font);
}

// Leaves its result in the font's load_flags and render_mode, so both hold for the last character
// asked about and must be used before the next call.
void GetCharRenderSetting(FreeTypeFont *font, uint16_t c, const uint16_t *face_name) {
  int32_t flags = FT_LOAD_CROP_BITMAP | FT_LOAD_IGNORE_GLOBAL_ADVANCE_WIDTH;
  int32_t mode = FT_RENDER_MODE_LIGHT;
  const bool ascii = c < 0x80;
  const bool simsun = name_is(face_name, "simsun");
  const bool yahei = name_is(face_name, "Microsoft Yahei");
  if (simsun && !ascii) {
    flags |= FT_LOAD_NO_AUTOHINT | FT_LOAD_TARGET_LIGHT;
  } else if (yahei && ascii) {
    flags |= FT_LOAD_TARGET_LIGHT | FT_LOAD_NO_HINTING;
  } else if (yahei) {
    flags |= FT_LOAD_NO_AUTOHINT | FT_LOAD_TARGET_LIGHT;
  } else if (name_is(face_name, "Arial") || simsun) {
    flags |= FT_LOAD_NO_AUTOHINT;
    if (is_bold(font->weight)) {
      flags |= FT_LOAD_TARGET_LIGHT;
    } else {
      flags |= FT_LOAD_TARGET_MONO;
      mode = FT_RENDER_MODE_MONO;
    }
  } else {
    flags |= FT_LOAD_TARGET_LIGHT | FT_LOAD_FORCE_AUTOHINT;
  }
  font->load_flags = flags;
  font->render_mode = mode;
}

QXGlyphSlot *GetCharDataFromCache(QXGlyphCache *cache, uint16_t c) {
  if (cache == nullptr) return nullptr;
  // The high byte picks one of the pages and the low byte a slot in it: 0x4E2D is slot 0x2D of
  // page 0x4E.
  QXGlyphSlot *page = cache->pages[c >> 8];
  if (page == nullptr) return nullptr;
  QXGlyphSlot *slot = &page[c & 0xFF];
  return slot->glyph != nullptr ? slot : nullptr;
}

// On 1 the cache has taken over the glyph; on 0 it remains the caller's to free. Pages are
// allocated when their first character is stored.
int32_t AddCharToCache(QXGlyphCache *cache, uint16_t c, uint32_t glyph_index, QXGlyphBitmap *glyph,
                       int32_t advance, int32_t font_height) {
  if (cache == nullptr || glyph == nullptr) return 0;
  QXGlyphSlot *&page = cache->pages[c >> 8];
  if (page == nullptr) {
    page = alloc_zeroed<QXGlyphSlot>(sizeof(QXGlyphSlot) * 256);
    if (page == nullptr) return 0;
  }
  QXGlyphSlot &slot = page[c & 0xFF];
  // An earlier glyph in the slot is freed, unless it is the very one being stored again.
  if (slot.glyph != nullptr && slot.glyph != glyph) QXFreeGlyphBitmap(slot.glyph);
  slot.advance = advance;
  slot.font_height = font_height;
  slot.glyph_index = glyph_index;
  slot.glyph = glyph;
  return 1;
}

void QXFreeGlyphBitmap(QXGlyphBitmap *glyph) {
  qv_free(glyph);
}

int32_t QXGetCharGlyph(FreeTypeFont *font, uint16_t c, QXCharGlyph *out) {
  // Cleared first, so a failed call leaves no bitmap to draw or release.
  out->advance = 0;
  out->bitmap = nullptr;
  out->owned = nullptr;
  // A hit needs no FreeType call, and the bitmap stays the cache's property, so owned remains
  // null.
  if (const QXGlyphSlot *slot = GetCharDataFromCache(font->glyph_cache, c)) {
    out->advance = slot->advance;
    out->bitmap = slot->glyph;
    return 1;
  }
  uint32_t glyph_index = 0;
  FT_Glyph glyph = nullptr;
  if (!GenerateCharGlyph(font, c, &glyph_index, &glyph)) return 0;
  if (glyph->format != FT_GLYPH_FORMAT_BITMAP &&
      FT_Glyph_To_Bitmap(&glyph, static_cast<FT_Render_Mode>(font->render_mode), nullptr, 1) != 0) {
    FT_Done_Glyph(glyph);
    return 0;
  }
  // Rounds 16.16 fixed point to whole pixels: 7.5 is 0x78000, and adding 0x8000 gives 8.
  const int32_t advance = static_cast<int32_t>((glyph->advance.x + 0x8000) >> 16);
  QXGlyphBitmap *bitmap = copy_glyph_bitmap(reinterpret_cast<FT_BitmapGlyph>(glyph));
  FT_Done_Glyph(glyph);
  if (bitmap == nullptr) return 0;
  ++g_engine.rendered_glyphs;
  out->advance = advance;
  out->bitmap = bitmap;
  // Without a cache, or without memory for a page, the bitmap is passed to the caller through
  // owned.
  if (!AddCharToCache(font->glyph_cache, c, glyph_index, bitmap, advance, font->metrics.height)) {
    out->owned = bitmap;
  }
  return 1;
}

void QXReleaseCharGlyph(QXCharGlyph *glyph) {
  if (glyph == nullptr) return;
  // Only a bitmap that no cache took is freed here; a cached one is merely dropped from the
  // structure.
  QXFreeGlyphBitmap(glyph->owned);
  glyph->owned = nullptr;
  glyph->bitmap = nullptr;
}

// Counts glyphs rendered and copied successfully; cache hits do not add to it, and restarting the
// engine does not reset it.
uint32_t QXRenderedGlyphCount(void) {
  return g_engine.rendered_glyphs;
}
