// The dispatcher's record, settings and timers, and the start of every cycle.
#include "dispatcher/dispatcher.h"

#include "asyn_frame/asyn_frame.h"
#include "common/settings.h"
#include "dispatcher/dispatcher_internal.h"
#include "interface/qv_time.h"

namespace {

struct Setting {
  const char *key;
  int32_t value;
};

enum { INTERVAL, MIN_BLOCK, MIN_ITEMS, VOD_ONCE, VOD_FIRST_WAIT, MAX_WAIT, SETTING_COUNT };

// Rows are matched to the enum by position only, so a new setting needs its row at the same place
// as its enumerator.
const Setting kDefaults[SETTING_COUNT] = {
    {"dispatcher.dispatcher_time_interval_s", 2},    {"dispatcher.min_dispatch_block_num", 1},
    {"dispatcher.min_alloc_dispatch_item_num", 128}, {"dispatcher.vod_once_alloc_time", 10},
    {"dispatcher.vod_first_wait_time", 3},           {"dispatcher.max_wait_time", 15},
};

uint32_t g_setting[SETTING_COUNT];
DS_HANDOUT_HOOK g_hook = nullptr;

// Only err -1 is acted on as an expiry. The timer carries the dispatcher pointer in _device_id and
// the timer word in _user_data, so the record must outlive its timers.
void on_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  if (err != -1) return;
  auto *ds = reinterpret_cast<DISPATCHER *>(info->_device_id);
  uintptr_t word = info->_user_data;
  // Cleared before the cycle runs, so that a request made during that cycle can post a new timer.
  if (word == DS_TIMER_IMMEDIATE) ds->_immediate_timer = 0;
  // Only a timed cycle refills the repeated-data allowance; if immediate cycles did too, they
  // could keep triggering each other without limit.
  if (word == DS_TIMER_CYCLE) ds->_repeated_data_cycles = 0;
  if (word == DS_TIMER_CYCLE || word == DS_TIMER_IMMEDIATE) ds_do_dispatch(ds);
}

}  // namespace

int32_t init_dispatcher_module(void) {
  for (int i = 0; i < SETTING_COUNT; ++i) {
    int32_t v = kDefaults[i].value;
    if (settings_get_int_item(kDefaults[i].key, &v) != 0) v = kDefaults[i].value;
    // A block or interval below 1 would hand out nothing or spin; keep the default then.
    if (v < 1 && (i == INTERVAL || i == MIN_BLOCK || i == MIN_ITEMS)) v = kDefaults[i].value;
    // The other settings may be 0, so only a negative falls back: -5 for MAX_WAIT becomes 15,
    // while 0 stays 0.
    if (v < 0) v = kDefaults[i].value;
    g_setting[i] = static_cast<uint32_t>(v);
  }
  return 0;
}

int32_t uninit_dispatcher_module(void) {
  return 0;
}

uint32_t ds_setting_interval_s(void) {
  // g_setting is all zero until the module is initialised; the fallback keeps the timer period
  // from being 0 then.
  return g_setting[INTERVAL] ? g_setting[INTERVAL] : 2;
}
uint32_t ds_setting_min_block(void) {
  return g_setting[MIN_BLOCK] ? g_setting[MIN_BLOCK] : 1;
}
uint32_t ds_setting_vod_once_alloc_time(void) {
  return g_setting[VOD_ONCE];
}
uint32_t ds_setting_vod_first_wait_time(void) {
  return g_setting[VOD_FIRST_WAIT];
}
uint32_t ds_setting_max_wait_time(void) {
  return g_setting[MAX_WAIT];
}

void ds_set_handout_hook(DS_HANDOUT_HOOK hook) {
  g_hook = hook;
}

int32_t ds_init_dispatcher(DISPATCHER *ds, const DM_DISPATCHER_INFO *info, CONNECT_MANAGER *cm) {
  ds->_dm_info = *info;
  ds->_connect_manager = cm;
  ds->_word = 0;
  range_list_init(&ds->_assigned_ranges);
  range_list_init(&ds->_crowded_ranges);
  range_list_init(&ds->_head_dup_ranges);
  range_list_init(&ds->_head_ranges);
  ds->_head_unit = DS_NO_UNIT;
  ds->_head_time = DS_NO_UNIT;
  ds->_cycle_timer = 0;
  ds->_immediate_timer = 0;
  ds->_last_end_game_passes = 0;
  ds->_cycles = 0;
  ds->_repeated_data_pending = 0;
  ds->_repeated_data_cycles = 0;
  return 0;
}

