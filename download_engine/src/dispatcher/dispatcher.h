// dispatcher: decides which pipe of a task fetches which range of the file. It runs a cycle every
// "dispatcher.dispatcher_time_interval_s" seconds, an immediate cycle when the data manager asks
// for one, and a per-pipe dispatch when a pipe finished its range. What is needed, what is urgent
// and which blocks failed their check come from the data manager through the seven callbacks of
// DM_DISPATCHER_INFO; the pipes come from the task's connect manager; a pipe gets its range
// through the pipe contract (pi_pipe_change_range). A streaming (VOD) task is dispatched with
// rules of its own that favour the unit the player needs next (dispatcher_vod.cpp).
//
// Threads: the engine (frame) thread only; no locks.
// Ownership: the task embeds the record; the dispatcher owns its four range lists.
// Randomness comes from qv_rand, time from qv_time_ms: the same script gives the same hand-outs.
#pragma once
#include "common/list.h"
#include "common/range.h"
#include "connect_manager/connect_manager.h"
#include "data_manager/data_manager.h"

#define DS_NO_UNIT 0xFFFFFFFFu
#define DS_TIMER_CYCLE 10
#define DS_TIMER_IMMEDIATE 11

struct DISPATCHER {
  DM_DISPATCHER_INFO _dm_info;  // the seven callbacks and their data (the data manager)
  CONNECT_MANAGER *_connect_manager;
  uint32_t _word;
  RANGE_LIST _assigned_ranges;  // ranges (first units) handed out since last trimmed
  RANGE_LIST _crowded_ranges;   // single units closed more than twice in a cycle
  RANGE_LIST _head_dup_ranges;  // single units handed to a second pipe from the head list
  RANGE_LIST _head_ranges;      // first units of ranges handed out in VOD cycles
  uint32_t _head_unit;          // DS_NO_UNIT when not handed out
  uint32_t _head_time;          // DS_NO_UNIT when not set
  uint32_t _cycle_timer;
  uint32_t _immediate_timer;
  // Observations for tests and reports: end-game passes of the last cycle, cycles run.
  uint32_t _last_end_game_passes;
  uint32_t _cycles;
  // Cycles asked for repeated data: one is pending; how many since the last timed cycle.
  uint32_t _repeated_data_pending;
  uint32_t _repeated_data_cycles;
};

// Module: reads the settings and keeps them until uninit.
int32_t init_dispatcher_module(void);
int32_t uninit_dispatcher_module(void);

int32_t ds_init_dispatcher(DISPATCHER *ds, const DM_DISPATCHER_INFO *info, CONNECT_MANAGER *cm);
int32_t ds_unit_dispatcher(DISPATCHER *ds);
// Starts the repeating cycle timer and runs one cycle at once; a timer failure is returned.
int32_t ds_start_dispatcher(DISPATCHER *ds);
int32_t ds_stop_dispatcher(DISPATCHER *ds);
// Posts a 0 ms cycle unless one is pending.
int32_t ds_start_dispatcher_immediate(DISPATCHER *ds);
// A pipe delivered units that were all here already: a 0 ms cycle, which frees a pipe whose
// range is no longer needed, unless one asked this way is still pending or
// DS_REPEATED_DATA_CYCLES have been asked since the last timed cycle.
#define DS_REPEATED_DATA_CYCLES 16
int32_t ds_start_dispatcher_for_repeated_data(DISPATCHER *ds);
// The dispatch for one pipe that finished its range.
int32_t ds_dispatch_at_pipe(DISPATCHER *ds, PIPE_INFO *pipe, int32_t flag);
// One cycle (the timers' work).
int32_t ds_do_dispatch(DISPATCHER *ds);

// Settings as read at module start.
uint32_t ds_setting_interval_s(void);
uint32_t ds_setting_min_block(void);
uint32_t ds_setting_vod_once_alloc_time(void);
uint32_t ds_setting_vod_first_wait_time(void);
uint32_t ds_setting_max_wait_time(void);

// A hook that sees every range handed to a pipe (tests record the trace); null for none.
typedef void (*DS_HANDOUT_HOOK)(PIPE_INFO *pipe, const RANGE *range, uint32_t reset, int32_t ok);
void ds_set_handout_hook(DS_HANDOUT_HOOK hook);
