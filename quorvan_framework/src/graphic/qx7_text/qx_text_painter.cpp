/*
 * Measures and draws UCS-2 text in two walks over its characters: one adds up advances and finds
 * line breaks, the other blends glyph coverage into a bitmap. The drawing entry points measure
 * first, into a FreeTypeLineInfo holding the advances and line nodes, then shorten what does not
 * fit, place it by the format flags and pass each line to draw_placed_line. That function fills
 * the background before it starts the drawing walk. The line info must be initialised before
 * measuring and released only after the cut or ellipsis step, which still reads its advances.
 */
#include "graphic/qx7_text/qx_text_painter.h"

#include <algorithm>

#include "common/mempool_old.h"
#include "common/qv_string.h"

namespace {

constexpr uint16_t kCR = 13;
constexpr uint16_t kLF = 10;
constexpr uint16_t kTab = 9;
constexpr uint16_t kDot = '.';

// Ellipsis texts up to this many units are built on the stack.
constexpr int32_t kStackUnits = 256;

// Returns raw memory: no constructor runs, so the caller sets every field it will read and
// releases the block with qv_free. A count of 0 or less gives null just as a failed allocation
// does, so InitFreeTypeLineInfo tests the count before calling.
template <typename T>
T *alloc_array(int32_t count) {
  void *mem = nullptr;
  if (count <= 0 || qv_malloc(sizeof(T) * static_cast<size_t>(count), &mem) != QV_SUCCESS) {
    return nullptr;
  }
  return static_cast<T *>(mem);
}

// Units for a text that may outgrow the stack.
class UnitBuffer {
 public:
  // Callers add 3 units for the dots, so a text of 253 units still fits the stack array and one of
  // 254 goes to the heap. data() is null when that allocation fails, and callers must check for
  // it.
  explicit UnitBuffer(int32_t count) {
    data_ = count <= kStackUnits ? stack_ : alloc_array<uint16_t>(count);
  }
  ~UnitBuffer() {
    if (data_ != stack_) qv_free(data_);
  }
  // data_ may point into this object's own stack_, so a copy would refer to the source's array, or
  // free the same heap block twice.
  UnitBuffer(const UnitBuffer &) = delete;
  UnitBuffer &operator=(const UnitBuffer &) = delete;
  uint16_t *data() { return data_; }

