// Making and destroying the resource manager's pictures, canvases, textures, pens and brushes.
#include "resourcemanager/resource_objects.h"

#include <cstring>

#include "canvas/canvas.h"
#include "common/mempool_old.h"
#include "graphic/bitmap/image_loader.h"
#include "graphic/graphic_objects.h"
#include "graphic/texture.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "resourcemanager/resource_manager.h"

namespace {

// The depth of the framework's own canvases.
#define DEFAULT_CANVAS_DEPTH 32
// Used both for canvases loaded from files and for those filled by spreading, so a resized canvas
// has the same abilities as an unresized one.
#define RESOURCE_CANVAS_FLAGS (CANVAS_FLAG_BLEND_SOURCE | CANVAS_FLAG_DRAWABLE)

#define ZOOM_STRETCH 1
#define ZOOM_SPREAD 2

}  // namespace

// With the folder "/a/retina/" (10 characters) and the path "/a/retina/x.png", keep is 10 - 8 + 1
// = 3, which leaves "/a/", and rest is 5. The result is "/a/x.png" in a buffer of 9 bytes.
char *resource_single_density_path(const char *path) {
  static const char kRetina[] = "/retina/";
  const size_t retina_length = sizeof kRetina - 1;
  const char *folder = get_resource_path();
  if (path == nullptr || folder == nullptr) return nullptr;
  const size_t folder_length = std::strlen(folder);
  // Only a path in the double-density folder that is missing there has another copy.
  if (folder_length < retina_length ||
      std::strcmp(folder + folder_length - retina_length, kRetina) != 0 ||
      std::strncmp(path, folder, folder_length) != 0 || qv_file_exist(path) != 0)
    return nullptr;
  // The folder without "retina/", then the rest of the path.
  const size_t keep = folder_length - retina_length + 1;
  const size_t rest = std::strlen(path + folder_length);
  void *mem = nullptr;
  if (qv_malloc(uint32_t(keep + rest + 1), &mem) != 0 || mem == nullptr) return nullptr;
  auto *single = static_cast<char *>(mem);
  std::memcpy(single, folder, keep);
  std::memcpy(single + keep, path + folder_length, rest + 1);
  // The copy must exist too; otherwise the caller keeps its first path and the load fails on that
  // one.
  if (qv_file_exist(single) == 0) {
    qv_free(single);
    return nullptr;
  }
  return single;
}

