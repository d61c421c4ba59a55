// What the resource manager makes its objects with and destroys them by: one place that knows
// every object type. Internal to the resource manager.
#pragma once
#include <cstdint>

// The values an `entity` element and its `attribute` children describe.
#define RESOURCE_MAX_FILE_NAME 255
#define RESOURCE_TEXTURE_PIECES 9
// Room for the base folder and one file name beyond the resource folder's own length.
#define RESOURCE_PATH_ROOM 512

struct resource_entity {
  int32_t type;
  char *file;  // the pending file name, or null
  int32_t width;
  int32_t height;
  int32_t weight;
  int32_t zoom_mode;  // 1 stretch, 2 spread
  uint32_t color;
  uint32_t bgcolor;
  int32_t align;
  int32_t linespace;
  int32_t hatch_style;
  int32_t style;
  int32_t mode;  // texture: 0 single, 1 multiple, 2 anything else
  int32_t pos;   // the pending texture piece position, or -1
  char *pieces[RESOURCE_TEXTURE_PIECES];
};

struct resource;

// The root node of the manager's tree; null without a manager.
resource *resource_manager_root(void);

// A relative path that cannot leave the folder it is relative to: not empty, not absolute, no
// ".." component (either separator counts: the file layer turns '\' into '/').
bool resource_path_stays_inside(const char *path);

// Destroys an object by its type; a custom object is not freed, an unknown type is freed as
// plain memory.
void resource_destroy_object(int32_t type, void *object);

// Makes the pen or brush of an entity; null when memory runs out.
void *resource_make_drawing_object(const resource_entity *entity);

// Makes the object of a font, logfont or text-environment entity; null when it cannot be made.
void *resource_make_text_object(const resource_entity *entity);
// Destroys a font, logfont or text environment.
void resource_destroy_text_object(int32_t type, void *object);

// The folder the files of a document are relative to (ending in '/'), and the size of the one
// buffer its paths are built in (the resource folder's length plus RESOURCE_PATH_ROOM).
// On a double-density screen the resource folder is the "retina/" folder inside the
// single-density one, and it holds only what is drawn at double size (the pictures and the
// resource files that name them): a file missing there is taken from the single-density folder.
// The path of path's single-density copy when path lies in the retina folder, is missing and that
// copy exists; else null. The caller frees it with qv_free.
char *resource_single_density_path(const char *path);

struct resource_base {
  const char *folder;
  uint32_t capacity;
};

// Makes the object of a bitmap, canvas or texture entity from its files; null when a file is
// missing, cannot be read or its path does not fit. *size receives the bytes of pixel memory it
// holds.
void *resource_make_picture_object(const resource_entity *entity, const resource_base *base,
                                   int32_t *size);