 private:
  uint16_t stack_[kStackUnits];
  uint16_t *data_;
};

bool is_control(uint16_t c) {
  return c == kCR || c == kLF || c == kTab;
}

// The environment's font, ready for use, or null.
FreeTypeFont *usable_font(textenv *env) {
  if (env == nullptr) return nullptr;
  // The fallback serves this call alone; env->fnt stays unset here, unlike in
  // painter_set_text_env.
  font *f = env->fnt != nullptr ? env->fnt : QX_GetDefaultFont();
  FreeTypeFont *ft = Font_GetFreeTypeFont(f);
  if (ft == nullptr || !PrepareFreeTypeFace(ft, 0)) return nullptr;
  return ft;
}

// The glyph of c in the font, or in its substitute for c's class.
int32_t char_glyph(FreeTypeFont *font, uint16_t c, QXCharGlyph *out) {
  // A nonzero result obliges the caller to call QXReleaseCharGlyph on out once it has finished
  // with the glyph.
  FreeTypeFont *use = GetFTDataWithCharFontSetting(font, c);
  return QXGetCharGlyph(use != nullptr ? use : font, c, out);
}

// Gives -1 when the character has no glyph; ellipsis takes a negative dot width as the sign to
// overwrite characters instead of appending dots.
int32_t advance_of(FreeTypeFont *font, uint16_t c) {
  QXCharGlyph g;
  if (!char_glyph(font, c, &g)) return -1;
  const int32_t advance = g.advance;
  QXReleaseCharGlyph(&g);
  return advance;
}

// Appends at the tail, so that drawing meets the lines from top to bottom. It reports success when
// nothing is to be collected, which lets the measuring walk call it at every break; 0 means that
// memory ran out.
int32_t add_line_node(FreeTypeLineInfo *info, int32_t first, int32_t count, int32_t width) {
  if (info == nullptr || !info->collect) return 1;
  auto *node = alloc_array<FreeTypeLineNode>(1);
  if (node == nullptr) return 0;
  node->next = nullptr;
  node->first = first;
  node->count = std::max(count, 0);
  node->width = std::max(width, 0);
  if (info->tail != nullptr) {
    info->tail->next = node;
  } else {
    info->head = node;
  }
  info->tail = node;
  return 1;
}

// The shift divides by 256 rather than 255, so the result stays at or below 254 and fits the byte.
// Colour 200 at v = 128 over 100 gives (25600 + 12700) >> 8 = 149.
inline uint8_t mix(uint32_t color, uint32_t v, uint8_t dest) {
  return static_cast<uint8_t>((color * v + dest * (255u - v)) >> 8);
}

// Shifts the two products separately, so each loses its own fraction: 255 over 255 at a = 128
// gives 127 + 126 = 253, where mix gives 254.
inline uint8_t mix_capped(uint32_t color, uint32_t a, uint8_t dest) {
  const uint32_t sum = ((color * a) >> 8) + ((dest * (255u - a)) >> 8);
  return static_cast<uint8_t>(sum > 255u ? 255u : sum);
}

// Blends a glyph's coverage in the colour into b with the glyph's top-left at (gx, gy), within
// area (already inside the bitmap).
void blend_glyph(bitmap *b, const QXGlyphBitmap *g, int32_t gx, int32_t gy, const rect &area,
                 uint32_t color) {
  // The clip is worked out in bitmap coordinates; subtracting gx and gy turns it into glyph
  // columns and rows. A glyph at gx = -3 with area.left = 0 starts at its own column 3 and at
  // bitmap pixel 0.
  const int32_t x0 = std::max(gx, area.left);
  const int32_t x1 = std::min(gx + g->width, area.right);
  const int32_t y0 = std::max(gy, area.top);
  const int32_t y1 = std::min(gy + g->rows, area.bottom);
  if (x0 >= x1 || y0 >= y1) return;
  const uint32_t a = color >> 24;
  const uint32_t cr = (color >> 16) & 0xFF;
  const uint32_t cg = (color >> 8) & 0xFF;
  const uint32_t cb = color & 0xFF;
  for (int32_t y = y0; y < y1; ++y) {
    const uint8_t *src = g->buffer + static_cast<size_t>(y - gy) * g->pitch;
    uint8_t *dst = b->pixels + static_cast<size_t>(y) * b->pitch + static_cast<size_t>(x0) * 4;
    switch (g->pixel_mode) {
      case QX_PIXEL_MODE_GRAY:
        for (int32_t col = x0 - gx; col < x1 - gx; ++col, dst += 4) {
          const uint32_t k = src[col];
          if (k == 0) continue;
          const uint32_t v = (k * a) >> 8;
          // The skip also keeps the pixel exact: with v = 0, mix would still turn a 200 into (200
          // * 255) >> 8 = 199.
          if (v == 0) continue;
          dst[0] = mix(cb, v, dst[0]);
          dst[1] = mix(cg, v, dst[1]);
          dst[2] = mix(cr, v, dst[2]);
          dst[3] = mix(a, v, dst[3]);
        }
        break;
      case QX_PIXEL_MODE_MONO:
        for (int32_t col = x0 - gx; col < x1 - gx; ++col, dst += 4) {
          // One bit per pixel, leftmost in the high bit: column 10 is in byte 1 under the mask
          // 0x80 >> 2 = 0x20.
          if ((src[col >> 3] & (0x80 >> (col & 7))) == 0) continue;
          dst[0] = mix_capped(cb, a, dst[0]);
          dst[1] = mix_capped(cg, a, dst[1]);
          dst[2] = mix_capped(cr, a, dst[2]);
          dst[3] = mix_capped(a, a, dst[3]);
        }
        break;
      case QX_PIXEL_MODE_LCD:
        for (int32_t col = x0 - gx; col < x1 - gx; ++col, dst += 4) {
          const uint8_t *k = src + col * 3;  // red, green, blue coverages
          const uint32_t vr = (k[0] * a) >> 8;
          const uint32_t vg = (k[1] * a) >> 8;
          const uint32_t vb = (k[2] * a) >> 8;
          if (vb > 0) dst[0] = mix(cb, vb, dst[0]);
          if (vg > 0) {
            dst[1] = mix(cg, vg, dst[1]);
            // Three coverages share one alpha byte, and the green one decides it; a pixel touched
            // by red or blue alone keeps its alpha.
            dst[3] = mix(a, vg, dst[3]);
          }
          if (vr > 0) dst[2] = mix(cr, vr, dst[2]);
        }
        break;
      default:
        return;
    }
  }
}

// Fills area (inside the bitmap) with the background colour: an opaque colour is written as it
// is, a transparent one changes nothing, any other is mixed byte by byte.
void fill_background(bitmap *b, const rect &area, uint32_t color) {
  const uint32_t alpha = color >> 24;
  if (alpha == 0 || is_rect_empty(&area)) return;
  for (int32_t y = area.top; y < area.bottom; ++y) {
    uint8_t *p = b->pixels + static_cast<size_t>(y) * b->pitch + static_cast<size_t>(area.left) * 4;
    for (int32_t x = area.left; x < area.right; ++x, p += 4) {
      // Opaque colours need their own branch for exact bytes: at alpha 255, mix_capped would store
      // a 255 as 254.
      if (alpha == 255) {
        p[0] = static_cast<uint8_t>(color);
        p[1] = static_cast<uint8_t>(color >> 8);
        p[2] = static_cast<uint8_t>(color >> 16);
        p[3] = 255;
      } else {
        p[0] = mix_capped(color & 0xFF, alpha, p[0]);
        p[1] = mix_capped((color >> 8) & 0xFF, alpha, p[1]);
        p[2] = mix_capped((color >> 16) & 0xFF, alpha, p[2]);
        p[3] = mix_capped(alpha, alpha, p[3]);
      }
    }
  }
}

// The part of r inside the bitmap; false when nothing is left.
bool within_bitmap(const bitmap *b, const rect &r, rect *out) {
  rect bounds = {0, 0, b->width, b->height};
  // A result of 0 from intersect_rect is taken as success. Because out then lies inside the
  // bitmap, blend_glyph and fill_background can index pixels without checking bounds themselves.
  return intersect_rect(out, &r, &bounds) == 0 && !is_rect_empty(out);
}

// Finds the character at which the sum reaches width, then drops characters backwards from there
// to make room. With five advances of 10, width 35 and a dot of 4, the sum reaches 40 after four
// characters; two are dropped, leaving two characters and three dots, 20 + 12 = 32 wide.
void ellipsis(const uint16_t *text, int32_t count, int32_t width, const int32_t *advances,
              int32_t dot_width, bool force, uint16_t *out, int32_t *out_count,
              int32_t *out_width) {
  int32_t keep = count;
  int32_t sum = 0;
  bool reached = false;
  for (int32_t k = 0; k < count; ++k) {
    sum += advances[k];
    // Equality counts as reached, so a text whose advances add up to exactly width is shortened as
    // well.
    if (sum >= width) {
      keep = k + 1;
      reached = true;
      break;
    }
  }
  if (!reached && !force) {
    qv_memcpy(out, text, sizeof(uint16_t) * static_cast<size_t>(count));
    *out_count = count;
    if (out_width != nullptr) *out_width = sum;
    return;
  }
  // Overwrites in place: with keep = 4, units 1 to 3 become dots, and with keep = 2 both do. The
  // reported width is still that of the characters replaced.
  if (dot_width < 0) {
    qv_memcpy(out, text, sizeof(uint16_t) * static_cast<size_t>(keep));
    for (int32_t k = std::max(keep - 3, 0); k < keep; ++k) out[k] = kDot;
    *out_count = keep;
    if (out_width != nullptr) *out_width = sum;
    return;
  }
  // Reserves two and a half dots, rounded up: 10 for a dot width of 4, 13 for 5. A line that fits
  // this room can therefore pass width by up to half a dot.
  const int32_t e = 2 * dot_width + (dot_width + 1) / 2;
  int32_t kept = keep;
  int32_t dots = 0;
  // At most three characters are dropped and the first is kept, so among narrow characters the
  // result can stay wider than width. Since kept never exceeds count, out needs no more than count
  // + 3 units.
  while (sum + e > width && dots < 3 && kept - 1 > 0) {
    --kept;
    sum -= advances[kept];
    ++dots;
  }
  qv_memcpy(out, text, sizeof(uint16_t) * static_cast<size_t>(kept));
  for (int32_t k = 0; k < 3; ++k) out[kept + k] = kDot;
  *out_count = kept + 3;
  if (out_width != nullptr) *out_width = sum + 3 * dot_width;
}

// The environment is not the painter's to release, and ITextPainter_Delete frees the painter
// itself.
void painter_destruct(ITextPainter * /*painter*/) {}

// Keeps the pointer, not a copy, so env must stay valid while the painter uses it. A null env is
// stored too and returns 0; usable_font then fails for later calls. The default font is written
// into the caller's environment.
int32_t painter_set_text_env(ITextPainter *painter, textenv *env) {
  if (painter == nullptr) return 0;
  painter->env = env;
  if (env == nullptr) return 0;
  if (env->fnt == nullptr) env->fnt = QX_GetDefaultFont();
  return 1;
}

// The entries are matched by position to the fields of ITextPainterOps. Both draw functions have
// the same signature, so swapping them would still compile.
constexpr ITextPainterOps kFreeTypePainterOps = {
    painter_destruct,
    painter_set_text_env,
    FreeTypeTextPainter_DrawSinglelineText,
    FreeTypeTextPainter_DrawMultilineText,
    FreeTypeTextPainter_GetSinglelineTextExtent,
    FreeTypeTextPainter_GetMultilineTextExtent,
};

// One line at (x, y) whose size is known: with background mode 1 the clip rectangle (within the
// bitmap) is filled with the background colour first; the glyphs are drawn, clipped, when the
// line's box meets the clip. A slanted font's box reaches as far as its last glyph does.
int32_t draw_placed_line(textenv *env, bitmap *b, const uint16_t *text, int32_t count, int32_t x,
                         int32_t y, eui_size size, const rect *clip, const QXGraphicHint *hint) {
  FreeTypeFont *font = usable_font(env);
  if (font == nullptr || b == nullptr || b->pixels == nullptr) return 0;
  if (font->italic != 0 && count > 0) {
    QXCharGlyph last;
    if (char_glyph(font, text[count - 1], &last)) {
      if (last.bitmap != nullptr) {
        // Adds the ink that reaches past the advance: left 2, width 9 and advance 8 widen the box
        // by 3. Without it, a line whose overhang alone meets the clip would be skipped.
        size.width += std::max(0, last.bitmap->left + last.bitmap->width - last.advance);
      }
      QXReleaseCharGlyph(&last);
    }
  }
  const rect box = {x, y, x + size.width, y + size.height};
  rect area;
  const rect whole = {0, 0, b->width, b->height};
  // A clip wholly outside the bitmap counts as success, since there is nothing to paint.
  if (!within_bitmap(b, clip != nullptr ? *clip : whole, &area)) return 1;
  if (env->bk_mode == 1) fill_background(b, area, env->bk_color);
  rect meet;
  if (intersect_rect(&meet, &box, &area) == 0 && !is_rect_empty(&meet)) {
    // Passes no advances, because text may be an ellipsis text whose units no longer match the
    // measured ones; the walk uses each glyph's own.
    FreeTypeDrawText(env, b, x, y, &area, text, count, nullptr, nullptr, hint);
  }
  return 1;
}

}  // namespace

