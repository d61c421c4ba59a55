// The resource manager's fonts, logical fonts and text environments, made through the text
// engine.
#include "graphic/graphic_objects.h"
#include "graphic/text/textenv.h"
#include "resourcemanager/resource_manager.h"
#include "resourcemanager/resource_objects.h"

namespace {

// Text and background colours of a resource environment are always opaque.
#define OPAQUE 0xFF000000u

}  // namespace

void *resource_make_text_object(const resource_entity *e) {
  switch (e->type) {
    case RESOURCE_TYPE_FONT: {
      // The default face; `width` non-zero asks for bold.
      logfont *lf = create_logfont(e->height, e->width != 0 ? 1 : 0, "");
      if (lf == nullptr) return nullptr;
      font *f = create_font(lf);
      destroy_logfont(lf);
      return f;
    }
    case RESOURCE_TYPE_LOGFONT:
      return create_logfont(e->height, e->width != 0 ? 1 : 0, "");
    case RESOURCE_TYPE_TEXTENV: {
      textenv *env = nullptr;
      uint32_t text_color = e->color | OPAQUE;
      uint32_t bk_color = e->bgcolor | OPAQUE;
      if (e->height > 0) {
        logfont *lf = create_logfont(e->height, e->weight != 0 ? 1 : 0, "");
        if (lf == nullptr) return nullptr;
        env = create_textenv_ex(lf, text_color, bk_color, 0, e->align);
        destroy_logfont(lf);
      } else {
        env = create_textenv(nullptr, text_color, bk_color, 0, e->align);
      }
      if (env != nullptr && e->linespace > 0) set_textenv_linespace(env, e->linespace);
      return env;
    }
    default:
      return nullptr;
  }
}

void resource_destroy_text_object(int32_t type, void *object) {
  switch (type) {
    case RESOURCE_TYPE_FONT:
      destroy_font(static_cast<font *>(object));
      break;
    case RESOURCE_TYPE_LOGFONT:
      destroy_logfont(static_cast<logfont *>(object));
      break;
    case RESOURCE_TYPE_TEXTENV:
      destroy_textenv(static_cast<textenv *>(object));
      break;
    default:
      break;
  }
}
