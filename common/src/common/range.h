// Range lists: the download engine's vocabulary for parts of a file, counted in data units.
//
// A RANGE is a run of whole units [index, index + num). A RANGE_LIST is a sorted set of disjoint
// ranges kept in a doubly linked list whose invariant every operation here preserves: nodes in
// increasing `index` order, each non-empty, and each node's end strictly before the next node's
// `index` (ranges that touch are merged), and `total_num` the sum of the nodes' num. Callers may
// walk the nodes through `head` and `next`; only the functions here change them.
//
// A list that reaches RANGE_LIST_TREE_FROM nodes also keeps its nodes in a search tree (a treap
// in list order, through `left`, `right` and `parent`), so finding the node of a unit, and so
// every question and every add or delete without a hint, costs the tree's depth instead of a
// walk from the head: a download's written ranges have thousands of nodes while its units
// arrive out of order. The tree is kept by every operation from then on; a list emptied or
// cleared drops it.
//
// No locks: a list belongs to one thread at a time (in the engine, the frame thread). Nodes and
// list records come from two slabs made by init_range_module; without them no node can be had
// (1025). Functions return 0 unless they name another result; a missing or empty range means
// "nothing" everywhere.
#pragma once
#include "common/qv_define.h"

#define DATA_UNIT_SIZE_DEFAULT 16384
#define MIN_RANGE_NODE_NUM_DEFAULT 4096
#define MIN_RANGE_LIST_NUM_DEFAULT 256
#define RANGE_LIST_TREE_FROM 16

struct RANGE {
  uint32_t index;  // first unit
  uint32_t num;    // number of units; 0 is empty
};

struct RANGE_LIST_NODE {
  RANGE range;
  RANGE_LIST_NODE *next;
  RANGE_LIST_NODE *prev;
  // The search tree's links and the node's heap priority; unused while the list has no tree.
  RANGE_LIST_NODE *left;
  RANGE_LIST_NODE *right;
  RANGE_LIST_NODE *parent;
  uint32_t priority;
};

struct RANGE_LIST {
  uint32_t node_num;
  uint32_t total_num;  // the nodes' num summed, kept by every operation that changes a node
  RANGE_LIST_NODE *head;
  RANGE_LIST_NODE *tail;
  RANGE_LIST_NODE *root;  // the search tree over every node, or null while the list has none
};

// Module and storage. init reads "range.data_unit_size", "range.min_range_node_num" and
// "range.min_range_list_num" from the settings (recording the defaults when absent; a value
// below 1 keeps the default) and creates the node and list slabs unless they exist. A slab
// error is returned (0x0FFFFFFF as -1).
int32_t init_range_module(void);
int32_t uninit_range_module(void);
// A list record from the list slab, not initialised (run range_list_init). 1025 when none.
int32_t alloc_range_list(RANGE_LIST **list);
// Gives the record back; clear its nodes first.
int32_t free_range_list(RANGE_LIST *list);

int32_t range_list_init(RANGE_LIST *list);
// Gives every node back and leaves the list empty.
int32_t range_list_clear(RANGE_LIST *list);
uint32_t range_list_size(const RANGE_LIST *list);
// Sum of the nodes' num (kept with the list: no walk).
uint32_t range_list_get_total_num(const RANGE_LIST *list);
int32_t range_list_get_head_node(const RANGE_LIST *list, RANGE_LIST_NODE **node);
int32_t range_list_get_tail_node(const RANGE_LIST *list, RANGE_LIST_NODE **node);
// REQUIRES: node is a node of list.
int32_t range_list_get_next_node(const RANGE_LIST *list, RANGE_LIST_NODE *node,
                                 RANGE_LIST_NODE **next);
// Debugging dumps; silent.
int32_t out_put_range_list(const RANGE_LIST *list);
int32_t force_out_put_range_list(const RANGE_LIST *list);

// Links a new node holding a copy of range in front of `before` (at the tail when null), with no
// merging or order check: the caller guarantees the place. 1025 when no node can be had.
int32_t add_range_to_list(RANGE_LIST *list, const RANGE *range, RANGE_LIST_NODE *before);
// Unlinks the node and gives it back; node_num never goes below 0.
int32_t range_list_erase(RANGE_LIST *list, RANGE_LIST_NODE *node);

