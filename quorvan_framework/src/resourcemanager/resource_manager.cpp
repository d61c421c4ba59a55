/*
 * Keeps the process-wide tree of resource records and the running byte total of the objects in it.
 * A record is created detached, gets a tree node when it is first attached, and keeps that node if
 * it is later removed. Lookups walk down from the root by name, while attaching, removing and
 * replacing objects adjust the total only for records under the manager's root. Pending pictures
 * are settled before an object or a total is read, and dropped before a record is freed. Other
 * than creating records, little works before resourcemanager_init has run.
 */
#include "resourcemanager/resource_manager.h"

#include <cstring>

#include "common/mempool_old.h"
#include "eui/eui_module.h"
#include "eui/eui_mtree.h"
#include "resourcemanager/resource_decode.h"
#include "resourcemanager/resource_objects.h"

struct resource_manager {
  int32_t total_size;
  int32_t peak_size;  // highest total_size since creation or the last reset
  int32_t size_budget;
  eui_mtree tree;
  int32_t reserved2;
};

namespace {

resource_manager *g_manager = nullptr;

resource *record_of(eui_mtree_node *node) {
  return node != nullptr ? static_cast<resource *>(node->data) : nullptr;
}

resource *root_resource() {
  return g_manager != nullptr ? record_of(g_manager->tree.root) : nullptr;
}

// The next node of the subtree under top in pre-order, or null when the walk leaves it.
eui_mtree_node *next_in_subtree(eui_mtree_node *n, eui_mtree_node *top) {
  // A leaf climbs until some ancestor has a next sibling. The climb ends at top before its
  // siblings are looked at, so the walk cannot stray into the rest of the tree.
  if (n->first_child != nullptr) return n->first_child;
  for (; n != top; n = n->parent) {
    if (n->next != nullptr) return n->next;
  }
  return nullptr;
}

// Needs a manager. A negative change leaves the peak alone: from total 100 and peak 100, -40 gives
// 60 and 100, then +70 gives 130 and 130.
void add_to_total(int32_t change) {
  g_manager->total_size += change;
  if (g_manager->total_size > g_manager->peak_size) g_manager->peak_size = g_manager->total_size;
}

// Having a node is not enough, because a removed subtree keeps its nodes. Only records whose
// topmost node is the manager's root are counted in the total.
bool in_manager_tree(const resource *res) {
  return g_manager != nullptr && res->node != nullptr &&
         eui_mtree_root(res->node) == g_manager->tree.root;
}

void free_record(resource *res) {
  // The pending picture is dropped first, so that nothing is still being decoded for a record
  // about to be freed.
  resource_decode_drop(res);
  resource_destroy_object(res->type, res->data);
  qv_free(res->name);
  qv_free(res);
}

// Destroys a detached subtree, its records and their objects, deepest nodes first; no recursion,
// so any depth of nesting is safe.
void destroy_subtree(eui_mtree_node *top) {
  eui_mtree_node *n = top;
  for (;;) {
    while (n->first_child != nullptr) n = n->first_child;
    // The links are read before the node is destroyed. Top counts as having no parent, which ends
    // the loop once top itself is gone.
    eui_mtree_node *parent = n == top ? nullptr : n->parent;
    eui_mtree_node *next = n->next;
    free_record(record_of(n));
    eui_mtree_destroy_node(n);
    if (parent == nullptr) return;
    // Unlinking the freed child makes the parent a leaf in the end. With children A and B under
    // top, A goes first, B becomes the first child and goes next, then top.
    parent->first_child = next;
    if (next != nullptr) {
      next->previous = nullptr;
      n = next;
    } else {
      parent->last_child = nullptr;
      n = parent;
    }
  }
}

// The sizes of the node and its descendants as counted now (pending pictures count 0).
int32_t subtree_size(const resource *res) {
  if (res == nullptr) return 0;
  // A record that was never attached has no node and so no descendants; its own size is the whole
  // sum.
  if (res->node == nullptr) return res->size;
  int32_t total = 0;
  for (eui_mtree_node *n = res->node; n != nullptr; n = next_in_subtree(n, res->node)) {
    const resource *r = record_of(n);
    if (r != nullptr) total += r->size;
  }
  return total;
}

// Siblings may share a name, since attaching does not check for it; the earliest attached one is
// found and hides the later ones.
resource *find_child(const resource *parent, const char *name) {
  if (parent == nullptr || parent->node == nullptr || name == nullptr) return nullptr;
  for (eui_mtree_node *n = parent->node->first_child; n != nullptr; n = n->next) {
    resource *child = record_of(n);
    if (child != nullptr && child->name != nullptr && std::strcmp(child->name, name) == 0)
      return child;
  }
  return nullptr;
}

resource *find_path(const char *const *names, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (names[i] == nullptr) return nullptr;
  }
  resource *res = root_resource();
  // Each round goes down one level, and a missing step ends the loop with null. The root's own
  // name is not part of the path.
  for (int32_t i = 0; i < count && res != nullptr; ++i) res = find_child(res, names[i]);
  return res;
}

}  // namespace