void EllipsisLine(const uint16_t *text, int32_t count, int32_t width, const int32_t *advances,
                  int32_t dot_width, uint16_t *out, int32_t *out_count, int32_t *out_width) {
  ellipsis(text, count, width, advances, dot_width, false, out, out_count, out_width);
}

void ForceDoEllipsis(const uint16_t *text, int32_t count, int32_t width, const int32_t *advances,
                     int32_t dot_width, uint16_t *out, int32_t *out_count, int32_t *out_width) {
  ellipsis(text, count, width, advances, dot_width, true, out, out_count, out_width);
}

ITextPainter *FreeTypeTextPainter_New(void) {
  auto *painter = alloc_array<ITextPainter>(1);
  if (painter == nullptr) return nullptr;
  painter->ops = &kFreeTypePainterOps;
  painter->env = nullptr;
  return painter;
}

void ITextPainter_Delete(ITextPainter *painter) {
  if (painter == nullptr) return;
  painter->ops->destruct(painter);
  qv_free(painter);
}

int32_t InitFreeTypeLineInfo(FreeTypeLineInfo *info, int32_t count, int32_t single_line,
                             int32_t collect) {
  // All fields are set before the allocation can fail, so a failed call leaves nothing to release.
  // A count of 0 leaves advances null, and the measuring walk tests for that before writing.
  info->advances = nullptr;
  info->single_line = single_line;
  info->collect = collect;
  info->head = nullptr;
  info->tail = nullptr;
  info->line_count = 0;
  if (count > 0) {
    info->advances = alloc_array<int32_t>(count);
    if (info->advances == nullptr) return 0;
    qv_memset(info->advances, 0, sizeof(int32_t) * static_cast<size_t>(count));
  }
  return 1;
}

