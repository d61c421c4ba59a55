// SET and MAP: red-black trees of user pointers ordered by a comparator; a MAP holds PAIRs.
// The header node is the end iterator and the nil leaf. No locks: each tree is used by one thread
// at a time, and maps on different threads share nothing.
//
// A map's finds, inserts and erases by key compare keys with the map's key comparator. The inner
// SET's comparator compares two PAIRs by key with the key comparator of the last map that the
// calling thread searched or inserted into (a per-thread slot), so a caller that calls it
// directly does so after an operation on that map.
//
// A map's node and its copy of the caller's PAIR are one item of the map slab, so a map's inner
// SET is walked and read but never given to the set_* functions that insert, erase or clear.
//
// Walk: for (SET_ITERATOR it = SET_BEGIN(s); it != SET_END(s); it = SET_NEXT(s, it)) ...
#pragma once
#include "common/qv_define.h"

// Negative when a orders before b, 0 when equal, positive after. The tree passes the searched or
// new element first and the element in the tree second.
typedef int32_t (*data_comparator)(void *a, void *b);

struct SET_NODE {
  void *_data;
  SET_NODE *_left;
  SET_NODE *_right;
  SET_NODE *_parent;
  int32_t _color;  // 1 red, 0 black
};
typedef SET_NODE *SET_ITERATOR;
typedef SET_NODE *MAP_ITERATOR;

struct SET {
  uint32_t _size;
  data_comparator _comp;
  SET_NODE _set_nil;  // left: leftmost, right: root, parent: rightmost
};

struct PAIR {
  void *_key;
  void *_value;
};

struct MAP {
  SET _inner_set;
  data_comparator _comp_key;
};

#define SET_BEGIN(set) ((set)._set_nil._left)
#define SET_END(set) (&(set)._set_nil)
#define SET_NEXT(set, it) successor(&(set), (it))
#define SET_DATA(it) ((it)->_data)
#define MAP_BEGIN(map) SET_BEGIN((map)._inner_set)
#define MAP_END(map) SET_END((map)._inner_set)
#define MAP_NEXT(map, it) successor(&(map)._inner_set, (it))
#define MAP_KEY(it) (((PAIR *)(it)->_data)->_key)
#define MAP_VALUE(it) (((PAIR *)(it)->_data)->_value)

int32_t set_init(SET *set, data_comparator comp);
uint32_t set_size(const SET *set);
int32_t set_insert_node(SET *set, void *data);
int32_t set_find_iterator(SET *set, void *data, SET_ITERATOR *it);
int32_t set_find_node(SET *set, void *data, void **found);
int32_t set_erase_iterator(SET *set, SET_ITERATOR it);
int32_t set_erase_node(SET *set, void *data);
int32_t set_clear(SET *set);

int32_t map_init(MAP *map, data_comparator key_comp);
uint32_t map_size(const MAP *map);
int32_t map_insert_node(MAP *map, const PAIR *pair);
int32_t map_find_iterator(MAP *map, void *key, MAP_ITERATOR *it);
int32_t map_find_node(MAP *map, void *key, void **value);
int32_t map_erase_iterator(MAP *map, MAP_ITERATOR it);
int32_t map_erase_node(MAP *map, void *key);
int32_t map_clear(MAP *map);

SET_NODE *successor(SET *tree, SET_NODE *node);
SET_NODE *predecessor(SET *tree, SET_NODE *node);

int32_t set_alloctor_init(void);
int32_t set_alloctor_uninit(void);
int32_t map_alloctor_init(void);
int32_t map_alloctor_uninit(void);

// Ready-made comparators for keys that are integers stored in the pointer or C strings.
int32_t set_int_compare(void *a, void *b);
int32_t set_str_compare(void *a, void *b);