int32_t resourcemanager_init(int32_t size_budget) {
  if (g_manager != nullptr) return RESOURCE_ERR_MANAGER_EXISTS;
  void *mem = nullptr;
  if (qv_malloc(sizeof(resource_manager), &mem) != 0 || mem == nullptr) return QV_ERR_OUT_OF_MEMORY;
  std::memset(mem, 0, sizeof(resource_manager));
  auto *manager = static_cast<resource_manager *>(mem);
  manager->size_budget = size_budget;
  // The root record can be made before g_manager is set because creating a record does not use the
  // manager.
  resource *root = resourcemanager_create_resource(RESOURCE_ROOT_NAME);
  if (root == nullptr || eui_mtree_init(&manager->tree) != 0 || manager->tree.root == nullptr) {
    if (root != nullptr) free_record(root);
    qv_free(manager);
    return QV_ERR_OUT_OF_MEMORY;
  }
  root->node = manager->tree.root;
  eui_mtree_set_data(manager->tree.root, root);
  // The manager is published only when tree and root are complete, so a failed start leaves
  // g_manager null and init can be called again.
  g_manager = manager;
  set_module_resource_manager(manager);
  return 0;
}

int32_t resourcemanager_uninit(void) {
  if (g_manager == nullptr) return 0;
  eui_mtree_node *root = g_manager->tree.root;
  // Use counts are ignored here: shared groups are destroyed as well. The total is not adjusted,
  // as it goes away with the manager.
  while (root->first_child != nullptr) {
    eui_mtree_node *top = root->first_child;
    eui_mtree_remove(&g_manager->tree, top);
    destroy_subtree(top);
  }
  // The root's node belongs to the tree, so only its record is freed here. The data pointer is
  // then cleared so that the tree is not torn down with a pointer to freed memory.
  free_record(record_of(root));
  eui_mtree_set_data(root, nullptr);
  eui_mtree_uninit(&g_manager->tree);
  qv_free(g_manager);
  g_manager = nullptr;
  resource_decode_stop();
  if (get_module_resource_manager() != nullptr) set_module_resource_manager(nullptr);
  return 0;
}

resource *resource_manager_root(void) {
  return root_resource();
}

int32_t resourcemanager_get_total_size(void) {
  resource_decode_settle_all();
  return g_manager != nullptr ? g_manager->total_size : 0;
}

int32_t resourcemanager_get_peak_size(void) {
  resource_decode_settle_all();
  return g_manager != nullptr ? g_manager->peak_size : 0;
}

void resourcemanager_reset_peak_size(void) {
  // Settling first puts pictures still being decoded into the total, so the new peak starts from
  // their sizes too.
  resource_decode_settle_all();
  if (g_manager != nullptr) g_manager->peak_size = g_manager->total_size;
}

int32_t resourcemanager_release_group(const char *group) {
  if (g_manager == nullptr || group == nullptr) return -1;
  resource *res = get_resource1(group);
  if (res == nullptr) return 1;
  return resourcemanager_destroy_resource(res);
}

resource *get_resource1(const char *name1) {
  const char *names[] = {name1};
  return find_path(names, 1);
}

resource *get_resource2(const char *name1, const char *name2) {
  const char *names[] = {name1, name2};
  return find_path(names, 2);
}

resource *get_resource3(const char *name1, const char *name2, const char *name3) {
  const char *names[] = {name1, name2, name3};
  return find_path(names, 3);
}

resource *get_resource4(const char *name1, const char *name2, const char *name3,
                        const char *name4) {
  const char *names[] = {name1, name2, name3, name4};
  return find_path(names, 4);
}

resource *get_resource5(const char *name1, const char *name2, const char *name3, const char *name4,
                        const char *name5) {
  const char *names[] = {name1, name2, name3, name4, name5};
  return find_path(names, 5);
}