void UnInitFreeTypeLineInfo(FreeTypeLineInfo *info) {
  if (info == nullptr) return;
  qv_free(info->advances);
  info->advances = nullptr;
  while (info->head != nullptr) {
    // The link must be read before its node is freed.
    FreeTypeLineNode *next = info->head->next;
    qv_free(info->head);
    info->head = next;
  }
  info->tail = nullptr;
}

int32_t FreeTypeGetTextExtentPoint(textenv *env, const uint16_t *text, int32_t count,
                                   int32_t wrap_width, eui_size *size, FreeTypeLineInfo *info) {
  if (size == nullptr) return 0;
  FreeTypeFont *font = usable_font(env);
  if (font == nullptr) return 0;
  const int32_t spacing = env->letter_spacing;
  const int32_t line_height = font->metrics.height + env->line_gap;
  const bool multi = info != nullptr && !info->single_line;
  // A wrap_width of 0 still breaks, putting each character that has a width on its own line; a
  // negative one leaves LF as the sole break.
  const bool breaking = multi && wrap_width >= 0;
  int32_t *advances = info != nullptr ? info->advances : nullptr;

  int32_t total = 0;       // w: every advance
  int32_t line_sum = 0;    // s: the current line's width
  int32_t line_start = 0;  // i
  int32_t lines = 1;       // n
  int32_t widest = 0;      // m
  // After a character got a line of its own, the next line stays empty (a LF adds no line)
  // until a character is placed on it.
  bool empty_after_forced = false;
  // A failed line node clears ok but does not stop the walk, so size is complete even when the
  // result is 0.
  bool ok = true;
  for (int32_t idx = 0; idx < count; ++idx) {
    const uint16_t c = text[idx];
    // Units without width keep a 0 entry, so that advances and text share the same index.
    if (advances != nullptr) advances[idx] = 0;
    if (c == kCR || c == kTab) continue;
    if (c == kLF) {
      if (!multi) continue;
      if (!empty_after_forced) {
        int32_t chars = idx - line_start;
        // For "AB" CR LF, idx is 3 and the count drops from 3 to 2. The test idx > line_start
        // keeps the look back inside the current line.
        if (idx > line_start && text[idx - 1] == kCR) --chars;
        // The call stands before ok, because the other order would stop recording lines after the
        // first failure.
        ok = add_line_node(info, line_start, chars, line_sum) && ok;
        ++lines;
        widest = std::max(widest, line_sum);
      }
      empty_after_forced = false;
      line_start = idx + 1;
      line_sum = 0;
      continue;
    }
    QXCharGlyph glyph;
    if (!char_glyph(font, c, &glyph)) continue;  // no face has it: left out
    const int32_t a = glyph.advance;
    QXReleaseCharGlyph(&glyph);
    // Stored without the letter spacing; code that compares these sums with a measured width has
    // to add it.
    if (advances != nullptr) advances[idx] = a;
    total += a + spacing;
    if (breaking) {
      // Breaks fall between any two characters, not at words. With wrap_width 25 and three
      // advances of 10, the third would make 30, so a line of two characters and width 20 is
      // recorded and the third starts the next line with 10.
      const int32_t with_char = line_sum + a + spacing;
      if (with_char > wrap_width) {
        // A character too wide for an empty line is placed there anyway; moving it down would
        // never make it fit.
        if (idx == line_start) {
          ok = add_line_node(info, line_start, 1, with_char) && ok;
          widest = std::max(widest, with_char);
          ++line_start;
          line_sum = 0;
          if (idx != count - 1) ++lines;
          // With W wider than the wrap, "W", LF, "A" gives two lines: the forced break has already
          // opened the second, so the LF must not add a blank one between them.
          empty_after_forced = true;
          continue;
        }
        ok = add_line_node(info, line_start, idx - line_start, line_sum) && ok;
        widest = std::max(widest, line_sum);
        // The character moves down without being tested against wrap_width again. If it is too
        // wide by itself, the next character with a width breaks after it.
        line_start = idx;
        line_sum = a + spacing;
        ++lines;
      } else {
        line_sum = with_char;
      }
    } else {
      line_sum += a + spacing;
    }
    empty_after_forced = false;
  }
  if (multi) {
    // The last line has not yet been entered in widest, so its sum is compared here. A text ending
    // in LF normally ends with an empty line that counts towards the height.
    size->width = std::max(line_sum, widest);
    size->height = line_height * lines;
    // After a forced break of the last character no line is left to record.
    if (!(empty_after_forced && line_start == count)) {
      ok = add_line_node(info, line_start, count - line_start, line_sum) && ok;
    }
    info->line_count = lines;
  } else {
    size->width = total;
    size->height = font->metrics.height;
  }
  return ok ? 1 : 0;
}

