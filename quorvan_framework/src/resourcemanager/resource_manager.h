// The resource manager: one process-wide tree of named resource nodes, each holding at most one
// graphic object (a picture, canvas, font, pen, brush, texture or text environment), loaded from
// the resource files ("common_res.xml" at start-up, "<page>_res.xml" while a page is active)
// and found at drawing time by a path of one to five names from the root, such as
// ("fonts", "16_white_center_bold").
//
// A node owns its object, its name and its subtree. Nodes loaded with loadmode "share" are
// counted: each load of a file that names them raises the count and each release lowers it, and
// they are destroyed when it is back at 0, so a group several pages use survives until the last
// page lets it go.
//
// The pictures (bitmaps and canvases) of a resource file are decoded on the manager's worker
// thread while the loading window goes on: a node holds its pending picture until the first
// get_resouece_data, a look at the totals, or its destruction, which install it (making it on
// the spot when the worker has not begun it). Until then the node's size is not in the totals.
//
// UI thread only; nothing else is locked.
#pragma once
#include <cstdint>

struct eui_mtree_node;

// Object types.
#define RESOURCE_TYPE_BITMAP 1
#define RESOURCE_TYPE_CANVAS 2
#define RESOURCE_TYPE_FONT 3
#define RESOURCE_TYPE_LOGFONT 4
#define RESOURCE_TYPE_PEN 5
#define RESOURCE_TYPE_BRUSH 6
#define RESOURCE_TYPE_TEXTURE 7
#define RESOURCE_TYPE_TEXTENV 9
#define RESOURCE_TYPE_CUSTOM 10

#define RESOURCE_LOAD_NORMAL 0
#define RESOURCE_LOAD_SHARE 1

// resourcemanager_init when a manager exists already.
#define RESOURCE_ERR_MANAGER_EXISTS 3672

#define RESOURCE_ROOT_NAME "*root*"

struct resource {
  void *data;         // the object, or null
  int32_t type;       // RESOURCE_TYPE_
  int32_t size;       // bytes of pixel memory the object holds (bitmaps, canvases, textures)
  int32_t use_count;  // loads not yet released, for shared nodes; never below 0
  int32_t load_mode;  // RESOURCE_LOAD_
  char *name;
  eui_mtree_node *node;  // the tree node holding this record, or null while detached
  void *pending;         // a picture still being decoded for this node, or null (see below)
};

// Creates the manager, its tree and the root node "*root*", and registers it in the framework
// module (when there is one). REQUIRES: the name-tree slab (eui_mtree_alloctor_init). 0,
// RESOURCE_ERR_MANAGER_EXISTS, or 1025 when memory runs out. The size budget is recorded only.
int32_t resourcemanager_init(int32_t size_budget);
// Destroys every node with its object, the tree and the manager. 0.
int32_t resourcemanager_uninit(void);
// The running sum of the sizes of the resources in the tree (the resident picture bytes); 0
// without a manager.
int32_t resourcemanager_get_total_size(void);
// The highest total since the manager was created or the peak was last reset; 0 without a
// manager. The reset sets it to the current total.
int32_t resourcemanager_get_peak_size(void);
void resourcemanager_reset_peak_size(void);

// Loads a resource file (full path) into the tree. 0 when loaded, also when the file does not
// exist (nothing is loaded then); -1 without a manager; an XML_SERVICE_ERR_ code when the file
// is not a well-formed document (what was read before the error stays loaded).
int32_t load_resource_from_xmlfile(const char *path);

// The node at that path of names from the root; null when any name is null or a step is missing.
// Nothing is created.
resource *get_resource1(const char *name1);
resource *get_resource2(const char *name1, const char *name2);
resource *get_resource3(const char *name1, const char *name2, const char *name3);
resource *get_resource4(const char *name1, const char *name2, const char *name3, const char *name4);
resource *get_resource5(const char *name1, const char *name2, const char *name3, const char *name4,
                        const char *name5);
// The object and (when type is not null) its type; null for a null resource.
void *get_resouece_data(const resource *res, int32_t *type);
// The first child with that name, or null.
resource *get_child_resource(const resource *res, const char *name);

// A detached, zero-filled record with a copy of the name; null for an empty name or no memory.
resource *resourcemanager_create_resource(const char *name);
// Attaches child (detaching it first when it hangs elsewhere) as parent's last child and adds
// its subtree's size to the total. 0 (also for a null child); -1 without a manager, a parent, a
// parent node, or when child is parent or one of its ancestors; 1025 when no node can be made.
int32_t resourcemanager_add_resource_child(resource *parent, resource *child);
// Detaches the resource from its parent and subtracts its subtree's size. 0; -1 without a
// manager.
int32_t resourcemanager_remove_resource(resource *res);
// A shared node with a use count above 1 only loses one count; otherwise the node is detached
// and destroyed with its subtree and all their objects. The root is never destroyed. 0.
int32_t resourcemanager_destroy_resource(resource *res);
// Replaces the node's object (the old one is destroyed), sets its type and size, sets the use
// count to 0 and, when the node is in the manager's tree, adds the change in size to the total.
// 0; -1 for a null resource.
int32_t resourcemanager_set_resource_ex(resource *res, void *object, int32_t type, int32_t size);
// Releases the top-level group of that name, as a window does with the pictures of its resource
// file when it is deactivated: a shared group loses one load, any other group is destroyed with
// its objects. 0 when released; 1 when no such group is loaded; -1 without a manager or a name.
int32_t resourcemanager_release_group(const char *group);
// The sizes of the node and all its descendants (their pending pictures installed first).
int32_t get_resource_all_size(const resource *res);
void set_resource_used(resource *res);
void set_resource_unused(resource *res);
