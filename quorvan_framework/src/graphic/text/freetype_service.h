// The FreeType service: the system's faces by name (face name -> font file) and the default
// face, and the start and stop of the text engine.
//
// One service per framework instance. init_freetype_service makes it the service the text
// engine asks (is_font_installed and the others below) until it is uninitialised or destroyed.
// UI thread only; nothing is locked.
#pragma once
#include <cstdint>

#include "common/map.h"

struct freetype_service {
  MAP font_map;            // UCS-2 face name (ordered by qv_wcscmp) -> font file path (GBK)
  uint16_t *default_face;  // a key of font_map, or null
};

// A zeroed service with an empty map; null when memory runs out.
freetype_service *create_freetype_service(void);
// Frees every key and value, the map and the service. 0 (also for null).
int32_t destroy_freetype_service(freetype_service *service);
// Fills the map with the system's faces, then starts the text engine and enables FreeType.
// Returns the map filling's result: 0, or 1 when no face was found (and for a null service).
int32_t init_freetype_service(freetype_service *service);
// Stops the text engine. 0.
int32_t uninit_freetype_service(void);

// The default face name, or null.
const uint16_t *get_default_font_face(void);
// 1 when a face of that name is installed, else 0.
int32_t is_font_installed(const uint16_t *face);
// The font file of the face (GBK), or null.
const char *get_font_path_by_face(const uint16_t *face);
