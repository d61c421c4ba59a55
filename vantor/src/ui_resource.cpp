/*
 * Finds a loaded resource by its names and hands its data back only if the type matches, so
 * missing and mistyped ones both give null.
 */
#include "ui_resource.h"

#include "resourcemanager/resource_manager.h"

namespace ui_res {

canvas *picture(const char *a, const char *b, const char *c, const char *d, const char *e) {
  // The deepest non-null name picks the lookup: a, b and c with a null d go to get_resource3.
  resource *res = e != nullptr   ? get_resource5(a, b, c, d, e)
                  : d != nullptr ? get_resource4(a, b, c, d)
                  : c != nullptr ? get_resource3(a, b, c)
                                 : get_resource2(a, b);
  int32_t type = 0;
  void *data = res != nullptr ? get_resouece_data(res, &type) : nullptr;
  return type == RESOURCE_TYPE_CANVAS ? static_cast<canvas *>(data) : nullptr;
}

textenv *font(const char *name) {
  resource *res = get_resource2("fonts", name);
  int32_t type = 0;
  void *env = res != nullptr ? get_resouece_data(res, &type) : nullptr;
  return type == RESOURCE_TYPE_TEXTENV ? static_cast<textenv *>(env) : nullptr;
}

}  // namespace ui_res