// Timer ids are forgotten here, not cancelled, so ds_stop_dispatcher has to run first. Emptying
// _dm_info makes a later ds_do_dispatch return at its null check.
int32_t ds_unit_dispatcher(DISPATCHER *ds) {
  ds->_dm_info = DM_DISPATCHER_INFO{};
  range_list_clear(&ds->_assigned_ranges);
  range_list_clear(&ds->_crowded_ranges);
  range_list_clear(&ds->_head_dup_ranges);
  range_list_clear(&ds->_head_ranges);
  ds->_head_unit = DS_NO_UNIT;
  ds->_head_time = DS_NO_UNIT;
  ds->_cycle_timer = 0;
  ds->_immediate_timer = 0;
  return 0;
}

int32_t ds_start_dispatcher(DISPATCHER *ds) {
  uint32_t id = 0;
  // A count of -1 repeats, where the immediate timer passes 1 for a single shot. The default
  // interval of 2 gives 2000 ms.
  int32_t ret = start_timer(on_timer, -1, ds_setting_interval_s() * 1000u,
                            reinterpret_cast<uintptr_t>(ds), DS_TIMER_CYCLE, &id);
  if (ret != 0) return ret;
  ds->_cycle_timer = id;
  ds_do_dispatch(ds);
  return 0;
}

int32_t ds_stop_dispatcher(DISPATCHER *ds) {
  if (ds->_cycle_timer != 0) cancel_timer(ds->_cycle_timer);
  if (ds->_immediate_timer != 0) cancel_timer(ds->_immediate_timer);
  ds->_cycle_timer = 0;
  ds->_immediate_timer = 0;
  return 0;
}

int32_t ds_start_dispatcher_immediate(DISPATCHER *ds) {
  if (ds->_immediate_timer != 0) return 0;
  uint32_t id = 0;
  int32_t ret =
      start_timer(on_timer, 1, 0, reinterpret_cast<uintptr_t>(ds), DS_TIMER_IMMEDIATE, &id);
  if (ret == 0) ds->_immediate_timer = id;
  return ret;
}

// Both refusals return 0, just like success. After 16 accepted requests the 17th posts nothing
// until a timed cycle resets the count. A request that finds an immediate timer already waiting
// shares it, yet still counts.
int32_t ds_start_dispatcher_for_repeated_data(DISPATCHER *ds) {
  if (ds->_repeated_data_pending != 0 || ds->_repeated_data_cycles >= DS_REPEATED_DATA_CYCLES)
    return 0;
  int32_t ret = ds_start_dispatcher_immediate(ds);
  if (ret == 0) {
    ds->_repeated_data_pending = 1;
    ++ds->_repeated_data_cycles;
  }
  return ret;
}

int32_t ds_dispatch_at_pipe(DISPATCHER *ds, PIPE_INFO *pipe, int32_t) {
  if (ds->_dm_info._is_vod_mod != nullptr &&
      ds->_dm_info._is_vod_mod(ds->_dm_info._data_manager) == 1)
    return ds_dispatch_at_pipe_vod(ds, pipe);
  return ds_dispatch_at_pipe_normal(ds, pipe);
}

int32_t ds_do_dispatch(DISPATCHER *ds) {
  if (ds->_dm_info._get_file_size == nullptr) return 0;
  ++ds->_cycles;
  // Whichever cycle runs first, timed or immediate, answers the pending request.
  ds->_repeated_data_pending = 0;
  ds->_last_end_game_passes = 0;
  cm_create_pipes(ds->_connect_manager);
  DATA_MANAGER *dm = ds->_dm_info._data_manager;
  // The unknown size is tested first because the other two paths need a file length to work with.
  if (ds_file_size(ds) == 0) {
    ds_dispatch_at_no_filesize(ds);
  } else if (ds->_dm_info._is_only_using_origin_res(dm) == 1) {
    ds_dispatch_at_origin_res(ds);
  } else {
    ds_dispatch_at_muti_res(ds, ds->_dm_info._is_vod_mod(dm) == 1);
  }
  return 0;
}

