// Range lists over slab-allocated nodes, and the conversions between bytes and data units.
#include "common/range.h"

#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "common/settings.h"

namespace {

SLAB *g_range_node_slab = nullptr;
SLAB *g_range_list_slab = nullptr;
uint32_t g_data_unit_size = DATA_UNIT_SIZE_DEFAULT;

// Ends are computed in 64 bits so that a range reaching the last unit index never wraps.
inline uint64_t range_end(const RANGE &r) {
  return uint64_t(r.index) + r.num;
}

inline void set_range(RANGE_LIST *list, RANGE_LIST_NODE *node, uint64_t start, uint64_t end) {
  list->total_num += uint32_t(end - start) - node->range.num;
  node->range.index = uint32_t(start);
  node->range.num = uint32_t(end - start);
}

inline bool range_empty(const RANGE *r) {
  return r == nullptr || r->num == 0;
}

inline bool list_empty(const RANGE_LIST *list) {
  return list == nullptr || list->head == nullptr || list->tail == nullptr;
}

int32_t alloc_node(RANGE_LIST_NODE **node) {
  *node = nullptr;
  if (g_range_node_slab == nullptr) return QV_ERR_OUT_OF_MEMORY;
  void *item = nullptr;
  if (mpool_get_slip(g_range_node_slab, &item) != QV_SUCCESS || item == nullptr) {
    return QV_ERR_OUT_OF_MEMORY;
  }
  *node = static_cast<RANGE_LIST_NODE *>(item);
  return QV_SUCCESS;
}

void free_node(RANGE_LIST_NODE *node) {
  if (g_range_node_slab != nullptr) mpool_free_slip(g_range_node_slab, node);
}

// The search tree. It holds the nodes in list order (in-order walk = head to tail) and keeps the
// heap order of random priorities (a parent's is at least its children's), which keeps its
// depth logarithmic in expectation. Changing a node's range never moves it in the list, so the
// tree changes only where nodes are linked or erased.

uint32_t next_priority() {
  thread_local uint32_t state = 0x9E3779B9u;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Puts `now` where `old` hung under parent (the root when parent is null).
void replace_child(RANGE_LIST *list, RANGE_LIST_NODE *parent, RANGE_LIST_NODE *old,
                   RANGE_LIST_NODE *now) {
  if (parent == nullptr) {
    list->root = now;
  } else if (parent->left == old) {
    parent->left = now;
  } else {
    parent->right = now;
  }
  if (now != nullptr) now->parent = parent;
}

// Makes x its parent's parent, keeping the in-order sequence.
void rotate_up(RANGE_LIST *list, RANGE_LIST_NODE *x) {
  RANGE_LIST_NODE *p = x->parent, *g = p->parent;
  if (p->left == x) {
    p->left = x->right;
    if (x->right != nullptr) x->right->parent = p;
    x->right = p;
  } else {
    p->right = x->left;
    if (x->left != nullptr) x->left->parent = p;
    x->left = p;
  }
  replace_child(list, g, p, x);
  p->parent = x;
}

// Hangs node into the tree between its in-order neighbours pred and succ (either may be null),
// which are both in the tree already, then lifts it to its priority's place.
void tree_insert(RANGE_LIST *list, RANGE_LIST_NODE *node, RANGE_LIST_NODE *pred,
                 RANGE_LIST_NODE *succ) {
  node->left = nullptr;
  node->right = nullptr;
  node->priority = next_priority();
  // The successor's left slot is free unless it has a left subtree, whose last node is then the
  // predecessor, which has no right child.
  if (succ != nullptr && succ->left == nullptr) {
    succ->left = node;
    node->parent = succ;
  } else if (pred != nullptr) {
    pred->right = node;
    node->parent = pred;
  } else {
    node->parent = nullptr;
    list->root = node;
  }
  while (node->parent != nullptr && node->parent->priority < node->priority) {
    rotate_up(list, node);
  }
}

// Sinks node to a leaf below its children of higher priority, then unhangs it.
void tree_erase(RANGE_LIST *list, RANGE_LIST_NODE *node) {
  while (node->left != nullptr || node->right != nullptr) {
    RANGE_LIST_NODE *child = node->left;
    if (child == nullptr ||
        (node->right != nullptr && node->right->priority > node->left->priority)) {
      child = node->right;
    }
    rotate_up(list, child);
  }
  replace_child(list, node->parent, node, nullptr);
}

// Puts every node of a list that has no tree yet into a new one, head to tail.
void build_tree(RANGE_LIST *list) {
  list->root = nullptr;
  for (RANGE_LIST_NODE *n = list->head; n != nullptr; n = n->next) {
    tree_insert(list, n, n->prev, nullptr);
  }
}

// The last node whose index is at most s, or null when every node starts after s.
RANGE_LIST_NODE *floor_node(const RANGE_LIST *list, uint64_t s) {
  RANGE_LIST_NODE *best = nullptr;
  if (list->root != nullptr) {
    for (RANGE_LIST_NODE *n = list->root; n != nullptr;) {
      if (n->range.index <= s) {
        best = n;
        n = n->right;
      } else {
        n = n->left;
      }
    }
    return best;
  }
  for (RANGE_LIST_NODE *n = list->head; n != nullptr && n->range.index <= s; n = n->next) {
    best = n;
  }
  return best;
}

// The first node that ends after s (the first that may share a unit with a range starting at
// s), or null.
RANGE_LIST_NODE *first_ending_after(const RANGE_LIST *list, uint64_t s) {
  RANGE_LIST_NODE *n = floor_node(list, s);
  if (n == nullptr) return list->head;
  return range_end(n->range) > s ? n : n->next;
}

// Where a walk for a range starting at s begins: the given hint, else the node found through
// the tree. Every node before that one ends before s (nodes are disjoint and do not touch), so
// the walk from the head would pass them all.
RANGE_LIST_NODE *walk_start(const RANGE_LIST *list, RANGE_LIST_NODE *hint, uint64_t s) {
  if (hint != nullptr) return hint;
  RANGE_LIST_NODE *n = floor_node(list, s);
  return n != nullptr ? n : list->head;
}

// Links an allocated node in front of `before` (at the tail when null).
void link_node(RANGE_LIST *list, RANGE_LIST_NODE *node, RANGE_LIST_NODE *before) {
  node->next = before;
  node->prev = before != nullptr ? before->prev : list->tail;
  if (node->prev != nullptr) {
    node->prev->next = node;
  } else {
    list->head = node;
  }
  if (before != nullptr) {
    before->prev = node;
  } else {
    list->tail = node;
  }
  list->node_num++;
  list->total_num += node->range.num;
  if (list->root != nullptr) {
    tree_insert(list, node, node->prev, node->next);
  } else if (list->node_num >= RANGE_LIST_TREE_FROM) {
    build_tree(list);
  }
}

// Reads one setting; a failed read or a value below 1 keeps the default.
int32_t positive_setting(const char *key, int32_t fallback) {
  int32_t value = fallback;
  if (settings_get_int_item(key, &value) != QV_SUCCESS || value < 1) return fallback;
  return value;
}

}  // namespace

int32_t init_range_module(void) {
  g_data_unit_size = uint32_t(positive_setting("range.data_unit_size", DATA_UNIT_SIZE_DEFAULT));
  int32_t node_count = positive_setting("range.min_range_node_num", MIN_RANGE_NODE_NUM_DEFAULT);
  int32_t list_count = positive_setting("range.min_range_list_num", MIN_RANGE_LIST_NUM_DEFAULT);
  if (g_range_node_slab == nullptr) {
    QV_CHECK_VALUE(mpool_create_slab(sizeof(RANGE_LIST_NODE), uint32_t(node_count), nullptr,
                                     &g_range_node_slab));
  }
  if (g_range_list_slab == nullptr) {
    QV_CHECK_VALUE(
        mpool_create_slab(sizeof(RANGE_LIST), uint32_t(list_count), nullptr, &g_range_list_slab));
  }
  return QV_SUCCESS;
}

int32_t uninit_range_module(void) {
  if (g_range_list_slab != nullptr) mpool_destory_slab(g_range_list_slab);
  if (g_range_node_slab != nullptr) mpool_destory_slab(g_range_node_slab);
  g_range_list_slab = nullptr;
  g_range_node_slab = nullptr;
  return QV_SUCCESS;
}

int32_t alloc_range_list(RANGE_LIST **list) {
  if (list == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *list = nullptr;
  if (g_range_list_slab == nullptr) return QV_ERR_OUT_OF_MEMORY;
  void *item = nullptr;
  if (mpool_get_slip(g_range_list_slab, &item) != QV_SUCCESS || item == nullptr) {
    return QV_ERR_OUT_OF_MEMORY;
  }
  *list = static_cast<RANGE_LIST *>(item);
  return QV_SUCCESS;
}

int32_t free_range_list(RANGE_LIST *list) {
  if (list == nullptr || g_range_list_slab == nullptr) return QV_SUCCESS;
  return qv_map_ret(mpool_free_slip(g_range_list_slab, list));
}

int32_t range_list_init(RANGE_LIST *list) {
  list->node_num = 0;
  list->total_num = 0;
  list->head = nullptr;
  list->tail = nullptr;
  list->root = nullptr;
  return QV_SUCCESS;
}

int32_t range_list_clear(RANGE_LIST *list) {
  if (list == nullptr) return QV_SUCCESS;
  RANGE_LIST_NODE *node = list->head;
  while (node != nullptr) {
    RANGE_LIST_NODE *next = node->next;
    free_node(node);
    node = next;
  }
  return range_list_init(list);
}

uint32_t range_list_size(const RANGE_LIST *list) {
  return list != nullptr ? list->node_num : 0;
}

uint32_t range_list_get_total_num(const RANGE_LIST *list) {
  return list != nullptr ? list->total_num : 0;
}

int32_t range_list_get_head_node(const RANGE_LIST *list, RANGE_LIST_NODE **node) {
  *node = list != nullptr ? list->head : nullptr;
  return QV_SUCCESS;
}

int32_t range_list_get_tail_node(const RANGE_LIST *list, RANGE_LIST_NODE **node) {
  *node = list != nullptr ? list->tail : nullptr;
  return QV_SUCCESS;
}

int32_t range_list_get_next_node(const RANGE_LIST *, RANGE_LIST_NODE *node,
                                 RANGE_LIST_NODE **next) {
  *next = node->next;
  return QV_SUCCESS;
}

int32_t out_put_range_list(const RANGE_LIST *) {
  return QV_SUCCESS;
}
int32_t force_out_put_range_list(const RANGE_LIST *) {
  return QV_SUCCESS;
}

int32_t add_range_to_list(RANGE_LIST *list, const RANGE *range, RANGE_LIST_NODE *before) {
  RANGE_LIST_NODE *node;
  QV_CHECK_VALUE(alloc_node(&node));
  node->range = *range;
  link_node(list, node, before);
  return QV_SUCCESS;
}

int32_t range_list_erase(RANGE_LIST *list, RANGE_LIST_NODE *node) {
  if (list->root != nullptr) tree_erase(list, node);
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    list->head = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    list->tail = node->prev;
  }
  if (list->node_num > 0) list->node_num--;
  list->total_num -= node->range.num;
  free_node(node);
  return QV_SUCCESS;
}

int32_t range_list_add_range(RANGE_LIST *list, const RANGE *range, RANGE_LIST_NODE *hint,
                             RANGE_LIST_NODE **out) {
  if (out != nullptr) *out = nullptr;
  if (list == nullptr || range_empty(range)) return QV_SUCCESS;
  const uint64_t s = range->index, e = range_end(*range);

  if (list_empty(list)) {
    QV_CHECK_VALUE(add_range_to_list(list, range, nullptr));
    if (out != nullptr) *out = list->head;
    return QV_SUCCESS;
  }
  if (range_end(list->tail->range) < s) {  // a gap after the last node: append
    QV_CHECK_VALUE(add_range_to_list(list, range, nullptr));
    if (out != nullptr) *out = list->tail;
    return QV_SUCCESS;
  }

  RANGE_LIST_NODE *node = walk_start(list, hint, s);
  while (node != nullptr) {
    const uint64_t a = node->range.index, b = range_end(node->range);
    if (a > e) {  // the range fits wholly in the gap before this node
      QV_CHECK_VALUE(add_range_to_list(list, range, node));
      if (out != nullptr) *out = node->prev;
      return QV_SUCCESS;
    }
    if (b < s) {
      node = node->next;
      continue;
    }
    // The node overlaps or touches the range: it absorbs the range and every following node
    // that the range reaches.
    const uint64_t start = a <= s ? a : s;
    if (e <= b) {
      set_range(list, node, start, b);
      break;
    }
    RANGE_LIST_NODE *next = node->next;
    if (next != nullptr && next->range.index <= e) {
      set_range(list, node, start, range_end(next->range));
      range_list_erase(list, next);
      continue;  // examine the grown node again
    }
    set_range(list, node, start, e);
    break;
  }
  if (out != nullptr) *out = node;
  return QV_SUCCESS;
}

int32_t range_list_add_range_list(RANGE_LIST *list, const RANGE_LIST *other) {
  if (list == nullptr || other == nullptr || list == other) return QV_SUCCESS;
  RANGE_LIST_NODE *hint = nullptr;
  for (const RANGE_LIST_NODE *n = other->head; n != nullptr; n = n->next) {
    QV_CHECK_VALUE(range_list_add_range(list, &n->range, hint, &hint));
  }
  return QV_SUCCESS;
}

int32_t range_list_cp_range_list(const RANGE_LIST *source, RANGE_LIST *destination) {
  if (destination == nullptr || source == destination) return QV_SUCCESS;
  range_list_clear(destination);
  return range_list_add_range_list(destination, source);
}

int32_t range_list_delete_range(RANGE_LIST *list, const RANGE *range, RANGE_LIST_NODE *hint,
                                RANGE_LIST_NODE **out) {
  if (out != nullptr) *out = nullptr;
  if (list == nullptr || range_empty(range) || list_empty(list)) return QV_SUCCESS;
  const uint64_t s = range->index, e = range_end(*range);
  if (range_end(list->tail->range) <= s) {
    if (out != nullptr) *out = list->tail;
    return QV_SUCCESS;
  }

  RANGE_LIST_NODE *node = walk_start(list, hint, s);
  while (node != nullptr) {
    const uint64_t a = node->range.index, b = range_end(node->range);
    RANGE_LIST_NODE *next = node->next;
    if (a >= e) {
      if (out != nullptr) *out = node->prev;
      return QV_SUCCESS;
    }
    if (b <= s) {
      node = next;
      continue;
    }
    if (a <= s && e <= b) {  // the range lies inside this node
      RANGE_LIST_NODE *result = node;
      if (a == s && e == b) {
        result = next;
        range_list_erase(list, node);
      } else if (a == s) {
        set_range(list, node, e, b);
      } else if (e == b) {
        set_range(list, node, a, s);
      } else {
        RANGE left = {uint32_t(a), uint32_t(s - a)};
        QV_CHECK_VALUE(add_range_to_list(list, &left, node));
        set_range(list, node, e, b);
      }
      if (out != nullptr) *out = result;
      return QV_SUCCESS;
    }
    if (a <= s) {  // the range covers this node's tail and goes on
      if (a == s) {
        range_list_erase(list, node);
      } else {
        set_range(list, node, a, s);
      }
      node = next;
      continue;
    }
    if (e < b) {  // the range covers this node's head
      set_range(list, node, e, b);
      if (out != nullptr) *out = node;
      return QV_SUCCESS;
    }
    if (e == b) {
      if (out != nullptr) *out = node->prev;
      range_list_erase(list, node);
      return QV_SUCCESS;
    }
    range_list_erase(list, node);  // the range covers the whole node and goes on
    node = next;
  }
  return QV_SUCCESS;
}

int32_t range_list_delete_range_list(RANGE_LIST *list, const RANGE_LIST *other) {
  if (list == nullptr || other == nullptr) return QV_SUCCESS;
  if (list == other) return range_list_clear(list);
  RANGE_LIST_NODE *hint = nullptr;
  for (const RANGE_LIST_NODE *n = other->head; n != nullptr; n = n->next) {
    QV_CHECK_VALUE(range_list_delete_range(list, &n->range, hint, &hint));
  }
  return QV_SUCCESS;
}

int32_t range_list_adjust(RANGE_LIST *list, const RANGE_LIST *other) {
  if (list == nullptr || list == other || list_empty(list)) return QV_SUCCESS;
  if (list_empty(other)) return range_list_clear(list);

  RANGE_LIST_NODE *p = list->head;
  const RANGE_LIST_NODE *q = other->head;
  while (p != nullptr) {
    if (q == nullptr) {  // nothing of `other` is left: drop the rest of the list
      RANGE_LIST_NODE *next = p->next;
      range_list_erase(list, p);
      p = next;
      continue;
    }
    uint64_t pa = p->range.index;
    const uint64_t pb = range_end(p->range);
    const uint64_t qa = q->range.index, qb = range_end(q->range);
    if (pa >= qb) {
      q = q->next;
      continue;
    }
    if (qa >= pb) {
      RANGE_LIST_NODE *next = p->next;
      range_list_erase(list, p);
      p = next;
      continue;
    }
    if (pa < qa) {
      pa = qa;
      set_range(list, p, pa, pb);
    }
    if (pb <= qb) {
      p = p->next;
      continue;
    }
    // p passes q's end: keep p up to q's end, and carry the rest of p on to the next q.
    const RANGE_LIST_NODE *qn = q->next;
    if (qn == nullptr || pb <= qn->range.index) {
      set_range(list, p, pa, qb);
      p = p->next;
      q = qn;
      continue;
    }
    RANGE rest = {qn->range.index, uint32_t(pb - qn->range.index)};
    QV_CHECK_VALUE(add_range_to_list(list, &rest, p->next));
    set_range(list, p, pa, qb);
    p = p->next;
    q = qn;
  }
  return QV_SUCCESS;
}

int32_t get_range_list_overlap_list(const RANGE_LIST *a, const RANGE_LIST *b, RANGE_LIST *out) {
  if (a == nullptr || b == nullptr || out == nullptr) return -1;
  if (out == a) return range_list_adjust(out, b);
  if (out == b) return range_list_adjust(out, a);
  range_list_clear(out);
  const RANGE_LIST_NODE *x = a->head, *y = b->head;
  RANGE_LIST_NODE *hint = nullptr;
  while (x != nullptr && y != nullptr) {
    const uint64_t xa = x->range.index, xb = range_end(x->range);
    const uint64_t ya = y->range.index, yb = range_end(y->range);
    if (xb <= ya) {
      x = x->next;
      continue;
    }
    if (yb <= xa) {
      y = y->next;
      continue;
    }
    const uint64_t start = xa > ya ? xa : ya, end = xb < yb ? xb : yb;
    RANGE piece = {uint32_t(start), uint32_t(end - start)};
    QV_CHECK_VALUE(range_list_add_range(out, &piece, hint, &hint));
    if (xb <= yb) {
      x = x->next;
    } else {
      y = y->next;
    }
  }
  return QV_SUCCESS;
}

int32_t range_list_is_relevant(const RANGE_LIST *list, const RANGE *range) {
  if (list == nullptr || range_empty(range)) return 0;
  const uint64_t e = range_end(*range);
  const RANGE_LIST_NODE *n = first_ending_after(list, range->index);
  return n != nullptr && n->range.index < e ? 1 : 0;
}

int32_t range_list_is_include(const RANGE_LIST *list, const RANGE *range) {
  if (list == nullptr || range_empty(range)) return 0;
  const RANGE_LIST_NODE *n = floor_node(list, range->index);
  return n != nullptr && range_end(*range) <= range_end(n->range) ? 1 : 0;
}

int32_t range_list_is_head_relevant(const RANGE_LIST *list, const RANGE *range) {
  if (range_empty(range)) return 0;
  if (list == nullptr) return 2;
  const uint64_t s = range->index, e = range_end(*range);
  const RANGE_LIST_NODE *n = first_ending_after(list, s);
  if (n == nullptr || n->range.index >= e) return 2;
  if (n->range.index > s) return 2;  // the first overlapping node starts after the range
  return e < range_end(n->range) ? 0 : 1;
}

int32_t range_list_is_contained(const RANGE_LIST *list, const RANGE_LIST *sub) {
  if (list_empty(sub)) return 1;
  if (list_empty(list)) return 0;
  for (const RANGE_LIST_NODE *n = sub->head; n != nullptr; n = n->next) {
    if (!range_list_is_include(list, &n->range)) return 0;
  }
  return 1;
}

int32_t range_list_is_contained2(const RANGE_LIST *list, const RANGE_LIST *sub) {
  if (list_empty(sub)) return 1;
  if (list_empty(list)) return 0;
  if (list->head == list->tail) {
    return sub->head->range.index >= list->head->range.index &&
                   range_end(sub->tail->range) <= range_end(list->head->range)
               ? 1
               : 0;
  }
  const RANGE_LIST_NODE *l = list->head, *n = sub->head;
  while (n != nullptr) {
    if (l == nullptr) return 0;
    const uint64_t la = l->range.index, lb = range_end(l->range);
    const uint64_t s = n->range.index, e = range_end(n->range);
    if (s < la) return 0;
    if (e <= lb) {
      n = n->next;
    } else if (s < lb) {
      return 0;
    } else {
      l = l->next;
    }
  }
  return 1;
}

RANGE range_list_get_first_overlap_range(const RANGE_LIST *list, const RANGE *range) {
  if (list == nullptr || range_empty(range)) return RANGE{0, 0};
  const RANGE_LIST_NODE *n = first_ending_after(list, range->index);
  return n != nullptr ? relevant_range(&n->range, range) : RANGE{0, 0};
}

RANGE relevant_range(const RANGE *a, const RANGE *b) {
  if (range_empty(a) || range_empty(b)) return RANGE{0, 0};
  const uint64_t start = a->index > b->index ? a->index : b->index;
  const uint64_t ea = range_end(*a), eb = range_end(*b);
  const uint64_t end = ea < eb ? ea : eb;
  if (end <= start) return RANGE{0, 0};
  return RANGE{uint32_t(start), uint32_t(end - start)};
}

uint32_t range_list_get_max_node(const RANGE_LIST *list, RANGE_LIST_NODE **node) {
  *node = nullptr;
  uint32_t best = 0;
  if (list == nullptr) return 0;
  for (RANGE_LIST_NODE *n = list->head; n != nullptr; n = n->next) {
    if (*node == nullptr || n->range.num > best) {
      *node = n;
      best = n->range.num;
    }
  }
  return best;
}

int32_t range_list_get_lasted_node(const RANGE_LIST *list, uint32_t index, RANGE_LIST_NODE **node) {
  *node = nullptr;
  if (list == nullptr) return QV_SUCCESS;
  RANGE_LIST_NODE *n = floor_node(list, index);
  if (n == nullptr) {
    *node = list->head;
  } else {
    *node = n->range.index == index ? n : n->next;
  }
  return QV_SUCCESS;
}

uint32_t range_list_get_rand_node(const RANGE_LIST *list, RANGE_LIST_NODE **node) {
  *node = nullptr;
  if (list_empty(list) || list->node_num == 0) return 0;
  uint32_t steps = uint32_t(qv_rand()) % list->node_num;
  RANGE_LIST_NODE *n = list->head;
  while (steps-- > 0 && n->next != nullptr) n = n->next;
  *node = n;
  return n->range.num;
}

uint32_t get_data_unit_size(void) {
  return g_data_unit_size;
}

uint32_t compute_unit_num(uint64_t length) {
  return uint32_t(length / g_data_unit_size + (length % g_data_unit_size != 0 ? 1 : 0));
}

uint64_t get_data_pos_from_index(uint32_t index) {
  return uint64_t(index) * g_data_unit_size;
}

RANGE pos_length_to_range(uint64_t position, uint64_t length, uint64_t file_size) {
  if (position >= file_size || length == 0) return RANGE{0, 0};
  if (length > file_size - position) length = file_size - position;
  const uint64_t unit = g_data_unit_size;
  const uint64_t first = position / unit, last = (position + length - 1) / unit;
  return RANGE{uint32_t(first), uint32_t(last - first + 1)};
}

RANGE pos_length_to_range2(uint64_t position, uint64_t length, uint64_t file_size) {
  if (position >= file_size || length == 0) return RANGE{0, 0};
  if (length > file_size - position) length = file_size - position;
  const uint64_t unit = g_data_unit_size;
  const uint64_t first = (position + unit - 1) / unit;
  const uint64_t stop = position + length;
  const uint64_t end = stop == file_size ? (stop + unit - 1) / unit : stop / unit;
  return RANGE{uint32_t(first), end > first ? uint32_t(end - first) : 0};
}

uint64_t range_to_length(const RANGE *range, uint64_t file_size) {
  if (range == nullptr) return 0;
  const uint64_t unit = g_data_unit_size;
  uint64_t length = uint64_t(range->num) * unit;
  if (file_size != 0) {
    const uint64_t start = uint64_t(range->index) * unit;
    if (start >= file_size) return 0;
    if (start + length > file_size) length = file_size - start;
  }
  return length;
}
