/*
 * Keeps text environments, counted fonts and one shared painter together, and passes measuring and
 * drawing calls on to that painter. A call first binds the environment to the painter, which then
 * reads font, colours and format from it; drawing also narrows the bitmap to the clip rectangle.
 * The run's state sits in g_text, and start-up must come first because the painter and default
 * font exist only between start and stop. Start-up leaves FreeType disabled, so
 * QX_SetFreeTypeEnabled must follow before text can be measured or drawn. FreeType itself starts
 * when a font first needs its FreeType side.
 */
#include "graphic/qx7_text/qx_graphic.h"

#include <utility>

#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "graphic/qx7_text/qx_text_painter.h"
#include "graphic/qx7_text/qx_wstring.h"
#include "graphic/text/freetype_service.h"

namespace {

struct TextEngine {
  bool lib_initialised = false;
  bool engine_running = false;  // between InitTextEngine and UninitTextEngine
  font *default_font = nullptr;
  ITextPainter *painter = nullptr;
  QXGraphicHint *default_hint = nullptr;
};

TextEngine g_text;
// The default font lives outside the pool so that an environment that still points at it after
// the engine stopped never points at freed memory.
font g_default_font_storage;

// Zeroing stands in for construction, so T must be a plain record for which all-zero is a valid
// start. Callers still have to set ref_count themselves.
template <typename T>
T *alloc_zeroed() {
  void *mem = nullptr;
  if (qv_malloc(sizeof(T), &mem) != QV_SUCCESS || mem == nullptr) return nullptr;
  qv_memset(mem, 0, sizeof(T));
  return static_cast<T *>(mem);
}

// The logical font of the default font: 12 pixels, regular, the default face.
void default_logfont(logfont *lf) {
  qv_memset(lf, 0, sizeof(*lf));
  lf->height = 12;
  lf->weight = 400;
  lf->char_set = 1;
  const uint16_t *face = get_default_font_face();
  if (face != nullptr) {
    // Copies at most 31 units, so the last of the 32, zeroed above, remains as the terminator.
    qv_wcsncpy(lf->face_name, face, 31);
  } else {
    qv_ascii_to_wcs(lf->face_name, 32, "defaultfont");
  }
  lf->engine_words[0] = 1;
}

void delete_font(font *f) {
  DestroyFreeTypeFont(f->ft);
  qv_free(f);
}

// Hands the environment to the painter; the painter then measures and draws with it.
// Kind-1 environments are painted by the process's FreeType painter of the current run.
ITextPainter *painter_for(textenv *env) {
  if (env->kind != QX_TEXTENV_FREETYPE || g_text.painter == nullptr) return nullptr;
  // Overwrites the pointer on each use because an environment can outlive a stop and restart of
  // the engine, after which its old painter has been deleted.
  env->painter = g_text.painter;
  if (!env->painter->ops->SetTextEnv(env->painter, env)) return nullptr;
  return env->painter;
}

// Draws through a view of the bitmap restricted to the hint's clip rectangle.
template <typename Draw>
int32_t draw_in_clip(textenv *env, bitmap *b, const uint16_t *text, const rect *r,
                     const QXGraphicHint *hint, Draw draw) {
  if (env == nullptr || b == nullptr || text == nullptr || r == nullptr) return 0;
  if (hint == nullptr) hint = QX_DefaultGraphicHint();
  // Without a clip the area stays the whole bitmap. With a 100 x 50 bitmap and a clip of {80, 10,
  // 120, 40}, it becomes {80, 10, 100, 40}.
  rect area = {0, 0, b->width, b->height};
  if (hint != nullptr && hint->has_clip) {
    const rect whole = area;
    if (intersect_rect(&area, &hint->clip, &whole) != 0 || is_rect_empty(&area)) return 0;
  }
  bitmap *view = clip_bitmap(b, &area);
  if (view == nullptr) return 0;
  // The view's origin is the area's top left corner, so the rectangle is shifted to match: with an
  // area starting at (80, 10), a left edge of 85 becomes 5 and a top of 12 becomes 2.
  rect moved = *r;
  offset_rect(&moved, -area.left, -area.top);
  int32_t result = 0;
  if (ITextPainter *painter = painter_for(env)) result = draw(painter, view, moved);
  destroy_bitmap(view);
  return result;
}

}  // namespace

int32_t InitTextEngine(const QXEngineConfig *config) {
  QXSetFontEngineConfig(config);
  QXSetFreeTypeFlag(0);
  font *f = &g_default_font_storage;
  // The storage outlasts a run, so a FreeType font still attached to it has to go before the
  // memset wipes the only pointer to it.
  DestroyFreeTypeFont(f->ft);
  qv_memset(f, 0, sizeof(font));
  default_logfont(&f->lf);
  f->ref_count = 1;
  f->inner = 1;
  g_text.default_font = f;
  g_text.painter = FreeTypeTextPainter_New();
  if (g_text.painter == nullptr) {
    UninitTextEngine();
    return 0;
  }
  // Set last, so Font_GetFreeTypeFont refuses to make fonts until the painter exists.
  g_text.engine_running = true;
  return 1;
}

