#include "graphic/text/freetype_service.h"

#include <unistd.h>

#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "graphic/qx7_text/qx_graphic.h"
#include "graphic/qx7_text/qx_wstring.h"

namespace {

// The service the text engine asks; the framework module's service once it is initialised.
freetype_service *g_service = nullptr;

int32_t compare_face_names(void *a, void *b) {
  return qv_wcscmp(static_cast<const uint16_t *>(a), static_cast<const uint16_t *>(b));
}

// The faces this program draws with: the default face covers every script; the Latin face draws
// ASCII (graphic/qx7_text/qx_font_engine.h).
struct KnownFace {
  const char *name;
  const char *path;
};
constexpr KnownFace kKnownFaces[] = {
    {"DejaVuSans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
    {"DejaVuSans-Bold", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
    {"wqy-microhei", "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"},
};
constexpr const char kDefaultFace[] = "wqy-microhei";

// Adds one face (ASCII name and path) to the map; the map owns both copies. 0, or 1.
int32_t add_face(MAP *map, const char *name, const char *path, uint16_t **key_out) {
  const uint32_t name_length = qv_strlen(name);
  const uint32_t path_length = qv_strlen(path);
  void *key = nullptr;
  void *value = nullptr;
  if (qv_malloc((name_length + 1) * sizeof(uint16_t), &key) != QV_SUCCESS ||
      qv_malloc(path_length + 1, &value) != QV_SUCCESS) {
    qv_free(key);
    return 1;
  }
  qv_ascii_to_wcs(static_cast<uint16_t *>(key), static_cast<int32_t>(name_length + 1), name);
  qv_memcpy(value, path, path_length + 1);
  PAIR pair = {key, value};
  if (map_insert_node(map, &pair) != QV_SUCCESS) {
    qv_free(key);
    qv_free(value);
    return 1;
  }
  *key_out = static_cast<uint16_t *>(key);
  return 0;
}

// Fills the map with the installed faces and names the default face. 0, or 1 when no face is
// installed or memory runs out. The program-folders layer lists the font folders; until it
// does, the faces come from Debian's fixed paths.
int32_t fill_font_family_map(MAP *map, uint16_t **default_face) {
  int32_t added = 0;
  for (const KnownFace &face : kKnownFaces) {
    if (access(face.path, R_OK) != 0) continue;
    uint16_t *key = nullptr;
    if (add_face(map, face.name, face.path, &key) != 0) return 1;
    if (*default_face == nullptr && qv_strcmp(face.name, kDefaultFace) == 0) *default_face = key;
    ++added;
  }
  return added > 0 ? 0 : 1;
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
  const int32_t result = fill_font_family_map(&service->font_map, &service->default_face);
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
  return g_service != nullptr ? g_service->default_face : nullptr;
}

int32_t is_font_installed(const uint16_t *face) {
  return get_font_path_by_face(face) != nullptr ? 1 : 0;
}

const char *get_font_path_by_face(const uint16_t *face) {
  if (g_service == nullptr || face == nullptr) return nullptr;
  void *value = nullptr;
  map_find_node(&g_service->font_map, const_cast<uint16_t *>(face), &value);
  return static_cast<const char *>(value);
}