int32_t FreeTypeDrawText(textenv *env, bitmap *b, int32_t x, int32_t y, const rect *clip,
                         const uint16_t *text, int32_t count, const int32_t *advances,
                         int32_t *end_x, const QXGraphicHint * /*hint*/) {
  FreeTypeFont *font = usable_font(env);
  if (font == nullptr || b == nullptr || b->pixels == nullptr) return 0;
  rect area = {0, 0, b->width, b->height};
  // With an empty area nothing is blended, but the pen still moves, so end_x is right for a line
  // that is clipped away.
  if (clip != nullptr && !within_bitmap(b, *clip, &area)) area = {0, 0, 0, 0};
  // Glyphs hang from the baseline: y = 10 and ascender 12 put it at 22, and a glyph with top 9
  // starts at row 13.
  const int32_t baseline = y + font->metrics.ascender;
  int32_t pen = x;
  for (int32_t idx = 0; idx < count; ++idx) {
    const uint16_t c = text[idx];
    if (is_control(c)) continue;
    QXCharGlyph glyph;
    if (!char_glyph(font, c, &glyph)) continue;
    const QXGlyphBitmap *g = glyph.bitmap;
    if (g != nullptr && g->width > 0 && !is_rect_empty(&area)) {
      blend_glyph(b, g, pen + g->left, baseline - g->top, area, env->text_color);
    }
    const int32_t given = advances != nullptr ? advances[idx] : glyph.advance;
    // The last unit's step also covers its ink, so end_x is not left of a slanted or overhanging
    // glyph. If that unit is a control character or has no glyph, it was skipped above and no
    // widening happens.
    if (idx == count - 1) {
      int32_t step = std::max(glyph.advance, given);
      if (g != nullptr) step = std::max(step, g->left + g->width);
      pen += step;
    } else {
      pen += given;
    }
    pen += env->letter_spacing;
    // g was taken from glyph, so the release must follow its last use.
    QXReleaseCharGlyph(&glyph);
  }
  if (end_x != nullptr) *end_x = pen;
  return 1;
}

