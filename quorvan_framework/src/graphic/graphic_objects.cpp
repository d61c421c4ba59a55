/*
 * Creates, reads, changes and frees the small records that describe pens, brushes and logical
 * fonts, and passes real fonts on to the text engine. The records come from the memory pool and
 * belong to the caller until the matching destroy call. Fonts are different: they are shared, and
 * cloning or destroying one only moves the engine's reference count.
 */
#include "graphic/graphic_objects.h"

#include "common/mempool_old.h"
#include "common/qv_charset.h"
#include "common/qv_string.h"
#include "graphic/qx7_text/qx_graphic.h"

namespace {

// No field is set here, so each caller has to fill the whole record before returning it.
template <typename T>
T *alloc_object() {
  void *mem = nullptr;
  if (qv_malloc(sizeof(T), &mem) != QV_SUCCESS) return nullptr;
  return static_cast<T *>(mem);
}

}  // namespace

pen *create_pen(uint32_t color, int32_t width, int32_t style) {
  pen *p = alloc_object<pen>();
  if (p == nullptr) return nullptr;
  p->color = color;
  p->width = width;
  p->style = style;
  return p;
}

pen *set_pen_color(pen *p, uint32_t color) {
  if (p != nullptr) p->color = color;
  return p;
}

uint32_t get_pen_color(const pen *p) {
  return p ? p->color : 0xFFFFFFFFu;
}
int32_t get_pen_width(const pen *p) {
  return p ? p->width : -1;
}
int32_t get_pen_style(const pen *p) {
  return p ? p->style : -1;
}

int32_t destroy_pen(pen *p) {
  qv_free(p);
  return 0;
}

brush *create_brush(uint32_t color, int32_t style, int32_t hatch_style) {
  brush *b = alloc_object<brush>();
  if (b == nullptr) return nullptr;
  b->color = color;
  b->style = style;
  b->hatch_style = hatch_style;
  return b;
}

brush *set_brush_color(brush *b, uint32_t color) {
  if (b != nullptr) b->color = color;
  return b;
}

uint32_t get_brush_color(const brush *b) {
  return b ? b->color : 0xFFFFFFFFu;
}

int32_t destroy_brush(brush *b) {
  qv_free(b);
  return 1;
}

logfont *create_logfont(int32_t height, int32_t bold, const char *face_name) {
  if (face_name == nullptr) face_name = "";
  const uint32_t name_length = qv_strlen(face_name);
  // A name of 32 bytes or more is refused, which leaves at least one byte of face_name_bytes for
  // the terminator.
  if (name_length >= sizeof(logfont::face_name_bytes)) return nullptr;
  logfont *lf = alloc_object<logfont>();
  if (lf == nullptr) return nullptr;
  // The zeroed record supplies the terminator of face_name_bytes, since the copy below takes only
  // the name's own bytes, and it gives an empty name when there is nothing to convert.
  qv_memset(lf, 0, sizeof(logfont));
  lf->height = height;
  lf->weight = bold != 0 ? 700 : 400;
  if (name_length > 0) {
    // The room in face_name, counted in 16-bit units and not in bytes.
    int32_t units = 32;
    if (qv_gbk_2_unicode(face_name, static_cast<int32_t>(name_length), lf->face_name, &units) !=
        0) {
      qv_free(lf);
      return nullptr;
    }
    qv_memcpy(lf->face_name_bytes, face_name, name_length);
  }
  lf->engine_words[0] = 1;
  lf->engine_words[1] = 0;
  lf->engine_words[2] = 1;
  lf->engine_words[3] = 0;
  return lf;
}

logfont *clone_logfont(const logfont *lf) {
  if (lf == nullptr) return nullptr;
  logfont *copy = alloc_object<logfont>();
  if (copy != nullptr) *copy = *lf;
  return copy;
}

int32_t destroy_logfont(logfont *lf) {
  qv_free(lf);
  return 0;
}

int32_t get_logfont_width(const logfont *lf) {
  return lf != nullptr ? lf->height : -1;
}

font *create_font(const logfont *lf) {
  if (lf == nullptr) return nullptr;
  return QX_CreateFont(lf);
}

font *clone_font(font *f) {
  QX_AddRefFont(f);
  return f;
}

int32_t destroy_font(font *f) {
  QX_ReleaseFont(f);
  return 0;
}