namespace {

// The path of a file of the document: null for none, for one that would leave the folder and
// for one that does not fit the base's buffer size; a file missing from the double-density
// folder is its single-density copy. The caller frees it with qv_free.
char *path_of(const resource_base &base, const char *name) {
  if (name == nullptr || !resource_path_stays_inside(name)) return nullptr;
  size_t base_length = std::strlen(base.folder);
  size_t name_length = std::strlen(name);
  size_t capacity = base.capacity;
  // The added 1 is for the terminating null, so a path that exactly fills the capacity still
  // passes.
  if (name_length > RESOURCE_MAX_FILE_NAME || base_length + name_length + 1 > capacity)
    return nullptr;
  void *mem = nullptr;
  if (qv_malloc(capacity, &mem) != 0 || mem == nullptr) return nullptr;
  auto *path = static_cast<char *>(mem);
  std::memcpy(path, base.folder, base_length);
  std::memcpy(path + base_length, name, name_length + 1);
  // Two buffers exist at this point. The first is freed, so the caller has one path to free either
  // way.
  if (char *single = resource_single_density_path(path)) {
    qv_free(path);
    return single;
  }
  return path;
}

// The target size of a resized picture: a missing side is the picture's own.
enum resize { KEEP, RESIZE, TOO_LARGE };
// The proportions are not kept: a 100 by 50 picture with width 200 and no height becomes 200 by
// 50. The outputs are set only when a size was asked for.
resize target_size(const resource_entity *e, int32_t width, int32_t height, int32_t *out_width,
                   int32_t *out_height) {
  // The sum is made in 64 bits so that two large sides cannot overflow.
  if (static_cast<int64_t>(e->width) + e->height <= 0) return KEEP;
  *out_width = e->width > 0 ? e->width : width;
  *out_height = e->height > 0 ? e->height : height;
  if (*out_width == width && *out_height == height) return KEEP;
  // No picture of the framework is larger than its loaders accept.
  if (*out_width > BITMAP_MAX_SIDE || *out_height > BITMAP_MAX_SIDE) return TOO_LARGE;
  return RESIZE;
}

// The pitch is the bytes of one row, so a pitch of 400 and a height of 50 count as 20000 bytes.
int32_t pixel_bytes(const bitmap *b) {
  return b != nullptr ? b->pitch * b->height : 0;
}

// Loads the file at its own size, then resizes it if the entity asks for that. On failure no
// partial picture is left: the result is null and what was made so far is destroyed.
bitmap *make_bitmap(const resource_entity *e, const resource_base &base) {
  char *path = path_of(base, e->file);
  if (path == nullptr) return nullptr;
  bitmap *picture = load_bitmap(path, static_cast<int32_t>(std::strlen(path)));
  qv_free(path);
  if (picture == nullptr) return nullptr;
  int32_t width = 0;
  int32_t height = 0;
  resize how = target_size(e, picture->width, picture->height, &width, &height);
  // A size without a zoom mode has no effect, and the picture is returned as loaded.
  if (how == KEEP || e->zoom_mode == 0) return picture;
  if (how == TOO_LARGE) {
    destroy_bitmap(picture);
    return nullptr;
  }
  bitmap *result = picture;
  if (e->zoom_mode == ZOOM_STRETCH) {
    result = stretch_bitmap(picture, width, height);
  } else if (e->zoom_mode == ZOOM_SPREAD) {
    result = nullptr;
    eui_size size = {width, height};
    // Spreading fills a canvas of the target size with the picture, since the fill works on
    // canvases. The pixels are then copied into a bitmap, because the node must hold a bitmap.
    canvas *tiles = create_custom_canvas(&size, DEFAULT_CANVAS_DEPTH, RESOURCE_CANVAS_FLAGS);
    if (tiles != nullptr &&
        blend_fill_bitmap_to_canvas(tiles, picture, nullptr, nullptr, 255, 7) == 0) {
      // The result takes the depth of the source picture, not that of the temporary canvas.
      result = create_bitmap(width, height, get_bitmap_depth(picture));
      rect all = {0, 0, width, height};
      if (result != nullptr && copy_bitmap(result, tiles->bmp, &all, &all) != 0) {
        destroy_bitmap(result);
        result = nullptr;
      }
    }
    if (tiles != nullptr) destroy_canvas(tiles);
  }
  // The source is freed when the resize failed as well, and null is then returned. A zoom mode
  // other than the two known ones leaves result equal to picture, which keeps it.
  if (result != picture) destroy_bitmap(picture);
  return result;
}

// Follows the same steps as make_bitmap, but the returned canvas owns its bitmap, so its sides are
// read through bmp.
canvas *make_canvas(const resource_entity *e, const resource_base &base) {
  char *path = path_of(base, e->file);
  if (path == nullptr) return nullptr;
  canvas *picture =
      create_canvas_from_file(path, static_cast<int32_t>(std::strlen(path)), RESOURCE_CANVAS_FLAGS);
  qv_free(path);
  if (picture == nullptr) return nullptr;
  int32_t width = 0;
  int32_t height = 0;
  resize how = target_size(e, picture->bmp->width, picture->bmp->height, &width, &height);
  if (how == KEEP || e->zoom_mode == 0) return picture;
  if (how == TOO_LARGE) {
    destroy_canvas(picture);
    return nullptr;
  }
  canvas *result = picture;
  if (e->zoom_mode == ZOOM_STRETCH) {
    result = stretch_canvas(picture, width, height);
  } else if (e->zoom_mode == ZOOM_SPREAD) {
    eui_size size = {width, height};
    // The fill goes straight into the final canvas, made with the source's depth, so no copy is
    // needed as it is for bitmaps.
    result = create_custom_canvas(&size, get_canvas_depth(picture), RESOURCE_CANVAS_FLAGS);
    if (result != nullptr && blend_fill_canvas(result, picture, nullptr, nullptr, 255, 7) != 0) {
      destroy_canvas(result);
      result = nullptr;
    }
  }
  if (result != picture) destroy_canvas(picture);
  return result;
}

// No count exceeds 9, the length of the entity's pieces array, so the loop in make_texture stays
// inside it.
int32_t texture_piece_count(int32_t style) {
  switch (style) {
    case TEXTURE_STYLE_3GRID_H:
    case TEXTURE_STYLE_3GRID_V:
      return 3;
    case TEXTURE_STYLE_5GRID_H:
    case TEXTURE_STYLE_5GRID_V:
      return 5;
    case TEXTURE_STYLE_9GRID:
      return 9;
    default:
      return 0;
  }
}

// In mode 0 one file makes the whole texture. In any other mode each grid position is loaded from
// a file of its own.
texture *make_texture(const resource_entity *e, const resource_base &base) {
  if (e->mode == 0) {
    // One picture with its cut lines: piece 0, or the file named without a position.
    char *path = path_of(base, e->pieces[0] != nullptr ? e->pieces[0] : e->file);
    if (path == nullptr) return nullptr;
    texture *t = create_texture(path, e->style);
    qv_free(path);
    return t;
  }
  texture *t = create_texture_ex(e->style);
  if (t == nullptr) return nullptr;
  int32_t count = texture_piece_count(e->style);
  for (int32_t i = 0; i < count; ++i) {
    char *path = path_of(base, e->pieces[i]);
    // A piece that is unnamed or has a refused path counts as failed without a load being tried.
    int32_t failed = path == nullptr || texture_add_grid_from_file(t, path, i) != 0;
    qv_free(path);
    if (failed) {
      // A texture missing a piece cannot be drawn: the node stays without an object.
      destroy_texture(t);
      return nullptr;
    }
  }
  return t;
}

}  // namespace

