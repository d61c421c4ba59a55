#include "graphic/graphic_objects.h"

#include "common/mempool_old.h"

namespace {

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