int32_t FreeTypeDrawTextImpl(textenv *env, bitmap *b, const uint16_t *text, int32_t count,
                             int32_t x, int32_t y, const rect *clip, const QXGraphicHint *hint) {
  if (env == nullptr || b == nullptr || b->pixels == nullptr) return 0;
  eui_size size;
  // Measured without a line info, so a LF does not break the text and the line gap is left out of
  // the height.
  if (!FreeTypeGetTextExtentPoint(env, text, count, -1, &size, nullptr)) return 0;
  return draw_placed_line(env, b, text, count, x, y, size, clip, hint);
}

int32_t FreeTypeTextPainter_GetSinglelineTextExtent(ITextPainter *painter, const uint16_t *text,
                                                    int32_t count, eui_size *size) {
  if (painter == nullptr || size == nullptr) return 0;
  // An empty text succeeds without needing a usable font.
  if (text == nullptr || count <= 0) {
    size->width = 0;
    size->height = 0;
    return 1;
  }
  return FreeTypeGetTextExtentPoint(painter->env, text, count, -1, size, nullptr);
}

int32_t FreeTypeTextPainter_GetMultilineTextExtent(ITextPainter *painter, const uint16_t *text,
                                                   int32_t count, int32_t wrap_width,
                                                   eui_size *size) {
  if (painter == nullptr || size == nullptr || text == nullptr || count < 0) return 0;
  FreeTypeLineInfo info;
  // Lines are counted but no nodes are collected, as only the size is wanted. A count of 0
  // measures as one empty line: width 0 and one line height.
  if (!InitFreeTypeLineInfo(&info, count, 0, 0)) return 0;
  const int32_t result =
      FreeTypeGetTextExtentPoint(painter->env, text, count, wrap_width, size, &info);
  UnInitFreeTypeLineInfo(&info);
  return result;
}