// With a null resource, *type is left as it was, so callers should test the result before using
// the type.
void *get_resouece_data(const resource *res, int32_t *type) {
  if (res == nullptr) return nullptr;
  // A picture still on its way is installed (the node is the manager's, as its tree is).
  resource_decode_settle(const_cast<resource *>(res));
  if (type != nullptr) *type = res->type;
  return res->data;
}

resource *get_child_resource(const resource *res, const char *name) {
  return find_child(res, name);
}

// The record owns its copy of the name, which free_record releases. Zero filling also means
// detached, no object, no pending picture and RESOURCE_LOAD_NORMAL.
resource *resourcemanager_create_resource(const char *name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  size_t length = std::strlen(name);
  void *record = nullptr;
  void *copy = nullptr;
  if (qv_malloc(sizeof(resource), &record) != 0 || record == nullptr) return nullptr;
  if (qv_malloc(length + 1, &copy) != 0 || copy == nullptr) {
    qv_free(record);
    return nullptr;
  }
  std::memcpy(copy, name, length + 1);
  auto *res = static_cast<resource *>(record);
  std::memset(res, 0, sizeof(resource));
  res->name = static_cast<char *>(copy);
  return res;
}

int32_t resourcemanager_add_resource_child(resource *parent, resource *child) {
  // A newly created record has no node, so it can take children only after it has been attached
  // itself.
  if (g_manager == nullptr || parent == nullptr || parent->node == nullptr) return -1;
  if (child == nullptr) return 0;
  if (child->node != nullptr) {
    // A node cannot go below itself or below one of its own descendants.
    for (eui_mtree_node *n = parent->node; n != nullptr; n = n->parent) {
      if (n == child->node) return -1;
    }
    // Moving a child subtracts its size before it is added again, so a move within the tree does
    // not raise the peak.
    if (child->node->parent != nullptr) resourcemanager_remove_resource(child);
  } else {
    child->node = eui_mtree_create_node(child);
    if (child->node == nullptr) return QV_ERR_OUT_OF_MEMORY;
  }
  eui_mtree_addchild(&g_manager->tree, parent->node, child->node);
  // The whole subtree is added, because children hung on it while it was detached have not been
  // counted yet.
  if (in_manager_tree(child)) add_to_total(subtree_size(child));
  return 0;
}

int32_t resourcemanager_remove_resource(resource *res) {
  if (g_manager == nullptr) return -1;
  if (res == nullptr || res->node == nullptr || res->node->parent == nullptr) return 0;
  // This must be asked before the removal; afterwards the node is the top of its own tree and
  // would look uncounted.
  bool counted = in_manager_tree(res);
  eui_mtree_remove(&g_manager->tree, res->node);
  if (counted) add_to_total(-subtree_size(res));
  return 0;
}

int32_t resourcemanager_destroy_resource(resource *res) {
  if (res == nullptr || res == root_resource()) return 0;
  // A count of 2 drops to 1 and the node stays; a count of 1 or 0 ends at 0 and the node is
  // destroyed. Counts of its descendants are not looked at.
  if (res->load_mode == RESOURCE_LOAD_SHARE) {
    set_resource_unused(res);
    if (res->use_count > 0) return 0;
  }
  if (res->node == nullptr) {
    free_record(res);
    return 0;
  }
  // Detaching comes first because the sizes to subtract are read from records that destroy_subtree
  // frees.
  if (res->node->parent != nullptr) resourcemanager_remove_resource(res);
  destroy_subtree(res->node);
  return 0;
}

int32_t resourcemanager_set_resource_ex(resource *res, void *object, int32_t type, int32_t size) {
  if (res == nullptr) return -1;
  resource_decode_drop(res);  // the object given replaces a picture still on its way
  int32_t old_size = res->size;
  // Passing the object already held keeps it alive, so its type or size can be changed in place.
  if (res->data != object) resource_destroy_object(res->type, res->data);
  res->data = object;
  res->type = type;
  res->size = size;
  // A shared node needs set_resource_used after this call, or the next release destroys it.
  res->use_count = 0;
  // Only the difference is added: replacing 400 bytes by 1000 raises the total by 600.
  if (in_manager_tree(res)) add_to_total(size - old_size);
  return 0;
}

int32_t get_resource_all_size(const resource *res) {
  resource_decode_settle_all();
  return subtree_size(res);
}

void set_resource_used(resource *res) {
  if (res != nullptr) ++res->use_count;
}

void set_resource_unused(resource *res) {
  // The count stops at 0, so surplus releases do not make later loads count short.
  if (res != nullptr && res->use_count > 0) --res->use_count;
}