// ---- shared helpers ----

uint64_t ds_file_size(DISPATCHER *ds) {
  return ds->_dm_info._get_file_size(ds->_dm_info._data_manager);
}

uint32_t ds_file_units(DISPATCHER *ds) {
  return compute_unit_num(ds_file_size(ds));
}

uint32_t ds_now(void) {
  uint32_t now = 0;
  qv_time_ms(&now);
  return now;
}

// The end is exclusive and 64-bit, so {0xFFFFFFF0, 0x20} ends at 0x100000010 instead of wrapping
// to 0x10.
uint64_t range_end(const RANGE &r) {
  return static_cast<uint64_t>(r.index) + r.num;
}

void ds_set_head(DISPATCHER *ds, uint32_t unit, uint32_t time) {
  ds->_head_unit = unit;
  ds->_head_time = time;
}

bool ds_pipe_is_peer(PIPE_INFO *pipe) {
  return pipe->_kind == PIPE_KIND_PEER;
}

// Whole units the pipe would fetch in the allocation time at its present speed. With 16384-byte
// units, 1638400 bytes/s over 10 s gives 1000. A slow pipe can round down to 0.
uint32_t ds_vod_rate(PIPE_INFO *pipe) {
  uint64_t rate =
      static_cast<uint64_t>(pipe->_speed) * ds_setting_vod_once_alloc_time() / get_data_unit_size();
  return rate > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(rate);
}

// Returns 0 when the range lies past the file end or outside what the pipe can serve, otherwise 1.
// A 1 also covers a null pipe, an empty range and a failed change, so it does not prove that the
// pipe took the range; only the hook is told.
static int32_t hand_over(DISPATCHER *ds, PIPE_INFO *pipe, RANGE range, bool whole_file) {
  if (pipe == nullptr || range.num == 0) return 1;
  if (!whole_file) {
    uint64_t units = ds_file_units(ds);
    if (range.index >= units) return 0;
    // In a file of 100 units, {90, 20} is cut to {90, 10}.
    if (range_end(range) > units) range.num = static_cast<uint32_t>(units - range.index);
  }
  RANGE_LIST *can = &pipe->_can_download_ranges;
  // An empty list sets no restriction. Otherwise one node must hold the whole clipped range:
  // separate nodes {0, 10} and {10, 10} do not admit {5, 10}.
  if (can->node_num != 0 && !whole_file) {
    bool inside = false;
    for (RANGE_LIST_NODE *n = can->head; n != nullptr; n = n->next) {
      if (n->range.index <= range.index && range_end(n->range) >= range_end(range)) {
        inside = true;
        break;
      }
    }
    if (!inside) return 0;
  }
  // The reset flag is used up by one hand-over, even when the change fails.
  uint32_t reset = pipe->_reset_range_flag;
  pipe->_reset_range_flag = 0;
  int32_t ret = pi_pipe_change_range(pipe, &range, reset);
  if (g_hook != nullptr) g_hook(pipe, &range, reset, ret == 0);
  return 1;
}

int32_t ds_assigned_range_to_pipe(DISPATCHER *ds, PIPE_INFO *pipe, const RANGE &range) {
  return hand_over(ds, pipe, range, false);
}

// The no-size cycle's whole-file range {0, 0xFFFFFFFF}: the size is not known yet.
int32_t ds_assign_whole_unknown_file(DISPATCHER *ds, PIPE_INFO *pipe) {
  return hand_over(ds, pipe, RANGE{0, 0xFFFFFFFFu}, true);
}

// Keeps the start of the pipe's current range and moves its exclusive end, so it can lengthen or
// shorten: {40, 10} with new_end 80 becomes {40, 40}, with 45 {40, 5}. Returns 0 if the pipe has
// no range or new_end is not past its start.
int32_t ds_continue_pipe(DISPATCHER *ds, PIPE_INFO *pipe, uint64_t new_end) {
  RANGE dl{0, 0};
  dp_get_download_range(pipe, &dl);
  if (dl.num == 0 || new_end <= dl.index) return 0;
  uint64_t count = new_end - dl.index;
  if (count > 0xFFFFFFFFull) count = 0xFFFFFFFFull;
  return ds_assigned_range_to_pipe(ds, pipe, RANGE{dl.index, static_cast<uint32_t>(count)});
}