// Also cleans up after a failed start. The default font's FreeType side and the painter go before
// FreeType itself is shut down. Clearing g_text.painter makes painter_for return null, so
// environments that survive the stop measure and draw nothing.
void UninitTextEngine(void) {
  if (g_text.default_font != nullptr) {
    DestroyFreeTypeFont(g_text.default_font->ft);
    g_text.default_font->ft = nullptr;
  }
  g_text.default_font = nullptr;
  g_text.engine_running = false;
  QXSetFreeTypeFlag(0);
  ITextPainter_Delete(g_text.painter);
  g_text.painter = nullptr;
  UninitFreeTypeFontEngine();
}

int32_t QX_InitGraphicLib(const QXEngineConfig *config) {
  if (g_text.lib_initialised) return 0;
  if (!InitTextEngine(config)) return 0;
  // A zeroed hint has no clip and so allows the whole bitmap. Should the allocation fail,
  // draw_in_clip treats the null hint the same way, so start-up still succeeds.
  g_text.default_hint = alloc_zeroed<QXGraphicHint>();
  g_text.lib_initialised = true;
  return 1;
}

int32_t QX_UnInitGraphicLib(void) {
  if (!g_text.lib_initialised) return -1;
  UninitTextEngine();
  qv_free(g_text.default_hint);
  g_text.default_hint = nullptr;
  g_text.lib_initialised = false;
  return 0;
}

int32_t QX_SetFreeTypeEnabled(int32_t flag) {
  return QXSetFreeTypeFlag(flag);
}

const QXGraphicHint *QX_DefaultGraphicHint(void) {
  return g_text.default_hint;
}

font *QX_GetDefaultFont(void) {
  return g_text.default_font;
}

// Only the logical font is filled in here; the FreeType side waits for Font_GetFreeTypeFont. The
// zeroed inner field marks the font as counted, unlike the default font.
font *QX_CreateFont(const logfont *lf) {
  font *f = alloc_zeroed<font>();
  if (f == nullptr) return nullptr;
  if (lf != nullptr) {
    f->lf = *lf;
  } else if (g_text.default_font != nullptr) {
    f->lf = g_text.default_font->lf;
  } else {
    default_logfont(&f->lf);
  }
  f->ref_count = 1;
  return f;
}

void QX_AddRefFont(font *f) {
  if (f == nullptr || (f->inner & 1)) return;
  ++f->ref_count;
}

int32_t QX_ReleaseFont(font *f) {
  if (f == nullptr) return 0;
  if (f->inner & 1) return 1;
  if (--f->ref_count <= 0) delete_font(f);
  return 0;
}

// The result is kept in f->ft, so the face is chosen once per font. A failure leaves the field
// null and the next call tries again.
FreeTypeFont *Font_GetFreeTypeFont(font *f) {
  if (f == nullptr) return nullptr;
  if (f->ft != nullptr) return f->ft;
  if (!g_text.engine_running || !InitFreeTypeFontEngine()) return nullptr;
  // Works on a copy, so a replaced face name never reaches f->lf, which keeps the face that was
  // asked for.
  logfont lf = f->lf;
  lf.face_name[31] = 0;
  uint16_t defaultfont[16];
  qv_ascii_to_wcs(defaultfont, 16, "defaultfont");
  if (qv_wcscmp(lf.face_name, defaultfont) != 0 && !is_font_installed(lf.face_name)) {
    const font *fallback = g_text.default_font;
    // The default font cannot fall back on itself; when its own face is not installed, it takes
    // the name "defaultfont", which skips the installed check above.
    if (fallback != nullptr && fallback != f) {
      qv_wcsncpy(lf.face_name, fallback->lf.face_name, 32);
    } else {
      qv_wcsncpy(lf.face_name, defaultfont, 32);
    }
  }
  f->ft = CreateFreeTypeFont(&lf);
  return f->ft;
}

textenv *QX_CreateTextEnv2(int32_t kind) {
  textenv *env = alloc_zeroed<textenv>();
  if (env == nullptr) return nullptr;
  env->kind = kind;
  env->painter = kind == QX_TEXTENV_FREETYPE ? g_text.painter : nullptr;
  env->bk_mode = 1;
  env->bk_color = 0xFFFFFFFFu;
  env->text_color = 0xFF000000u;
  // No reference is taken, and none is needed: the default font ignores both counting and
  // releasing, so the release in QX_ReleaseTextEnv stays balanced.
  env->fnt = g_text.default_font;
  env->ref_count = 1;
  return env;
}