// The path must not be null; path_of checks that first. Only a component of exactly two dots is
// refused: "a/../b" fails when p reaches the second separator, while "a/..b" passes.
bool resource_path_stays_inside(const char *path) {
  if (path[0] == '\0' || path[0] == '/' || path[0] == '\\') return false;
  const char *component = path;
  for (const char *p = path;; ++p) {
    // The terminating null ends a component too, so a trailing ".." is caught before true is
    // returned.
    if (*p == '/' || *p == '\\' || *p == '\0') {
      if (p - component == 2 && component[0] == '.' && component[1] == '.') return false;
      if (*p == '\0') return true;
      component = p + 1;
    }
  }
}

// The size is set with the object so that both can be stored in the node together. Types made
// elsewhere, such as pens and fonts, give null and size 0.
void *resource_make_picture_object(const resource_entity *entity, const resource_base *base,
                                   int32_t *size) {
  *size = 0;
  switch (entity->type) {
    case RESOURCE_TYPE_BITMAP: {
      bitmap *b = make_bitmap(entity, *base);
      *size = pixel_bytes(b);
      return b;
    }
    case RESOURCE_TYPE_CANVAS: {
      canvas *c = make_canvas(entity, *base);
      *size = c != nullptr ? pixel_bytes(c->bmp) : 0;
      return c;
    }
    case RESOURCE_TYPE_TEXTURE: {
      texture *t = make_texture(entity, *base);
      *size = get_texture_size(t);
      return t;
    }
    default:
      return nullptr;
  }
}

void *resource_make_drawing_object(const resource_entity *entity) {
  // A pen or brush style may be given as hatch_style or as style.
  int32_t style = entity->hatch_style != 0 ? entity->hatch_style : entity->style;
  // For a pen the entity's width is the line width; a brush does not use it.
  if (entity->type == RESOURCE_TYPE_PEN) return create_pen(entity->color, entity->width, style);
  if (entity->type == RESOURCE_TYPE_BRUSH) return create_brush(entity->color, style, 0);
  return nullptr;
}

// The type must be the one the object was made with, as it alone selects the destroy call. A
// record's type and data therefore have to change together.
void resource_destroy_object(int32_t type, void *object) {
  if (object == nullptr) return;
  switch (type) {
    case RESOURCE_TYPE_BITMAP:
      destroy_bitmap(static_cast<bitmap *>(object));
      break;
    case RESOURCE_TYPE_CANVAS:
      destroy_canvas(static_cast<canvas *>(object));
      break;
    case RESOURCE_TYPE_FONT:
    case RESOURCE_TYPE_LOGFONT:
    case RESOURCE_TYPE_TEXTENV:
      resource_destroy_text_object(type, object);
      break;
    case RESOURCE_TYPE_PEN:
      destroy_pen(static_cast<pen *>(object));
      break;
    case RESOURCE_TYPE_BRUSH:
      destroy_brush(static_cast<brush *>(object));
      break;
    case RESOURCE_TYPE_TEXTURE:
      destroy_texture(static_cast<texture *>(object));
      break;
    case RESOURCE_TYPE_CUSTOM:
      break;  // the caller's data
    default:
      qv_free(object);
      break;
  }
}