int32_t FreeTypeTextPainter_GetSinglelineTextExtentEx(ITextPainter *painter, const uint16_t *text,
                                                      int32_t count, int32_t wrap_width,
                                                      const eui_size *limits,
                                                      int32_t *first_line_count, eui_size *size) {
  // Returns before any output is written, so the caller's size and count keep their old values.
  if (count <= 0 || text == nullptr || limits == nullptr || first_line_count == nullptr ||
      size == nullptr || painter == nullptr) {
    return 1;
  }
  *first_line_count = 0;
  FreeTypeFont *font = usable_font(painter->env);
  if (font == nullptr) return 0;
  FreeTypeLineInfo info;
  if (!InitFreeTypeLineInfo(&info, count, 0, 1)) return 0;
  const int32_t result =
      FreeTypeGetTextExtentPoint(painter->env, text, count, wrap_width, size, &info);
  // Needs a recorded head node, which is missing if its allocation failed. With a widest line of
  // 80 and limits->width 100, the width becomes 100; with a limit of 60 it becomes 0.
  if (info.line_count > 1 && info.head != nullptr) {
    if (size->width <= limits->width) {
      size->width = limits->width;
      *first_line_count = info.head->count;
    } else {
      size->width = 0;
    }
  }
  size->height = std::max(font->metrics.height + painter->env->line_gap, limits->height);
  UnInitFreeTypeLineInfo(&info);
  return result;
}

int32_t FreeTypeTextPainter_DrawSinglelineText(ITextPainter *painter, bitmap *b,
                                               const uint16_t *text, int32_t count, const rect *r,
                                               int32_t format, const QXGraphicHint *hint) {
  if (painter == nullptr || b == nullptr || r == nullptr) return 0;
  rect visible;
  // This test comes before the text check, so an empty text in an invisible rectangle returns 1,
  // not 0.
  if (!within_bitmap(b, *r, &visible)) return 1;
  if (text == nullptr || count <= 0) return 0;
  textenv *env = painter->env;
  FreeTypeFont *font = usable_font(env);
  if (font == nullptr) return 0;
  FreeTypeLineInfo info;
  if (!InitFreeTypeLineInfo(&info, count, 1, 0)) return 0;
  eui_size size;
  if (!FreeTypeGetTextExtentPoint(env, text, count, -1, &size, &info)) {
    UnInitFreeTypeLineInfo(&info);
    return 0;
  }
  const int32_t wr = rect_width(r);
  const int32_t hr = rect_height(r);
  int32_t width = size.width;
  // Never higher than the rectangle, so the placement below cannot start above r->top.
  const int32_t height = std::min(size.height, hr);
  UnitBuffer shown_buffer(count + 3);
  const uint16_t *shown = text;
  int32_t shown_count = count;
  if (width > wr) {
    if (format < QX_TEXT_ELLIPSIS2) {
      // Cut after the character that reaches the width; the box clips the rest.
      int32_t sum = 0;
      for (int32_t k = 0; k < count; ++k) {
        // With steps of 10 and a width of 25, the sum reaches 30 at the third character: three are
        // kept and the clip cuts the last one.
        sum += info.advances[k] + env->letter_spacing;
        if (sum >= wr) {
          shown_count = k + 1;
          break;
        }
      }
    } else if (shown_buffer.data() != nullptr) {
      // If the buffer could not be allocated, this is skipped and the whole text is drawn, cut by
      // the clip.
      EllipsisLine(text, count, wr, info.advances, advance_of(font, kDot), shown_buffer.data(),
                   &shown_count, nullptr);
      shown = shown_buffer.data();
    }
    // The box now spans the rectangle, so right, centre and left placement all start at r->left.
    width = wr;
  }
  UnInitFreeTypeLineInfo(&info);

  rect box;
  // RIGHT wins over CENTER when both are set, and BOTTOM over TOP below; DrawMultilineText tests
  // TOP first. With neither vertical flag the line is centred: height 20 in a rectangle of 30
  // starts 5 below its top.
  if (format & QX_TEXT_RIGHT) {
    box.left = r->right - width;
  } else if (format & QX_TEXT_CENTER) {
    box.left = r->left + (wr - width) / 2;
  } else {
    box.left = r->left;
  }
  if (format & QX_TEXT_BOTTOM) {
    box.top = r->bottom - height;
  } else if (format & QX_TEXT_TOP) {
    box.top = r->top;
  } else {
    box.top = r->top + (hr - height) / 2;
  }
  box.right = box.left + width;
  box.bottom = box.top + height;
  // A rectangle lower than the font's line keeps the line's place, but the glyphs below the
  // baseline ("_", "g", "p") are not cut at its bottom: the line is drawn whole and only the
  // bitmap clips it. A background still fills the placed box alone.
  rect ink = box;
  if (size.height > height && env->bk_mode != 1) ink.bottom = box.top + size.height;
  draw_placed_line(env, b, shown, shown_count, box.left, box.top, {width, height}, &ink, hint);
  // The bottom of the placed box, even when ink reached lower.
  return box.bottom;
}

