// SET and MAP: red-black trees whose header node is at once the end iterator and the nil leaf.
//
// Header links: left is the leftmost node, right the root, parent the rightmost node. Missing
// children and the root's parent point at the header; the header's colour stays black and the
// rebalancing code never writes it.
#include "common/map.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "common/mempool_old.h"

namespace {

constexpr int32_t kRed = 1;
constexpr int32_t kBlack = 0;

SLAB *g_set_slab = nullptr;
SLAB *g_map_slab = nullptr;

// A map's finds and inserts compare keys with the map's own key comparator and need no shared
// state. The tree's own comparator (the map's SET::_comp) is a PAIR comparator that has no way to
// reach its map: it reads the key comparator of the last map that this thread searched or
// inserted into from this slot. Each thread has its own slot, so maps on different threads never
// meet here and no lock is needed.
thread_local data_comparator g_current_user_comparator = nullptr;

int32_t map_pair_compare(void *a, void *b) {
  return g_current_user_comparator(static_cast<PAIR *>(a)->_key, static_cast<PAIR *>(b)->_key);
}

// A map's node and its copy of the caller's PAIR are one item of the map slab: the key a search
// compares lies next to the node's links, and an insert takes one item instead of two. The
// node's data points at the pair, as in any tree node.
struct MAP_ITEM {
  PAIR _pair;  // the key first: a search reads the key, left and right within 40 bytes
  SET_NODE _node;
};

MAP_ITEM *item_of(SET_NODE *node) {
  return reinterpret_cast<MAP_ITEM *>(reinterpret_cast<char *>(node) - offsetof(MAP_ITEM, _node));
}

// Items come from the slab once vz_os_init has made it, from qv_malloc before that.
int32_t take_item(SLAB *slab, size_t size, void **item) {
  return qv_map_ret(slab != nullptr ? mpool_get_slip(slab, item) : qv_malloc(size, item));
}

SET_NODE *nil_of(SET *s) {
  return &s->_set_nil;
}
SET_NODE *&root_of(SET *s) {
  return s->_set_nil._right;
}
SET_NODE *&leftmost_of(SET *s) {
  return s->_set_nil._left;
}
SET_NODE *&rightmost_of(SET *s) {
  return s->_set_nil._parent;
}

bool is_black(const SET_NODE *n) {
  return n->_color == kBlack;
}  // true for the header

SET_NODE *minimum(SET_NODE *n, const SET_NODE *nil) {
  while (n->_left != nil) n = n->_left;
  return n;
}

SET_NODE *maximum(SET_NODE *n, const SET_NODE *nil) {
  while (n->_right != nil) n = n->_right;
  return n;
}

void rotate_left(SET *s, SET_NODE *x) {
  SET_NODE *nil = nil_of(s);
  SET_NODE *y = x->_right;
  x->_right = y->_left;
  if (y->_left != nil) y->_left->_parent = x;
  y->_parent = x->_parent;
  if (x == root_of(s)) {
    root_of(s) = y;
  } else if (x == x->_parent->_left) {
    x->_parent->_left = y;
  } else {
    x->_parent->_right = y;
  }
  y->_left = x;
  x->_parent = y;
}

void rotate_right(SET *s, SET_NODE *x) {
  SET_NODE *nil = nil_of(s);
  SET_NODE *y = x->_left;
  x->_left = y->_right;
  if (y->_right != nil) y->_right->_parent = x;
  y->_parent = x->_parent;
  if (x == root_of(s)) {
    root_of(s) = y;
  } else if (x == x->_parent->_right) {
    x->_parent->_right = y;
  } else {
    x->_parent->_left = y;
  }
  y->_right = x;
  x->_parent = y;
}

// `compare(node)` orders the searched element against a node's element (negative: before).
template <typename Compare>
SET_NODE *tree_find(SET *s, Compare compare) {
  SET_NODE *nil = nil_of(s);
  SET_NODE *x = root_of(s);
  while (x != nil) {
    int32_t c = compare(x);
    if (c == 0) return x;
    x = c < 0 ? x->_left : x->_right;
  }
  return nil;
}

SET_NODE *tree_find(SET *s, void *data) {
  return tree_find(s, [s, data](SET_NODE *n) { return s->_comp(data, n->_data); });
}

int32_t int_key_compare(void *a, void *b) {
  auto x = reinterpret_cast<intptr_t>(a);
  auto y = reinterpret_cast<intptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The ready-made integer comparator is compiled into the searches (same results, no call per
// node); any other key comparator is called for each node.
SET_NODE *find_int_key(SET *s, void *key) {
  return tree_find(s, [key](SET_NODE *n) { return int_key_compare(key, item_of(n)->_pair._key); });
}

SET_NODE *find_key(SET *s, data_comparator comp, void *key) {
  return tree_find(s, [comp, key](SET_NODE *n) { return comp(key, item_of(n)->_pair._key); });
}

SET_NODE *map_tree_find(MAP *map, void *key) {
  data_comparator comp = map->_comp_key;
  if (comp == set_int_compare) return find_int_key(&map->_inner_set, key);
  return find_key(&map->_inner_set, comp, key);
}

// Runs `locate` with a function that orders `key` against a map node's key, as the finds do.
template <typename Locate>
int32_t with_key_compare(MAP *map, void *key, Locate locate) {
  data_comparator comp = map->_comp_key;
  if (comp == set_int_compare) {
    return locate([key](SET_NODE *n) { return int_key_compare(key, item_of(n)->_pair._key); });
  }
  return locate([comp, key](SET_NODE *n) { return comp(key, item_of(n)->_pair._key); });
}

void insert_fixup(SET *s, SET_NODE *z) {
  while (z != root_of(s) && z->_parent->_color == kRed) {
    SET_NODE *p = z->_parent;
    SET_NODE *g = p->_parent;  // p is red, so it is not the root
    if (p == g->_left) {
      SET_NODE *u = g->_right;
      if (u->_color == kRed) {
        p->_color = u->_color = kBlack;
        g->_color = kRed;
        z = g;
        continue;
      }
      if (z == p->_right) {
        z = p;
        rotate_left(s, z);
        p = z->_parent;
      }
      p->_color = kBlack;
      g->_color = kRed;
      rotate_right(s, g);
    } else {
      SET_NODE *u = g->_left;
      if (u->_color == kRed) {
        p->_color = u->_color = kBlack;
        g->_color = kRed;
        z = g;
        continue;
      }
      if (z == p->_left) {
        z = p;
        rotate_right(s, z);
        p = z->_parent;
      }
      p->_color = kBlack;
      g->_color = kRed;
      rotate_left(s, g);
    }
  }
  root_of(s)->_color = kBlack;
}

// Finds where an element that `compare` orders would go: its parent (the header for an empty
// tree) and the last comparison. 1274 when an equal element is present.
template <typename Compare>
int32_t tree_locate(SET *s, Compare compare, SET_NODE **parent_out, int32_t *last_out) {
  SET_NODE *nil = nil_of(s);
  SET_NODE *parent = nil;
  SET_NODE *x = root_of(s);
  int32_t c = 0;
  while (x != nil) {
    c = compare(x);
    if (c == 0) return QV_ERR_ALREADY_EXIST;
    parent = x;
    x = c < 0 ? x->_left : x->_right;
  }
  *parent_out = parent;
  *last_out = c;
  return QV_SUCCESS;
}

// Links a new node holding data below parent (left when the last comparison was negative) and
// rebalances.
void tree_link(SET *s, SET_NODE *z, void *data, SET_NODE *parent, int32_t last) {
  SET_NODE *nil = nil_of(s);
  z->_data = data;
  z->_left = z->_right = nil;
  z->_parent = parent;
  z->_color = kRed;
  if (parent == nil) {
    root_of(s) = leftmost_of(s) = rightmost_of(s) = z;
  } else if (last < 0) {
    parent->_left = z;
    if (parent == leftmost_of(s)) leftmost_of(s) = z;
  } else {
    parent->_right = z;
    if (parent == rightmost_of(s)) rightmost_of(s) = z;
  }
  insert_fixup(s, z);
  ++s->_size;
}

// Unlinks z and rebalances. A node with two children is replaced by its in-order successor node
// (nodes move, elements stay in their nodes), so iterators to other elements stay valid.
void tree_unlink(SET *s, SET_NODE *z) {
  SET_NODE *nil = nil_of(s);
  SET_NODE *y = z;
  SET_NODE *x;
  SET_NODE *x_parent;
  if (y->_left == nil) {
    x = y->_right;
  } else if (y->_right == nil) {
    x = y->_left;
  } else {
    y = minimum(y->_right, nil);
    x = y->_right;
  }

  if (y != z) {
    z->_left->_parent = y;
    y->_left = z->_left;
    if (y != z->_right) {
      x_parent = y->_parent;
      if (x != nil) x->_parent = y->_parent;
      y->_parent->_left = x;
      y->_right = z->_right;
      z->_right->_parent = y;
    } else {
      x_parent = y;
    }
    if (root_of(s) == z) {
      root_of(s) = y;
    } else if (z->_parent->_left == z) {
      z->_parent->_left = y;
    } else {
      z->_parent->_right = y;
    }
    y->_parent = z->_parent;
    std::swap(y->_color, z->_color);
    y = z;  // y is now the node whose removal may unbalance the tree
  } else {
    x_parent = y->_parent;
    if (x != nil) x->_parent = y->_parent;
    if (root_of(s) == z) {
      root_of(s) = x;
    } else if (z->_parent->_left == z) {
      z->_parent->_left = x;
    } else {
      z->_parent->_right = x;
    }
    // A node with at most one child: the extremes move to its neighbour in order.
    if (leftmost_of(s) == z) leftmost_of(s) = z->_right == nil ? z->_parent : minimum(x, nil);
    if (rightmost_of(s) == z) rightmost_of(s) = z->_left == nil ? z->_parent : maximum(x, nil);
  }

  if (y->_color == kRed) return;
  while (x != root_of(s) && is_black(x)) {
    if (x == x_parent->_left) {
      SET_NODE *w = x_parent->_right;
      if (w->_color == kRed) {
        w->_color = kBlack;
        x_parent->_color = kRed;
        rotate_left(s, x_parent);
        w = x_parent->_right;
      }
      if (is_black(w->_left) && is_black(w->_right)) {
        w->_color = kRed;
        x = x_parent;
        x_parent = x_parent->_parent;
        continue;
      }
      if (is_black(w->_right)) {
        w->_left->_color = kBlack;
        w->_color = kRed;
        rotate_right(s, w);
        w = x_parent->_right;
      }
      w->_color = x_parent->_color;
      x_parent->_color = kBlack;
      if (w->_right != nil) w->_right->_color = kBlack;
      rotate_left(s, x_parent);
      break;
    }
    SET_NODE *w = x_parent->_left;
    if (w->_color == kRed) {
      w->_color = kBlack;
      x_parent->_color = kRed;
      rotate_right(s, x_parent);
      w = x_parent->_left;
    }
    if (is_black(w->_right) && is_black(w->_left)) {
      w->_color = kRed;
      x = x_parent;
      x_parent = x_parent->_parent;
      continue;
    }
    if (is_black(w->_left)) {
      w->_right->_color = kBlack;
      w->_color = kRed;
      rotate_left(s, w);
      w = x_parent->_left;
    }
    w->_color = x_parent->_color;
    x_parent->_color = kBlack;
    if (w->_left != nil) w->_left->_color = kBlack;
    rotate_right(s, x_parent);
    break;
  }
  if (x != nil) x->_color = kBlack;
}

// Frees every node (a map's nodes with their pairs) without rebalancing, then empties the tree.
void tree_clear(SET *s, bool map_items) {
  SET_NODE *nil = nil_of(s);
  SET_NODE *n = root_of(s);
  while (n != nil) {
    if (n->_left != nil) {
      n = n->_left;
    } else if (n->_right != nil) {
      n = n->_right;
    } else {
      SET_NODE *p = n->_parent;
      if (p != nil) (p->_left == n ? p->_left : p->_right) = nil;
      if (map_items) {
        mpool_free_slip(g_map_slab, item_of(n));
      } else {
        mpool_free_slip(g_set_slab, n);
      }
      n = p;
    }
  }
  set_init(s, s->_comp);
}

}  // namespace

int32_t set_init(SET *set, data_comparator comp) {
  set->_size = 0;
  set->_comp = comp;
  SET_NODE *nil = nil_of(set);
  nil->_data = nullptr;
  nil->_left = nil->_right = nil->_parent = nil;
  nil->_color = kBlack;
  return QV_SUCCESS;
}

uint32_t set_size(const SET *set) {
  return set->_size;
}

int32_t set_insert_node(SET *set, void *data) {
  SET_NODE *parent = nullptr;
  int32_t last = 0;
  QV_CHECK_VALUE(tree_locate(
      set, [set, data](SET_NODE *n) { return set->_comp(data, n->_data); }, &parent, &last));
  void *mem = nullptr;
  QV_CHECK_VALUE(take_item(g_set_slab, sizeof(SET_NODE), &mem));
  tree_link(set, static_cast<SET_NODE *>(mem), data, parent, last);
  return QV_SUCCESS;
}

int32_t set_find_iterator(SET *set, void *data, SET_ITERATOR *it) {
  *it = tree_find(set, data);
  return QV_SUCCESS;
}

int32_t set_find_node(SET *set, void *data, void **found) {
  *found = tree_find(set, data)->_data;  // the header's data is null
  return QV_SUCCESS;
}

int32_t set_erase_iterator(SET *set, SET_ITERATOR it) {
  if (it == nil_of(set)) return QV_ERR_END_MARKER;
  tree_unlink(set, it);
  --set->_size;
  mpool_free_slip(g_set_slab, it);
  return QV_SUCCESS;
}

int32_t set_erase_node(SET *set, void *data) {
  SET_NODE *it = tree_find(set, data);
  if (it == nil_of(set)) return QV_ERR_NOT_FOUND;
  return set_erase_iterator(set, it);
}

int32_t set_clear(SET *set) {
  tree_clear(set, false);
  return QV_SUCCESS;
}

SET_NODE *successor(SET *tree, SET_NODE *node) {
  SET_NODE *nil = nil_of(tree);
  if (node == nil) return nil;
  if (node->_right != nil) return minimum(node->_right, nil);
  SET_NODE *p = node->_parent;
  while (p != nil && node == p->_right) {
    node = p;
    p = p->_parent;
  }
  return p;
}

SET_NODE *predecessor(SET *tree, SET_NODE *node) {
  SET_NODE *nil = nil_of(tree);
  if (node == nil) return rightmost_of(tree);
  if (node->_left != nil) return maximum(node->_left, nil);
  SET_NODE *p = node->_parent;
  while (p != nil && node == p->_left) {
    node = p;
    p = p->_parent;
  }
  return p;
}

int32_t map_init(MAP *map, data_comparator key_comp) {
  map->_comp_key = key_comp;
  return set_init(&map->_inner_set, map_pair_compare);
}

uint32_t map_size(const MAP *map) {
  return map->_inner_set._size;
}

// The key is looked up first, so a key already present costs no item.
int32_t map_insert_node(MAP *map, const PAIR *pair) {
  g_current_user_comparator = map->_comp_key;
  SET *set = &map->_inner_set;
  SET_NODE *parent = nullptr;
  int32_t last = 0;
  QV_CHECK_VALUE(with_key_compare(map, pair->_key, [set, &parent, &last](auto compare) {
    return tree_locate(set, compare, &parent, &last);
  }));
  void *mem = nullptr;
  QV_CHECK_VALUE(take_item(g_map_slab, sizeof(MAP_ITEM), &mem));
  auto *item = static_cast<MAP_ITEM *>(mem);
  item->_pair = *pair;
  tree_link(set, &item->_node, &item->_pair, parent, last);
  return QV_SUCCESS;
}

int32_t map_find_iterator(MAP *map, void *key, MAP_ITERATOR *it) {
  g_current_user_comparator = map->_comp_key;
  *it = map_tree_find(map, key);
  return QV_SUCCESS;
}

namespace {

void *value_of(MAP *map, SET_NODE *it) {
  return it == MAP_END(*map) ? nullptr : item_of(it)->_pair._value;
}

__attribute__((noinline)) int32_t find_value_by_call(MAP *map, void *key, void **value) {
  *value = value_of(map, find_key(&map->_inner_set, map->_comp_key, key));
  return QV_SUCCESS;
}

}  // namespace

// The integer-key search inline, any other as a tail call: nothing to save either way.
int32_t map_find_node(MAP *map, void *key, void **value) {
  g_current_user_comparator = map->_comp_key;
  if (map->_comp_key != set_int_compare) return find_value_by_call(map, key, value);
  *value = value_of(map, find_int_key(&map->_inner_set, key));
  return QV_SUCCESS;
}

int32_t map_erase_iterator(MAP *map, MAP_ITERATOR it) {
  if (it == MAP_END(*map)) return QV_ERR_END_MARKER;
  tree_unlink(&map->_inner_set, it);
  --map->_inner_set._size;
  mpool_free_slip(g_map_slab, item_of(it));
  return QV_SUCCESS;
}

int32_t map_erase_node(MAP *map, void *key) {
  MAP_ITERATOR it;
  map_find_iterator(map, key, &it);
  if (it == MAP_END(*map)) return QV_ERR_NOT_FOUND;
  return map_erase_iterator(map, it);
}

int32_t map_clear(MAP *map) {
  tree_clear(&map->_inner_set, true);
  return QV_SUCCESS;
}

int32_t set_int_compare(void *a, void *b) {
  return int_key_compare(a, b);
}

int32_t set_str_compare(void *a, void *b) {
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

int32_t set_alloctor_init(void) {
  if (g_set_slab != nullptr) return QV_SUCCESS;
  return qv_map_ret(mpool_create_slab(sizeof(SET_NODE), 4096, nullptr, &g_set_slab));
}

int32_t set_alloctor_uninit(void) {
  SLAB *slab = g_set_slab;
  g_set_slab = nullptr;
  return slab == nullptr ? QV_SUCCESS : qv_map_ret(mpool_destory_slab(slab));
}

int32_t map_alloctor_init(void) {
  if (g_map_slab != nullptr) return QV_SUCCESS;
  return qv_map_ret(mpool_create_slab(sizeof(MAP_ITEM), 2048, nullptr, &g_map_slab));
}

int32_t map_alloctor_uninit(void) {
  SLAB *slab = g_map_slab;
  g_map_slab = nullptr;
  return slab == nullptr ? QV_SUCCESS : qv_map_ret(mpool_destory_slab(slab));
}