// Hints: `hint` (may be null) is a node of the same list where the walk starts instead of the
// head; it must not lie after the place of the range. `out` (may be null) receives a node that
// is a valid hint for a following range that starts at or after this one's end, so walking a
// sorted set of ranges and chaining out into hint costs one pass over the list.

// Union with one range. 1025 (list unchanged) when a new node is needed and none can be had.
int32_t range_list_add_range(RANGE_LIST *list, const RANGE *range, RANGE_LIST_NODE *hint,
                             RANGE_LIST_NODE **out);
int32_t range_list_add_range_list(RANGE_LIST *list, const RANGE_LIST *other);
// Clears destination, then adds all of source (nothing happens when they are the same list).
int32_t range_list_cp_range_list(const RANGE_LIST *source, RANGE_LIST *destination);
// Difference with one range. 1025 (list unchanged) when a split can get no node.
int32_t range_list_delete_range(RANGE_LIST *list, const RANGE *range, RANGE_LIST_NODE *hint,
                                RANGE_LIST_NODE **out);
int32_t range_list_delete_range_list(RANGE_LIST *list, const RANGE_LIST *other);
// Intersection in place: keeps in list only the units also in other (an empty other empties
// list). 1025 when a split can get no node; the list keeps its invariant.
int32_t range_list_adjust(RANGE_LIST *list, const RANGE_LIST *other);
// Clears out and fills it with the intersection of a and b (out may be a or b). -1 for a null
// list.
int32_t get_range_list_overlap_list(const RANGE_LIST *a, const RANGE_LIST *b, RANGE_LIST *out);

// Questions (1 yes, 0 no).
// Some node shares at least one unit with range.
int32_t range_list_is_relevant(const RANGE_LIST *list, const RANGE *range);
// Every unit of range is in the list.
int32_t range_list_is_include(const RANGE_LIST *list, const RANGE *range);
// 0 for an empty range; 2 when the range's first unit is not in the list; otherwise 0 when the
// range ends strictly inside the node holding its first unit, 1 when it reaches or passes that
// node's end.
int32_t range_list_is_head_relevant(const RANGE_LIST *list, const RANGE *range);
// Every unit of sub is in list (1 for an empty sub, else 0 for an empty list).
int32_t range_list_is_contained(const RANGE_LIST *list, const RANGE_LIST *sub);
// The same answer in one merged walk.
int32_t range_list_is_contained2(const RANGE_LIST *list, const RANGE_LIST *sub);
// The overlap of range with the first node sharing a unit with it; {0, 0} when none.
RANGE range_list_get_first_overlap_range(const RANGE_LIST *list, const RANGE *range);
// The overlap of two ranges; {0, 0} when they share no unit (touching ranges share none).
RANGE relevant_range(const RANGE *a, const RANGE *b);
// The first node with the greatest num, and that num; null and 0 for an empty list.
uint32_t range_list_get_max_node(const RANGE_LIST *list, RANGE_LIST_NODE **node);
// The first node whose index is at least `index`, or null.
int32_t range_list_get_lasted_node(const RANGE_LIST *list, uint32_t index, RANGE_LIST_NODE **node);
// A node chosen with qv_rand, and its num; null and 0 for an empty list.
uint32_t range_list_get_rand_node(const RANGE_LIST *list, RANGE_LIST_NODE **node);

// Conversions between bytes (u64) and units.
uint32_t get_data_unit_size(void);
// Units needed for length bytes, rounded up.
uint32_t compute_unit_num(uint64_t length);
uint64_t get_data_pos_from_index(uint32_t index);
// Every unit the bytes [position, position + length) touch, the length cut at the file's end;
// {0, 0} when position >= file_size or length is 0.
RANGE pos_length_to_range(uint64_t position, uint64_t length, uint64_t file_size);
// The units the bytes cover wholly (the file's partial last unit counts as covered when the
// bytes reach the file's end); {0, 0} when position >= file_size or length is 0.
RANGE pos_length_to_range2(uint64_t position, uint64_t length, uint64_t file_size);
// Bytes of range: num units, cut at file_size when it is non-zero (0 for a range that starts at
// or past the file's end).
uint64_t range_to_length(const RANGE *range, uint64_t file_size);