int32_t FreeTypeTextPainter_DrawMultilineText(ITextPainter *painter, bitmap *b,
                                              const uint16_t *text, int32_t count, const rect *r,
                                              int32_t format, const QXGraphicHint *hint) {
  if (painter == nullptr || b == nullptr || r == nullptr) return 0;
  rect visible;
  if (!within_bitmap(b, *r, &visible)) return 1;
  if (text == nullptr || count <= 0) return 0;
  textenv *env = painter->env;
  FreeTypeFont *font = usable_font(env);
  if (font == nullptr) return 0;
  const int32_t wr = rect_width(r);
  const int32_t hr = rect_height(r);
  FreeTypeLineInfo info;
  if (!InitFreeTypeLineInfo(&info, count, 0, 1)) return 0;
  eui_size size;
  if (!FreeTypeGetTextExtentPoint(env, text, count, wr, &size, &info)) {
    UnInitFreeTypeLineInfo(&info);
    return 0;
  }
  const int32_t font_height = font->metrics.height;
  const int32_t pitch = env->line_gap + font_height;
  const int32_t text_height = pitch * info.line_count;
  int32_t y;
  if (format & QX_TEXT_TOP) {
    y = r->top;
  } else if (format & QX_TEXT_BOTTOM) {
    y = r->bottom - text_height;
  } else {
    // May lie above r->top: a text height of 80 in a rectangle of 50 starts 15 higher.
    y = r->top + (hr - text_height) / 2;
  }
  const bool with_ellipsis = (format & (QX_TEXT_ELLIPSIS | QX_TEXT_ELLIPSIS2)) != 0;
  int32_t dot_width = -2;  // measured when first needed
  for (const FreeTypeLineNode *node = info.head; node != nullptr; node = node->next, y += pitch) {
    const int32_t bottom = y + pitch;
    // Skips lines wholly above the rectangle; the loop header still advances y by pitch.
    if (bottom <= r->top) continue;
    rect band = {r->left, y, r->right, bottom};
    const uint16_t *shown = text + node->first;
    int32_t shown_count = node->count;
    int32_t line_width = node->width;
    bool last = false;
    UnitBuffer ellipsis_buffer(with_ellipsis ? node->count + 3 : 0);
    if (!with_ellipsis) {
      // With the top at 0, bottom at 50 and a pitch of 20, the third line would end at 60; its
      // band is cut to 40..50 and the loop stops.
      if (bottom >= r->bottom) {
        band.bottom = r->bottom;
        last = true;
      }
    } else if (r->bottom < bottom + font_height && node->next != nullptr) {
      // Reached when more lines follow but another font height would pass r->bottom: with bottom
      // 50 and pitch and font height 20, that is the line ending at 40. The start value -2 differs
      // from the -1 that advance_of gives for a missing dot.
      if (dot_width == -2) dot_width = advance_of(font, kDot);
      if (ellipsis_buffer.data() != nullptr) {
        // Forced, because text follows even if this line fits; an empty line becomes three dots.
        // The advances are offset like the text, and the new line_width feeds the placement below.
        ForceDoEllipsis(shown, node->count, wr, info.advances + node->first, dot_width,
                        ellipsis_buffer.data(), &shown_count, &line_width);
        shown = ellipsis_buffer.data();
      }
      last = true;
    }
    int32_t x;
    if (format & QX_TEXT_RIGHT) {
      x = r->right - line_width;
    } else if (format & QX_TEXT_CENTER) {
      x = r->left + (wr - line_width) / 2;
    } else {
      x = r->left;
    }
    // The box is one font height but the band one pitch, so a filled background also covers the
    // line gap.
    draw_placed_line(env, b, shown, shown_count, x, y, {line_width, font_height}, &band, hint);
    if (last) break;
  }
  UnInitFreeTypeLineInfo(&info);
  return 0;
}
