/*
 * Keeps the table that turns a face name into a font file, and starts and stops the text engine
 * around it. A service is created empty, filled and published by init_freetype_service, and freed
 * by destroy_freetype_service, which does not stop the engine. The lookups take no service
 * argument: they go through current_service and answer null or 0 while no service is set.
 */
#include "graphic/text/freetype_service.h"

#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "eui/eui_module.h"
#include "graphic/qx7_text/qx_graphic.h"
#include "graphic/qx7_text/qx_wstring.h"
#include "interface/linux/resource_path.h"

namespace {

// The service last initialised; the framework module's service is asked first.
freetype_service *g_service = nullptr;

freetype_service *current_service() {
  freetype_service *service = get_module_freetype_service();
  return service != nullptr ? service : g_service;
}

int32_t compare_face_names(void *a, void *b) {
  return qv_wcscmp(static_cast<const uint16_t *>(a), static_cast<const uint16_t *>(b));
}

}  // namespace

freetype_service *create_freetype_service(void) {
  void *mem = nullptr;
  if (qv_malloc(sizeof(freetype_service), &mem) != QV_SUCCESS || mem == nullptr) return nullptr;
  auto *service = static_cast<freetype_service *>(mem);
  qv_memset(service, 0, sizeof(freetype_service));
  map_init(&service->font_map, compare_face_names);
  return service;
}

int32_t destroy_freetype_service(freetype_service *service) {
  if (service == nullptr) return 0;
  if (g_service == service) g_service = nullptr;
  MAP *map = &service->font_map;
  // The loop frees the strings but leaves the nodes, which map_clear drops afterwards.
  // default_face is one of these keys, so freeing it separately would free it twice.
  for (MAP_ITERATOR it = MAP_BEGIN(*map); it != MAP_END(*map); it = MAP_NEXT(*map, it)) {
    qv_free(MAP_KEY(it));
    qv_free(MAP_VALUE(it));
  }
  map_clear(map);
  qv_free(service);
  return 0;
}

int32_t init_freetype_service(freetype_service *service) {
  if (service == nullptr) return 1;
  const int32_t result = init_font_family_map(&service->font_map, &service->default_face);
  // Published even when no face was found: the engine still starts, and a lookup in the empty map
  // gives null.
  g_service = service;
  QX_InitGraphicLib(nullptr);
  QX_SetFreeTypeEnabled(1);
  return result;
}

int32_t uninit_freetype_service(void) {
  QX_UnInitGraphicLib();
  g_service = nullptr;
  return 0;
}

const uint16_t *get_default_font_face(void) {
  freetype_service *service = current_service();
  return service != nullptr ? service->default_face : nullptr;
}

int32_t is_font_installed(const uint16_t *face) {
  return get_font_path_by_face(face) != nullptr ? 1 : 0;
}

const char *get_font_path_by_face(const uint16_t *face) {
  freetype_service *service = current_service();
  if (service == nullptr || face == nullptr) return nullptr;
  void *value = nullptr;
  map_find_node(&service->font_map, const_cast<uint16_t *>(face), &value);
  return static_cast<const char *>(value);
}