void QX_AddRefTextEnv(textenv *env) {
  if (env != nullptr) ++env->ref_count;
}

void QX_ReleaseTextEnv(textenv *env) {
  if (env == nullptr || --env->ref_count > 0) return;
  // The shared painter remembers the environment it was last given; forgetting it here keeps the
  // painter from pointing at freed memory.
  if (g_text.painter != nullptr && g_text.painter->env == env) g_text.painter->env = nullptr;
  QX_ReleaseFont(env->fnt);
  qv_free(env);
}

font *QX_SetTextFont(textenv *env, font *f) {
  if (env == nullptr) return nullptr;
  font *old = env->fnt;
  // The new font is counted before the old one is released, so setting the font that is already
  // set cannot drop its last reference.
  QX_AddRefFont(f);
  env->fnt = f;
  QX_ReleaseFont(old);
  return old;
}

// A return of 0 can mean a null environment or a previous value of 0; the setters below share
// this.
uint32_t QX_SetTextColor(textenv *env, uint32_t color) {
  return env != nullptr ? std::exchange(env->text_color, color) : 0;
}

uint32_t QX_SetBknColor(textenv *env, uint32_t color) {
  return env != nullptr ? std::exchange(env->bk_color, color) : 0;
}

int32_t QX_SetBknMode(textenv *env, int32_t mode) {
  return env != nullptr ? std::exchange(env->bk_mode, mode) : 0;
}

int32_t QX_SetTextAlignment(textenv *env, int32_t format) {
  return env != nullptr ? std::exchange(env->format, format) : 0;
}

int32_t QX_GetTextAlignment(const textenv *env) {
  return env != nullptr ? env->format : 0;
}

int32_t QX_SetLineGap(textenv *env, int32_t gap) {
  return env != nullptr ? std::exchange(env->line_gap, gap) : 0;
}

int32_t QX_GetLineGap(const textenv *env) {
  return env != nullptr ? env->line_gap : 0;
}

int32_t QX_GetDefaultFaceName(uint16_t *dest, int32_t capacity) {
  if (dest == nullptr || g_text.default_font == nullptr) return 0;
  const uint16_t *name = g_text.default_font->lf.face_name;
  const int32_t length = qv_wcslen(name);
  // An equal length is refused too, since the terminator needs a unit: a name of 12 units needs a
  // capacity of 13.
  if (length >= capacity) return 0;
  qv_wcscpy(dest, name);
  return 1;
}

int32_t QX_GetSinglelineTextExtent(textenv *env, const uint16_t *text, int32_t count,
                                   eui_size *size) {
  if (env == nullptr || size == nullptr) return 0;
  ITextPainter *painter = painter_for(env);
  if (painter == nullptr) return 0;
  return painter->ops->GetSinglelineTextExtent(painter, text, count, size);
}

int32_t QX_GetMultilineTextExtent(textenv *env, const uint16_t *text, int32_t count,
                                  int32_t wrap_width, eui_size *size) {
  if (env == nullptr || size == nullptr) return 0;
  ITextPainter *painter = painter_for(env);
  if (painter == nullptr) return 0;
  return painter->ops->GetMultilineTextExtent(painter, text, count, wrap_width, size);
}

int32_t QX_GetSinglelineTextExtentEx(textenv *env, const uint16_t *text, int32_t count,
                                     int32_t wrap_width, eui_size *limits,
                                     int32_t *first_line_count, eui_size *size) {
  if (env == nullptr || size == nullptr) return 0;
  ITextPainter *painter = painter_for(env);
  if (painter == nullptr) return 0;
  // Called directly instead of through ops, which fits because painter_for hands out no painter
  // but the FreeType one.
  return FreeTypeTextPainter_GetSinglelineTextExtentEx(painter, text, count, wrap_width, limits,
                                                       first_line_count, size);
}

int32_t QX_DrawSinglelineText(textenv *env, bitmap *b, const uint16_t *text, int32_t count,
                              const rect *r, int32_t format, const QXGraphicHint *hint) {
  // The lambda must draw with the view and the shifted rectangle it is given; b and r are in the
  // coordinates of the full bitmap.
  return draw_in_clip(env, b, text, r, hint, [&](ITextPainter *p, bitmap *view, const rect &at) {
    return p->ops->DrawSinglelineText(p, view, text, count, &at, format, hint);
  });
}

int32_t QX_DrawMultilineText(textenv *env, bitmap *b, const uint16_t *text, int32_t count,
                             const rect *r, int32_t format, const QXGraphicHint *hint) {
  return draw_in_clip(env, b, text, r, hint, [&](ITextPainter *p, bitmap *view, const rect &at) {
    return p->ops->DrawMultilineText(p, view, text, count, &at, format, hint);
  });
}
