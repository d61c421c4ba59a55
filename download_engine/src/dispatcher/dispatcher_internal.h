// What the dispatcher's files share: the download map of one cycle, the pipe classes, the
// hand-over of a range to a pipe and the range helpers. Engine thread only.
#pragma once
#include <map>
#include <vector>

#include "dispatcher/dispatcher.h"

// One key of the download map.
struct DS_ITEM {
  uint32_t _busy_start = 0;   // a downloading pipe's range starts here
  uint32_t _closed = 0;       // the stretch from here to the next key is not handed out
  uint32_t _start_count = 0;  // times marked closed
  std::vector<PIPE_INFO *> _ending_pipes;  // pipes whose current range ends here
};
typedef std::map<uint32_t, DS_ITEM> DS_MAP;

typedef std::vector<PIPE_INFO *> DS_PIPES;

// The classes of one cycle; peer and CDN pipes go to busy_peer, free_peer or partial.
struct DS_CLASSES {
  DS_PIPES busy_a, busy_b, busy_n, free_a, free_b, free_n, busy_peer, free_peer, partial;
  RANGE_LIST correcting;   // correcting ranges of busy pipes
  RANGE_LIST downloading;  // download ranges of busy pipes without a correcting range
  RANGE_LIST held;         // ranges of pipes connecting again to fetch them: not handed out
  DS_CLASSES();
  ~DS_CLASSES();
};

// Ranges handed out in one cycle, freed at its end.
struct DS_LIST {
  RANGE_LIST list;
  DS_LIST() { range_list_init(&list); }
  ~DS_LIST() { range_list_clear(&list); }
};

uint64_t ds_file_size(DISPATCHER *ds);
uint32_t ds_file_units(DISPATCHER *ds);
uint32_t ds_now(void);
uint64_t range_end(const RANGE &r);

// Gives the range to the pipe: 1 when given (or nothing to give), 0 when the pipe's can-download
// ranges hold it in no single node or the range lies wholly past the file's end. A range reaching
// past the file's units is cut at them.
int32_t ds_assigned_range_to_pipe(DISPATCHER *ds, PIPE_INFO *pipe, const RANGE &range);
// Continues a pipe after its current download range up to new_end: the pipe is given its range
// from the download start through new_end, so a pipe that replaces its ranges in place keeps the
// rest of the one it fetches.
int32_t ds_continue_pipe(DISPATCHER *ds, PIPE_INFO *pipe, uint64_t new_end);

// Adds to out the ranges of the task's pipes (but `except`) that connect again to fetch them.
void ds_held_ranges(DISPATCHER *ds, PIPE_INFO *except, RANGE_LIST *out);

// After the far part of a range was handed to `taker`: the server pipe whose range that part
// ends is given its range up to where the part begins, at once. Left until the next cycle, it
// fetched on into the part as well.
void ds_trim_split_owner(DISPATCHER *ds, PIPE_INFO *taker, const RANGE &given);

void download_map_update_item(DS_MAP *map, uint32_t unit, uint32_t busy_start, uint32_t closed,
                              PIPE_INFO *pipe, uint32_t set_closed);

// Classifies the pipes of one list. peer: the peer classes. origin_only: no partial class, and
// only pipes whose resource is the origin. now: 0 outside VOD cycles.
void ds_build_pipe_list_map(DISPATCHER *ds, DS_MAP *map, LIST *pipes, const RANGE_LIST *needed,
                            DS_CLASSES *classes, bool peer, bool origin_cycle, uint32_t now);

// Corrections of one cycle: takes out of needed what is corrected or cannot be.
void ds_do_corrections(DISPATCHER *ds, DS_MAP *map, DS_CLASSES *classes, RANGE_LIST *needed);

// The next free pipe in the order free A, free peers, free B; null when none.
PIPE_INFO *ds_get_data_pipe(DS_CLASSES *classes);

bool ds_pipe_is_peer(PIPE_INFO *pipe);
uint32_t ds_vod_rate(PIPE_INFO *pipe);
// Records the head unit and its time.
void ds_set_head(DISPATCHER *ds, uint32_t unit, uint32_t time);

// Cycle bodies (dispatcher_cycle.cpp, dispatcher_vod.cpp).
void ds_dispatch_at_no_filesize(DISPATCHER *ds);
void ds_dispatch_at_origin_res(DISPATCHER *ds);
void ds_dispatch_at_muti_res(DISPATCHER *ds, bool vod);
int32_t ds_dispatch_at_pipe_normal(DISPATCHER *ds, PIPE_INFO *pipe);
int32_t ds_dispatch_at_pipe_vod(DISPATCHER *ds, PIPE_INFO *pipe);
int32_t ds_is_pipe_should_change_range(PIPE_INFO *pipe, const RANGE &range);
