// LIST: circular doubly linked list whose head is the end marker.
#include "common/list.h"

#include "common/mempool_old.h"

namespace {

// Null before list_alloctor_init and after list_alloctor_uninit; new_node picks its allocator by
// this.
SLAB *g_list_slab = nullptr;

// Nodes come from the list slab once vz_os_init has made it, from qv_malloc before that.
int32_t new_node(LIST_NODE **node) {
  void *mem = nullptr;
  int32_t ret = g_list_slab != nullptr ? mpool_get_slip(g_list_slab, &mem)
                                       : qv_malloc(sizeof(LIST_NODE), &mem);
  *node = static_cast<LIST_NODE *>(mem);
  return qv_map_ret(ret);
}

void delete_node(LIST_NODE *node) {
  mpool_free_slip(g_list_slab, node);
}

// The new node copies its neighbours before where->_pre_node is overwritten. An empty list needs
// no special case, as its head is its own neighbour on both sides.
void link_before(LIST_NODE *node, LIST_NODE *where) {
  node->_nxt_node = where;
  node->_pre_node = where->_pre_node;
  where->_pre_node->_nxt_node = node;
  where->_pre_node = node;
}

void unlink(LIST_NODE *node) {
  node->_pre_node->_nxt_node = node->_nxt_node;
  node->_nxt_node->_pre_node = node->_pre_node;
}

// Points the first and last nodes back at `list`'s own head after its contents moved.
void relink_ends(LIST *list) {
  // After a swap an empty list's links still name the other list's head, so they must be turned
  // back to its own.
  if (list->_list_size == 0) {
    list->_head._nxt_node = list->_head._pre_node = &list->_head;
    return;
  }
  list->_head._nxt_node->_pre_node = &list->_head;
  list->_head._pre_node->_nxt_node = &list->_head;
}

}  // namespace

// Must run before any other use, since insertion follows the head's links. It frees nothing;
// list_clear does that for a list with nodes.
int32_t list_init(LIST *list) {
  list->_head._data = nullptr;
  list->_head._pre_node = list->_head._nxt_node = &list->_head;
  list->_list_size = 0;
  return QV_SUCCESS;
}

uint32_t list_size(const LIST *list) {
  return list == nullptr ? 0 : list->_list_size;
}

int32_t list_push(LIST *list, void *data) {
  // Adds at the end while list_pop takes from the front, so the two together make a first-in,
  // first-out queue.
  return list_insert(list, data, &list->_head);
}

int32_t list_insert(LIST *list, void *data, LIST_NODE *node) {
  LIST_NODE *n = nullptr;
  // A failed allocation returns before any link or the size changes.
  QV_CHECK_VALUE(new_node(&n));
  n->_data = data;
  link_before(n, node);
  ++list->_list_size;
  return QV_SUCCESS;
}

int32_t list_pop(LIST *list, void **data) {
  *data = nullptr;
  // An empty list and a stored null pointer look the same to the caller; list_size tells them
  // apart.
  if (list->_list_size == 0) return QV_SUCCESS;
  LIST_NODE *first = list->_head._nxt_node;
  *data = first->_data;
  unlink(first);
  --list->_list_size;
  delete_node(first);
  return QV_SUCCESS;
}

int32_t list_erase(LIST *list, LIST_NODE *node) {
  // The head is part of LIST, not an allocated node. Any other node must belong to this list,
  // because this list's size is reduced.
  if (node == &list->_head) return QV_ERR_END_MARKER;
  unlink(node);
  --list->_list_size;
  delete_node(node);
  return QV_SUCCESS;
}

int32_t list_clear(LIST *list) {
  LIST_NODE *n = list->_head._nxt_node;
  while (n != &list->_head) {
    // The link is read before the node holding it is freed.
    LIST_NODE *next = n->_nxt_node;
    delete_node(n);
    n = next;
  }
  return list_init(list);
}

int32_t list_cat_and_clear(LIST *list, LIST *other) {
  // Joining a list to itself would end in list_init dropping its nodes; an empty one has only its
  // head to offer as first and last.
  if (other == list || other->_list_size == 0) return QV_SUCCESS;
  LIST_NODE *first = other->_head._nxt_node;
  LIST_NODE *last = other->_head._pre_node;
  // Moves the whole chain by four link changes, without allocating: [A, B] and [C] become [A, B,
  // C] and an empty list.
  first->_pre_node = list->_head._pre_node;
  list->_head._pre_node->_nxt_node = first;
  last->_nxt_node = &list->_head;
  list->_head._pre_node = last;
  list->_list_size += other->_list_size;
  return list_init(other);
}

int32_t list_swap(LIST *list, LIST *other) {
  LIST_NODE head = list->_head;
  uint32_t size = list->_list_size;
  list->_head._nxt_node = other->_head._nxt_node;
  list->_head._pre_node = other->_head._pre_node;
  list->_list_size = other->_list_size;
  other->_head._nxt_node = head._nxt_node;
  other->_head._pre_node = head._pre_node;
  other->_list_size = size;
  // The outer nodes still point at the head they came from; without this a walk would miss its end
  // marker.
  relink_ends(list);
  relink_ends(other);
  return QV_SUCCESS;
}

int32_t list_alloctor_init(void) {
  if (g_list_slab != nullptr) return QV_SUCCESS;
  return qv_map_ret(mpool_create_slab(sizeof(LIST_NODE), 4096, nullptr, &g_list_slab));
}

int32_t list_alloctor_uninit(void) {
  SLAB *slab = g_list_slab;
  // Cleared before the slab is destroyed, so later nodes come from qv_malloc.
  g_list_slab = nullptr;
  return slab == nullptr ? QV_SUCCESS : qv_map_ret(mpool_destory_slab(slab));
}
