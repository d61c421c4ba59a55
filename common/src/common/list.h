// LIST: a circular doubly linked list of user pointers whose head is its own end marker.
// Nodes come from the list slab; the list never frees the data its nodes point to.
// Not thread-safe: one thread at a time.
//
// Walk: for (LIST_NODE *n = LIST_BEGIN(l); n != LIST_END(l); n = LIST_NEXT(n)) use n->_data;
#pragma once
#include "common/qv_define.h"

struct LIST_NODE {
  void *_data;
  LIST_NODE *_pre_node;
  LIST_NODE *_nxt_node;
};

// The head: its first three fields are a node with null data (the end marker).
struct LIST {
  LIST_NODE _head;
  uint32_t _list_size;
};

#define LIST_BEGIN(list) ((list)._head._nxt_node)
#define LIST_RBEGIN(list) ((list)._head._pre_node)
#define LIST_END(list) (&(list)._head)
#define LIST_NEXT(node) ((node)->_nxt_node)
#define LIST_PRE(node) ((node)->_pre_node)
#define LIST_VALUE(node) ((node)->_data)

int32_t list_init(LIST *list);
uint32_t list_size(const LIST *list);
int32_t list_push(LIST *list, void *data);
// Inserts before `node`; before the head means at the end.
int32_t list_insert(LIST *list, void *data, LIST_NODE *node);
// Empty list: *data null and 0.
int32_t list_pop(LIST *list, void **data);
// 1374 for the head.
int32_t list_erase(LIST *list, LIST_NODE *node);
int32_t list_clear(LIST *list);
int32_t list_cat_and_clear(LIST *list, LIST *other);
int32_t list_swap(LIST *list, LIST *other);

int32_t list_alloctor_init(void);
int32_t list_alloctor_uninit(void);
