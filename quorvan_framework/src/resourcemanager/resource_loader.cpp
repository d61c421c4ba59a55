// Loading resource files into the resource tree.
//
// A resource file is a `resources` document holding nested `res` elements (named nodes), each
// with at most one `entity` (the node's object) whose `attribute` children carry more of the
// entity's attributes. File names in the document are relative to the resource folder, or to
// its `rootpath` sub-folder; neither may lead outside the resource folder.
#include <cstring>

#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "resourcemanager/resource_decode.h"
#include "resourcemanager/resource_manager.h"
#include "resourcemanager/resource_objects.h"
#include "xml_service/xml_service.h"

namespace {

// Element contexts.
#define CONTEXT_RESOURCES 1
#define CONTEXT_RES 2
#define CONTEXT_ENTITY 3
#define CONTEXT_ATTRIBUTE 4

struct loader {
  char *base;              // resource folder + rootpath, ending in '/'; "" when unusable
  uint32_t base_capacity;  // bytes of base
  bool base_usable;        // false: files of this document are not loaded
  resource_entity entity;
};

void reset_entity(resource_entity *e) {
  qv_free(e->file);
  for (char *&piece : e->pieces) qv_free(piece);
  std::memset(e, 0, sizeof(*e));
  e->pos = -1;
}

char *copy_text(const char *text) {
  size_t length = std::strlen(text);
  void *copy = nullptr;
  if (qv_malloc(length + 1, &copy) != 0 || copy == nullptr) return nullptr;
  std::memcpy(copy, text, length + 1);
  return static_cast<char *>(copy);
}

// Appends text and, when asked and missing, a final '/'; false when it does not fit.
bool append_path(char *buffer, uint32_t capacity, const char *text, bool folder) {
  size_t used = std::strlen(buffer);
  size_t length = std::strlen(text);
  bool slash =
      folder && (length == 0 ? used > 0 && buffer[used - 1] != '/' : text[length - 1] != '/');
  if (used + length + (slash ? 1 : 0) + 1 > capacity) return false;
  std::memcpy(buffer + used, text, length);
  used += length;
  if (slash) buffer[used++] = '/';
  buffer[used] = '\0';
  return true;
}

bool begin_loader(loader *l) {
  std::memset(l, 0, sizeof(*l));
  reset_entity(&l->entity);
  const char *folder = get_resource_path();
  size_t folder_length = folder != nullptr ? std::strlen(folder) : 0;
  l->base_capacity = static_cast<uint32_t>(folder_length + RESOURCE_PATH_ROOM);
  void *mem = nullptr;
  if (qv_malloc(l->base_capacity, &mem) != 0 || mem == nullptr) return false;
  l->base = static_cast<char *>(mem);
  l->base[0] = '\0';
  // Without a resource folder nothing names where the files are.
  l->base_usable = folder_length > 0 && append_path(l->base, l->base_capacity, folder, true);
  return true;
}

void end_loader(loader *l) {
  reset_entity(&l->entity);
  qv_free(l->base);
  l->base = nullptr;
}

void apply_rootpath(loader *l, const char *const *attributes, int32_t count) {
  if (count < 1 || std::strcmp(attributes[0], "rootpath") != 0 || attributes[1][0] == '\0') return;
  if (!resource_path_stays_inside(attributes[1]) ||
      !append_path(l->base, l->base_capacity, attributes[1], true)) {
    l->base_usable = false;
  }
}

const char *find_attribute(const char *const *attributes, int32_t count, const char *name) {
  for (int32_t i = 0; i < count; ++i) {
    if (std::strcmp(attributes[2 * i], name) == 0) return attributes[2 * i + 1];
  }
  return nullptr;
}

int32_t keyword(const char *value, const char *const *words, const int32_t *codes, int32_t n,
                int32_t other) {
  for (int32_t i = 0; i < n; ++i) {
    if (std::strcmp(value, words[i]) == 0) return codes[i];
  }
  return other;
}

int32_t type_code(const char *value) {
  static const char *const words[] = {"bitmap", "canvas",  "font",    "logfont", "pen",
                                      "brush",  "texture", "textenv", "custom"};
  static const int32_t codes[] = {
      RESOURCE_TYPE_BITMAP,  RESOURCE_TYPE_CANVAS,  RESOURCE_TYPE_FONT,
      RESOURCE_TYPE_LOGFONT, RESOURCE_TYPE_PEN,     RESOURCE_TYPE_BRUSH,
      RESOURCE_TYPE_TEXTURE, RESOURCE_TYPE_TEXTENV, RESOURCE_TYPE_CUSTOM};
  return keyword(value, words, codes, 9, 0);
}

int32_t style_code(const char *value) {
  static const char *const words[] = {"3grid_h", "3grid_v", "5grid_h", "5grid_v",
                                      "9grid",   "solid",   "dash"};
  static const int32_t codes[] = {1, 2, 3, 4, 5, 257, 258};
  return keyword(value, words, codes, 7, 0);
}

uint32_t hex_value(const char *value) {
  return qv_hexstr_2_int(value, static_cast<int32_t>(std::strlen(value)));
}

// Takes a file name for the pending file or, in a texture with a pending position, for that
// piece. Names longer than 255 bytes are not loaded.
void take_file(resource_entity *e, const char *value) {
  if (std::strlen(value) > RESOURCE_MAX_FILE_NAME) return;
  char *copy = copy_text(value);
  if (copy == nullptr) return;
  if (e->type == RESOURCE_TYPE_TEXTURE && e->pos >= 0) {
    qv_free(e->pieces[e->pos]);
    e->pieces[e->pos] = copy;
    e->pos = -1;
    return;
  }
  qv_free(e->file);
  e->file = copy;
}

void take_position(resource_entity *e, const char *value) {
  if (e->type != RESOURCE_TYPE_TEXTURE) return;
  if (value[0] < '0' || value[0] > '8' || value[1] != '\0') return;
  int32_t pos = value[0] - '0';
  if (e->file != nullptr) {
    qv_free(e->pieces[pos]);
    e->pieces[pos] = e->file;
    e->file = nullptr;
    e->pos = -1;
    return;
  }
  e->pos = pos;
}

void apply_attribute(resource_entity *e, const char *name, const char *value) {
  if (std::strcmp(name, "type") == 0) {
    e->type = type_code(value);
    if (e->type == RESOURCE_TYPE_TEXTURE) e->pos = -1;
  } else if (std::strcmp(name, "filename") == 0) {
    take_file(e, value);
  } else if (std::strcmp(name, "pos") == 0) {
    take_position(e, value);
  } else if (std::strcmp(name, "width") == 0) {
    e->width = qv_atoi(value);
  } else if (std::strcmp(name, "height") == 0) {
    e->height = qv_atoi(value);
  } else if (std::strcmp(name, "weight") == 0) {
    e->weight = qv_atoi(value);
  } else if (std::strcmp(name, "zoom_mode") == 0) {
    e->zoom_mode = std::strcmp(value, "stretch") == 0  ? 1
                   : std::strcmp(value, "spread") == 0 ? 2
                                                       : 0;
  } else if (std::strcmp(name, "color") == 0) {
    e->color = hex_value(value);
  } else if (std::strcmp(name, "bgcolor") == 0) {
    e->bgcolor = hex_value(value);
  } else if (std::strcmp(name, "align") == 0) {
    static const char *const words[] = {"left", "center", "right"};
    static const int32_t codes[] = {0, 1, 2};
    e->align = keyword(value, words, codes, 3, -1);
    if (e->align < 0) e->align = qv_atoi(value);
  } else if (std::strcmp(name, "linespace") == 0) {
    e->linespace = qv_atoi(value);
  } else if (std::strcmp(name, "hatch_style") == 0) {
    e->hatch_style = style_code(value);
  } else if (std::strcmp(name, "style") == 0) {
    e->style = style_code(value);
  } else if (std::strcmp(name, "mode") == 0) {
    e->mode = std::strcmp(value, "single") == 0 ? 0 : std::strcmp(value, "multiple") == 0 ? 1 : 2;
  }
  // "face" and anything else: accepted and not used.
}

void apply_attributes(loader *l, const char *const *attributes, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    apply_attribute(&l->entity, attributes[2 * i], attributes[2 * i + 1]);
}

// The child named id under parent, made when missing; null when it cannot be made.
resource *open_res(resource *parent, const char *const *attributes, int32_t count) {
  const char *id = find_attribute(attributes, count, "id");
  if (id == nullptr || id[0] == '\0') return nullptr;
  resource *child = get_child_resource(parent, id);
  if (child == nullptr) {
    child = resourcemanager_create_resource(id);
    if (child == nullptr) return nullptr;
    if (resourcemanager_add_resource_child(parent, child) != 0) {
      resourcemanager_destroy_resource(child);
      return nullptr;
    }
  }
  const char *mode = find_attribute(attributes, count, "loadmode");
  if (parent->load_mode == RESOURCE_LOAD_SHARE ||
      (mode != nullptr && std::strcmp(mode, "share") == 0)) {
    child->load_mode = RESOURCE_LOAD_SHARE;
    set_resource_used(child);
  } else {
    child->load_mode = RESOURCE_LOAD_NORMAL;
  }
  return child;
}

int32_t on_start(void *user, void *parent_node, uintptr_t parent_context, int32_t depth,
                 const char *name, const char **attributes, int32_t count, void **node,
                 uintptr_t *context) {
  auto *l = static_cast<loader *>(user);
  auto *parent = static_cast<resource *>(parent_node);
  if (std::strcmp(name, "resources") == 0) {
    if (depth != 0) return 0;
    apply_rootpath(l, attributes, count);
    *node = resource_manager_root();
    *context = CONTEXT_RESOURCES;
    return 0;
  }
  if (parent == nullptr) return 0;  // inside an ignored element
  if (std::strcmp(name, "res") == 0) {
    if (parent_context != CONTEXT_RESOURCES && parent_context != CONTEXT_RES) return 0;
    resource *child = open_res(parent, attributes, count);
    if (child == nullptr) return 0;  // skipped with everything inside it
    *node = child;
    *context = CONTEXT_RES;
  } else if (std::strcmp(name, "entity") == 0) {
    if (parent_context != CONTEXT_RES) return 0;
    apply_attributes(l, attributes, count);
    *node = parent;
    *context = CONTEXT_ENTITY;
  } else if (std::strcmp(name, "attribute") == 0) {
    if (parent_context != CONTEXT_ENTITY) return 0;
    apply_attributes(l, attributes, count);
    *node = parent;
    *context = CONTEXT_ATTRIBUTE;
  }
  return 0;
}

void *make_object(loader *l, int32_t *size) {
  *size = 0;
  const resource_entity *e = &l->entity;
  switch (e->type) {
    case RESOURCE_TYPE_BITMAP:
    case RESOURCE_TYPE_CANVAS:
    case RESOURCE_TYPE_TEXTURE:
      if (!l->base_usable) return nullptr;
      {
        resource_base base = {l->base, l->base_capacity};
        return resource_make_picture_object(e, &base, size);
      }
    case RESOURCE_TYPE_FONT:
    case RESOURCE_TYPE_LOGFONT:
    case RESOURCE_TYPE_TEXTENV:
      return resource_make_text_object(e);
    case RESOURCE_TYPE_PEN:
    case RESOURCE_TYPE_BRUSH:
      return resource_make_drawing_object(e);
    default:
      return nullptr;  // custom and unknown types: nothing is made
  }
}

int32_t on_end(void *user, void *node, uintptr_t context, int32_t, const char *) {
  auto *l = static_cast<loader *>(user);
  if (context != CONTEXT_ENTITY || node == nullptr) return 0;
  auto *res = static_cast<resource *>(node);
  // A shared node loaded before keeps its object (or the picture on its way to it).
  if ((res->data == nullptr && res->pending == nullptr) || res->load_mode != RESOURCE_LOAD_SHARE) {
    // Bitmaps and canvases are decoded on the manager's worker while the window goes on.
    const resource_base base = {l->base, l->base_capacity};
    if (l->base_usable && resource_decode_queue(res, &l->entity, &base)) {
      reset_entity(&l->entity);
      return 0;
    }
    int32_t size = 0;
    int32_t type = l->entity.type;
    void *object = make_object(l, &size);
    if (object != nullptr) {
      // The loads counted on a shared node stay counted when it gets its object.
      int32_t use_count = res->use_count;
      resourcemanager_set_resource_ex(res, object, type, size);
      res->use_count = use_count;
    }
  }
  reset_entity(&l->entity);
  return 0;
}

}  // namespace

int32_t load_resource_from_xmlfile(const char *path) {
  if (resource_manager_root() == nullptr) return -1;
  if (path == nullptr) return 0;
  // A resource file that the double-density folder lacks is the single-density folder's.
  char *single = resource_single_density_path(path);
  if (single != nullptr) {
    int32_t result = load_resource_from_xmlfile(single);
    qv_free(single);
    return result;
  }
  if (qv_file_exist(path) == 0) return 0;
  loader l;
  if (!begin_loader(&l)) return QV_ERR_OUT_OF_MEMORY;
  xml_service *service = create_xml_service();
  if (service == nullptr) {
    end_loader(&l);
    return QV_ERR_OUT_OF_MEMORY;
  }
  int32_t result = read_xml_file_ex(service, path, 0, &l, on_start, on_end, nullptr);
  destroy_xml_service(service);
  end_loader(&l);
  return result;
}
