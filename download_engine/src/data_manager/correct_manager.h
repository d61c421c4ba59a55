// The correction side of block verification, kept in each task's data manager:
// - range_manager: which units each resource delivered, so a failed block can be blamed;
// - correct_manager: the blocks that failed their check (error blocks), whom they were blamed
//   on, when to give a block up and when to trust the origin server alone; and the priority
//   ranges the dispatcher fetches first.
//
// Threads: the engine (frame) thread only.
#pragma once
#include "common/list.h"
#include "common/range.h"
#include "connect_manager/resource.h"

// Results of correct_manager_add_error_block.
#define CM_CORRECT_SEVERAL_SOURCES -1  // nobody blamed
#define CM_CORRECT_RETRY -2
#define CM_CORRECT_TRUST_ORIGIN -3
#define CM_CORRECT_GIVE_UP -4

// Error block states.
#define ERROR_BLOCK_SEVERAL 0
#define ERROR_BLOCK_RETRYING 1
#define ERROR_BLOCK_TO_ORIGIN 2

struct RANGE_MANAGER {
  void *_map;  // resource pointer -> units it delivered (compared by address)
};

int32_t init_range_manager(RANGE_MANAGER *manager);
int32_t unit_range_manager(RANGE_MANAGER *manager);
int32_t put_range_record(RANGE_MANAGER *manager, RESOURCE *resource, const RANGE *range);
int32_t range_manager_erase_resource(RANGE_MANAGER *manager, RESOURCE *resource);
// Erases the range from every resource's record except keep (may be null).
int32_t range_manager_erase_range(RANGE_MANAGER *manager, const RANGE *range, RESOURCE *keep);
int32_t get_range_from_res(RANGE_MANAGER *manager, RESOURCE *resource, RANGE_LIST *out);
int32_t range_is_all_from_res(RANGE_MANAGER *manager, RESOURCE *resource, const RANGE *range);
// Pushes on out (a LIST of RESOURCE pointers) every resource whose units overlap the range.
int32_t get_res_from_range(RANGE_MANAGER *manager, const RANGE *range, LIST *out);

struct ERROR_BLOCK {
  RANGE _range;
  uint32_t _error_times;
  uint32_t _state;  // ERROR_BLOCK_*
  LIST _resources;  // RESOURCE pointers that delivered data in it, each once
  // The resources blamed for it: those that were its only source when it failed, each once. A
  // failure with several sources blames nobody, so those sources may still correct it.
  LIST _blamed;
};

struct CORRECT_MANAGER {
  LIST _error_blocks;  // ERROR_BLOCK pointers in increasing order of first unit
  RANGE_LIST _prority_ranges;
  RESOURCE *_origin_res;
};

// Reads the "correct_manager." settings (recording the defaults when absent).
int32_t get_correct_manager_cfg_parameter(void);
uint32_t correct_manager_max_correct_times(void);

int32_t init_correct_manager(CORRECT_MANAGER *manager);
int32_t unit_correct_manager(CORRECT_MANAGER *manager);
int32_t clear_error_block_list(LIST *error_blocks);
int32_t correct_manager_set_origin_res(CORRECT_MANAGER *manager, RESOURCE *origin);
int32_t correct_manager_is_origin_resource(CORRECT_MANAGER *manager, RESOURCE *resource);
// Records a failure of the block range delivered by resources (a LIST of RESOURCE pointers):
// CM_CORRECT_* or an allocation error (the block then not recorded).
int32_t correct_manager_add_error_block(CORRECT_MANAGER *manager, const RANGE *range,
                                        LIST *resources);
int32_t correct_manager_erase_error_block(LIST *error_blocks, const RANGE *range);
int32_t correct_manager_erase_abandon_res(LIST *error_blocks, RESOURCE *resource);
// Counts a failed check against the resource and gives it up (state 2) at its limit.
int32_t correct_manager_inc_res_error_times(RESOURCE *resource);
int32_t correct_manager_add_prority_range_list(CORRECT_MANAGER *manager, const RANGE_LIST *list);
int32_t correct_manager_del_prority_range_list(CORRECT_MANAGER *manager, const RANGE_LIST *list);
int32_t correct_manager_clear_prority_range_list(CORRECT_MANAGER *manager);
int32_t get_error_block_range_list(LIST *error_blocks, RANGE_LIST *out);
// Marks error blocks inside the ranges as not correctable (error times above the maximum).
int32_t set_cannot_correct_error_block(LIST *error_blocks, const RANGE *range);
int32_t set_cannot_correct_error_block_list(LIST *error_blocks, const RANGE_LIST *list);
ERROR_BLOCK *correct_manager_find_error_block(LIST *error_blocks, const RANGE *range);
