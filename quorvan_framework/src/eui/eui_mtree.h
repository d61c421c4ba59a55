// The multi-way name tree on which the resource manager keeps its nodes. A tree has a root node
// that holds no data and is not counted; nodes come from one process-wide slab, which
// eui_mtree_alloctor_init must create before any tree is made.
//
// UI thread only.
#pragma once
#include <cstdint>

struct eui_mtree_node {
  void *data;
  eui_mtree_node *parent;
  eui_mtree_node *previous;
  eui_mtree_node *next;
  eui_mtree_node *first_child;
  eui_mtree_node *last_child;
};

struct eui_mtree {
  eui_mtree_node *root;
  int32_t count;  // nodes below the root
};

#define EUI_MTREE_NODES_PER_BLOCK 4096

// Create (once; later calls do nothing) and destroy the node slab: 0, -1 for the base
// library's generic failure, or its error code.
int32_t eui_mtree_alloctor_init(void);
int32_t eui_mtree_alloctor_uninit(void);

// A zeroed root and count 0: 0, or the slab's error code.
int32_t eui_mtree_init(eui_mtree *tree);
// Frees every node of the tree, the root included; then root and count are cleared.
int32_t eui_mtree_uninit(eui_mtree *tree);

// A zeroed node holding data, or null.
eui_mtree_node *eui_mtree_create_node(void *data);
void eui_mtree_destroy_node(eui_mtree_node *node);

// The node, with its subtree, becomes the parent's last child; the count grows by the
// subtree's size. 0, or 1624 for a missing argument.
int32_t eui_mtree_addchild(eui_mtree *tree, eui_mtree_node *parent, eui_mtree_node *node);
// Detaches a node other than the root with its subtree and returns the subtree's size (0 for
// the root or a missing argument). The nodes are not freed.
int32_t eui_mtree_remove(eui_mtree *tree, eui_mtree_node *node);

// Pre-order walk: the successor (first child, else the next sibling of the node or of its
// nearest ancestor that has one) and the predecessor (the deepest last descendant of the
// previous sibling, else the parent). Null at the ends.
eui_mtree_node *eui_mtree_next(eui_mtree_node *node);
eui_mtree_node *eui_mtree_pre(eui_mtree_node *node);
eui_mtree_node *eui_mtree_parent(eui_mtree_node *node);
eui_mtree_node *eui_mtree_firstsub(eui_mtree_node *node);
eui_mtree_node *eui_mtree_rightsibiling(eui_mtree_node *node);
// The top of the node's tree.
eui_mtree_node *eui_mtree_root(eui_mtree_node *node);
void *eui_mtree_get_data(eui_mtree_node *node);
// Returns the previous data.
void *eui_mtree_set_data(eui_mtree_node *node, void *data);
// The node and its pre-order successors; on a detached node, the size of its subtree.
int32_t eui_mtree_subtree_count(eui_mtree_node *node);
