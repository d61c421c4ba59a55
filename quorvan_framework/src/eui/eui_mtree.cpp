/*
 * Links slab-allocated nodes into ordered trees, each node knowing its parent, both neighbours and
 * its first and last child. The slab must exist before eui_mtree_init can make a root, and nodes
 * then pass from eui_mtree_create_node to eui_mtree_addchild. Counting, removal and teardown all
 * rest on the pre-order walk of eui_mtree_next, which needs no stack because it climbs through
 * parent links. The data pointers belong to the caller and are not freed here.
 */
#include "eui/eui_mtree.h"

#include <vector>

#include "common/mempool_old.h"
#include "common/qv_define.h"
#include "common/qv_string.h"

namespace {
SLAB *g_node_slab = nullptr;
}

int32_t eui_mtree_alloctor_init(void) {
  if (g_node_slab != nullptr) return 0;
  return qv_map_ret(
      mpool_create_slab(sizeof(eui_mtree_node), EUI_MTREE_NODES_PER_BLOCK, nullptr, &g_node_slab));
}

// The pointer is cleared even when the slab reports an error, so a later init builds a new slab.
int32_t eui_mtree_alloctor_uninit(void) {
  if (g_node_slab == nullptr) return 0;
  int32_t ret = mpool_destory_slab(g_node_slab);
  g_node_slab = nullptr;
  return qv_map_ret(ret);
}

eui_mtree_node *eui_mtree_create_node(void *data) {
  if (g_node_slab == nullptr) return nullptr;
  void *item = nullptr;
  if (mpool_get_slip(g_node_slab, &item) != 0 || item == nullptr) return nullptr;
  auto *node = static_cast<eui_mtree_node *>(item);
  // The walks and eui_mtree_addchild test links against null, so whatever the slab item held
  // before must be wiped.
  qv_memset(node, 0, sizeof(*node));
  node->data = data;
  return node;
}

// Returns only this node to the slab: it is not unlinked and its children are not freed, so detach
// it first.
void eui_mtree_destroy_node(eui_mtree_node *node) {
  if (node != nullptr && g_node_slab != nullptr) mpool_free_slip(g_node_slab, node);
}

int32_t eui_mtree_init(eui_mtree *tree) {
  if (tree == nullptr) return QV_ERR_INVALID_ARGUMENT;
  tree->count = 0;
  tree->root = eui_mtree_create_node(nullptr);
  return tree->root != nullptr ? 0 : QV_ERR_OUT_OF_MEMORY;
}

int32_t eui_mtree_uninit(eui_mtree *tree) {
  if (tree == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Collected first: the walk climbs through parents, so none may be freed while it runs.
  std::vector<eui_mtree_node *> nodes;
  // The root has neither parent nor sibling, so the walk ends after the last node of this tree.
  for (eui_mtree_node *n = tree->root; n != nullptr; n = eui_mtree_next(n)) nodes.push_back(n);
  for (eui_mtree_node *n : nodes) eui_mtree_destroy_node(n);
  tree->root = nullptr;
  tree->count = 0;
  return 0;
}

// The old links of node are overwritten, not repaired, so a node that sits in a tree must go
// through eui_mtree_remove first.
int32_t eui_mtree_addchild(eui_mtree *tree, eui_mtree_node *parent, eui_mtree_node *node) {
  if (tree == nullptr || parent == nullptr || node == nullptr) return QV_ERR_INVALID_ARGUMENT;
  node->next = nullptr;
  node->previous = parent->last_child;
  if (parent->last_child != nullptr) {
    parent->last_child->next = node;
  } else {
    parent->first_child = node;
  }
  parent->last_child = node;
  // The node is the last child now, so its subtree is counted with its parent link cut for the
  // moment: the walk must not climb out of the subtree.
  node->parent = nullptr;
  // A node with two leaf children adds 3.
  tree->count += eui_mtree_subtree_count(node);
  node->parent = parent;
  return 0;
}

int32_t eui_mtree_remove(eui_mtree *tree, eui_mtree_node *node) {
  if (tree == nullptr || node == nullptr || node->parent == nullptr) return 0;
  eui_mtree_node *parent = node->parent;
  if (node->previous != nullptr) {
    node->previous->next = node->next;
  } else {
    parent->first_child = node->next;
  }
  if (node->next != nullptr) {
    node->next->previous = node->previous;
  } else {
    parent->last_child = node->previous;
  }
  // Must come before the count: with its old links the walk would go on into the former siblings
  // and ancestors' siblings.
  node->parent = node->previous = node->next = nullptr;
  int32_t size = eui_mtree_subtree_count(node);
  tree->count -= size;
  return size;
}

eui_mtree_node *eui_mtree_next(eui_mtree_node *node) {
  if (node == nullptr) return nullptr;
  if (node->first_child != nullptr) return node->first_child;
  // Starts at the node itself, so its own sibling is tried before those of its ancestors. With
  // root R, children A and B, and A's child C, the order is R, A, C, B.
  for (eui_mtree_node *n = node; n != nullptr; n = n->parent) {
    if (n->next != nullptr) return n->next;
  }
  return nullptr;
}

// Undoes eui_mtree_next: in the tree R(A(C), B), B leads to C, then A, then R.
eui_mtree_node *eui_mtree_pre(eui_mtree_node *node) {
  if (node == nullptr) return nullptr;
  if (node->previous == nullptr) return node->parent;
  eui_mtree_node *n = node->previous;
  while (n->last_child != nullptr) n = n->last_child;
  return n;
}

eui_mtree_node *eui_mtree_parent(eui_mtree_node *node) {
  return node ? node->parent : nullptr;
}
eui_mtree_node *eui_mtree_firstsub(eui_mtree_node *node) {
  return node ? node->first_child : nullptr;
}
eui_mtree_node *eui_mtree_rightsibiling(eui_mtree_node *node) {
  return node ? node->next : nullptr;
}

eui_mtree_node *eui_mtree_root(eui_mtree_node *node) {
  if (node == nullptr) return nullptr;
  while (node->parent != nullptr) node = node->parent;
  return node;
}

void *eui_mtree_get_data(eui_mtree_node *node) {
  return node ? node->data : nullptr;
}

void *eui_mtree_set_data(eui_mtree_node *node, void *data) {
  if (node == nullptr) return nullptr;
  void *old = node->data;
  node->data = data;
  return old;
}

int32_t eui_mtree_subtree_count(eui_mtree_node *node) {
  int32_t count = 0;
  for (eui_mtree_node *n = node; n != nullptr; n = eui_mtree_next(n)) ++count;
  return count;
}
