// The dispatch for one pipe that finished its range: the normal rules, and the streaming rules
// that favour the unit the player needs next and size each range by the pipe's speed.
#include <algorithm>

#include "common/qv_string.h"
#include "dispatcher/dispatcher_internal.h"

namespace {

// The shared opening of both rule sets: the needed ranges less the error blocks, the lists
// trimmed to them. False when there is nothing to do.
bool prepare(DISPATCHER *ds, PIPE_INFO *pipe, RANGE_LIST *needed) {
  if (pipe == nullptr || ds->_dm_info._get_file_size == nullptr) return false;
  if (ds_file_size(ds) == 0 || pipe->_state == PIPE_STATE_FAILED || pipe->_is_support_range == 0)
    return false;
  DATA_MANAGER *dm = ds->_dm_info._data_manager;
  LIST *blocks = nullptr;
  ds->_dm_info._get_error_range_block_list(dm, &blocks);
  int32_t urgent = ds->_dm_info._get_priority_range(dm, needed);
  if (needed->node_num == 0) urgent |= ds->_dm_info._get_uncomplete_range(dm, needed);
  if (urgent == 1) {
    ds_start_dispatcher_immediate(ds);
    ds_set_head(ds, DS_NO_UNIT, DS_NO_UNIT);
  }
  if (needed->node_num == 0) return false;
  RANGE_LIST file;
  range_list_init(&file);
  RANGE whole{0, ds_file_units(ds)};
  range_list_add_range(&file, &whole, nullptr, nullptr);
  range_list_adjust(needed, &file);
  range_list_clear(&file);
  if (blocks != nullptr && list_size(blocks) != 0) {
    RANGE_LIST errors;
    range_list_init(&errors);
    get_error_block_range_list(blocks, &errors);
    range_list_delete_range_list(needed, &errors);
    range_list_clear(&errors);
    if (needed->node_num == 0) {
      ds_start_dispatcher_immediate(ds);
      return false;
    }
  }
  DS_LIST a, b;
  get_range_list_overlap_list(&ds->_assigned_ranges, needed, &a.list);
  get_range_list_overlap_list(&ds->_crowded_ranges, needed, &b.list);
  range_list_cp_range_list(&a.list, &ds->_assigned_ranges);
  range_list_add_range_list(&ds->_assigned_ranges, &b.list);
  range_list_cp_range_list(&b.list, &ds->_crowded_ranges);
  return true;
}

// Step 5 of both rule sets: a pipe that queues ranges continues straight after its range; one that
// changes in place and still fetches gets nothing. Answers 1 when the dispatch ends here.
int32_t continue_or_stop(DISPATCHER *ds, PIPE_INFO *pipe, const RANGE_LIST *needed) {
  RANGE dl{0, 0};
  dp_get_download_range(pipe, &dl);
  if (dl.num != 0 && pipe->_is_support_change_range == 0) {
    uint64_t end = range_end(dl);
    for (RANGE_LIST_NODE *n = needed->head; n != nullptr; n = n->next) {
      if (n->range.index < end) continue;
      if (n->range.index <= end + 1) {
        RANGE give{static_cast<uint32_t>(end), static_cast<uint32_t>(range_end(n->range) - end)};
        if (ds_assigned_range_to_pipe(ds, pipe, give) == 1) return 1;
      }
      break;
    }
  }
  if (dl.num != 0 && pipe->_is_support_change_range != 0) return 1;
  return 0;
}

// One unit at a random place in the node.
RANGE random_unit(const RANGE &node) {
  if (node.num <= 1) return RANGE{node.index, 1};
  uint32_t at = static_cast<uint32_t>(qv_rand()) % node.num;
  return RANGE{node.index + at, 1};
}

RANGE second_half(const RANGE &node) {
  if (node.num <= 1) return node;
  uint32_t half = node.num / 2;
  return RANGE{node.index + node.num - half, half};
}

bool holds_all(PIPE_INFO *pipe, const RANGE_LIST *needed) {
  return pipe->_can_download_ranges.node_num == 0 ||
         range_list_is_contained(&pipe->_can_download_ranges, needed) == 1;
}

// What the task's other pipes (not failed) are fetching now or were just given to fetch. in_time
// gets the requests of downloading pipes that fetch the rest of them within the time a streaming
// range is sized for, at their speed: they are not late.
void ranges_of_others(DISPATCHER *ds, PIPE_INFO *pipe, RANGE_LIST *out, RANGE_LIST *in_time) {
  LIST managers;
  list_init(&managers);
  cm_get_connect_manager_list(ds->_connect_manager, &managers);
  for (LIST_NODE *m = LIST_BEGIN(managers); m != LIST_END(managers); m = LIST_NEXT(m)) {
    auto *cm = static_cast<CONNECT_MANAGER *>(LIST_VALUE(m));
    LIST *lists[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    cm_get_working_server_pipe_list(cm, &lists[0]);
    cm_get_connecting_server_pipe_list(cm, &lists[1]);
    cm_get_working_peer_pipe_list(cm, &lists[2]);
    cm_get_connecting_peer_pipe_list(cm, &lists[3]);
    cm_get_cdn_pipe_list(cm, &lists[4]);
    for (LIST *l : lists) {
      if (l == nullptr) continue;
      for (LIST_NODE *n = LIST_BEGIN(*l); n != LIST_END(*l); n = LIST_NEXT(n)) {
        auto *other = static_cast<PIPE_INFO *>(LIST_VALUE(n));
        if (other == pipe || other->_state == PIPE_STATE_FAILED) continue;
        RANGE dl{0, 0}, next{0, 0};
        dp_get_download_range(other, &dl);
        dp_get_uncomplete_ranges_head_range(other, &next);
        if (dl.num != 0) range_list_add_range(out, &dl, nullptr, nullptr);
        if (next.num != 0) range_list_add_range(out, &next, nullptr, nullptr);
        if (other->_state == PIPE_STATE_DOWNLOADING && next.num != 0 &&
            next.num <= ds_vod_rate(other))
          range_list_add_range(in_time, &next, nullptr, nullptr);
      }
    }
  }
  list_clear(&managers);
}

}  // namespace

int32_t ds_dispatch_at_pipe_normal(DISPATCHER *ds, PIPE_INFO *pipe) {
  DS_LIST needed;
  if (!prepare(ds, pipe, &needed.list)) return 0;
  // What pipes connecting again are to fetch is theirs, as in the cycle.
  DS_LIST held;
  ds_held_ranges(ds, pipe, &held.list);
  range_list_delete_range_list(&needed.list, &held.list);
  if (needed.list.node_num == 0) return 0;
  if (continue_or_stop(ds, pipe, &needed.list) == 1) return 0;
  RANGE_LIST *can = &pipe->_can_download_ranges;
  if (can->node_num == 0) return 0;
  if (ds->_head_unit == DS_NO_UNIT) {
    RANGE first = needed.list.head->range;
    RANGE give{0, 0};
    if (range_list_is_include(can, &first)) {
      give = first;
    } else {
      RANGE o = range_list_get_first_overlap_range(can, &first);
      if (o.num != 0 && o.index == first.index) give = o;
    }
    if (give.num != 0 && ds_assigned_range_to_pipe(ds, pipe, give) == 1) {
      ds_set_head(ds, give.index, ds_now());
      return 0;
    }
  }
  DS_LIST rest, pool;
  if (holds_all(pipe, &needed.list)) {
    range_list_cp_range_list(&needed.list, &pool.list);
  } else {
    get_range_list_overlap_list(can, &needed.list, &pool.list);
  }
  range_list_cp_range_list(&pool.list, &rest.list);
  range_list_delete_range_list(&rest.list, &ds->_assigned_ranges);
  if (rest.list.node_num != 0) {
    RANGE_LIST_NODE *largest = nullptr;
    range_list_get_max_node(&rest.list, &largest);
    RANGE give = second_half(largest->range);
    if (ds_assigned_range_to_pipe(ds, pipe, give) == 1) {
      range_list_add_range(&ds->_assigned_ranges, &give, nullptr, nullptr);
      ds_trim_split_owner(ds, pipe, give);
    }
    return 0;
  }
  // Everything is handed out: one random unit of what others fetch.
  if (holds_all(pipe, &needed.list)) {
    range_list_cp_range_list(&ds->_assigned_ranges, &pool.list);
  }
  range_list_delete_range_list(&pool.list, &ds->_crowded_ranges);
  RANGE_LIST_NODE *node = nullptr;
  if (range_list_get_rand_node(&pool.list, &node) == 0 || node == nullptr) return 0;
  ds_assigned_range_to_pipe(ds, pipe, random_unit(node->range));
  return 0;
}

int32_t ds_is_pipe_should_change_range(PIPE_INFO *pipe, const RANGE &range) {
  RANGE dl{0, 0};
  dp_get_download_range(pipe, &dl);
  if (pipe->_speed > 2048 && dl.num != 0 && range.index == static_cast<uint64_t>(dl.index) + 1)
    return 0;
  if (dl.num == 0 || dl.index != range.index) return 1;
  return 0;
}

int32_t ds_dispatch_at_pipe_vod(DISPATCHER *ds, PIPE_INFO *pipe) {
  if (pipe == nullptr) return 0;
  cm_update_data_pipe_speed(pipe);
  uint32_t now = ds_now();
  bool preferred = get_resource_level(pipe->_resource) == RESOURCE_LEVEL_ORIGIN;
  if (preferred && pipe->_speed < 2049) pipe->_speed = 4096;
  bool slow = !preferred && pipe->_speed < 2049;
  DS_LIST needed, priority;
  if (!prepare(ds, pipe, &needed.list)) return 0;
  DS_LIST trimmed;
  get_range_list_overlap_list(&ds->_head_ranges, &needed.list, &trimmed.list);
  range_list_cp_range_list(&trimmed.list, &ds->_head_ranges);
  if (continue_or_stop(ds, pipe, &needed.list) == 1) return 0;
  RANGE_LIST *can = &pipe->_can_download_ranges;
  if (can->node_num == 0) return 0;
  uint32_t rate = std::max<uint32_t>(ds_vod_rate(pipe), 1);
  ds->_dm_info._get_priority_range(ds->_dm_info._data_manager, &priority.list);
  RANGE first = needed.list.head->range;
  auto note = [&](const RANGE &give) {
    range_list_add_range(&ds->_assigned_ranges, &give, nullptr, nullptr);
    RANGE one{give.index, 1};
    range_list_add_range(&ds->_head_ranges, &one, nullptr, nullptr);
  };
  uint64_t wait =
      static_cast<uint64_t>(ds_setting_vod_first_wait_time()) * ds_setting_interval_s() * 1000u;
  // The head goes to a second pipe only once it is late: while another pipe fetches it in time,
  // this pipe takes a stretch of its own further on.
  bool head_late =
      ds->_head_unit == first.index && ds->_head_time != DS_NO_UNIT && now - ds->_head_time > wait;
  DS_LIST others, in_time;
  ranges_of_others(ds, pipe, &others.list, &in_time.list);
  RANGE head_unit{first.index, 1};
  bool head_taken = !head_late && range_list_is_include(&others.list, &head_unit);
  // A head that another pipe took over from an earlier head is timed from now.
  if (head_taken && ds->_head_unit != first.index) ds_set_head(ds, first.index, now);
  if (preferred && priority.list.node_num != 0 && !head_taken) {
    RANGE give{first.index, std::max<uint32_t>(first.num / 2, 1)};
    RANGE dl{0, 0};
    dp_get_download_range(pipe, &dl);
    if (!(dl.num != 0 && dl.index == give.index) &&
        ds_assigned_range_to_pipe(ds, pipe, give) == 1) {
      note(give);
      return 0;
    }
  }
  if (!slow && !head_taken &&
      (ds->_head_unit == DS_NO_UNIT ||
       (ds->_head_time != DS_NO_UNIT && now - ds->_head_time > wait))) {
    RANGE from{0, 0};
    if (range_list_is_include(can, &first)) {
      from = first;
    } else {
      RANGE o = range_list_get_first_overlap_range(can, &first);
      if (o.num != 0 && o.index == first.index) from = o;
    }
    if (from.num != 0) {
      RANGE give{from.index, std::max<uint32_t>(std::min(first.num, rate), 1)};
      if (ds_assigned_range_to_pipe(ds, pipe, give) == 1) {
        ds_set_head(ds, give.index, now);
        note(give);
        return 0;
      }
    }
  }
  // General: a fresh stretch, else a second choice, else the head list.
  DS_LIST pool, rest;
  bool all = holds_all(pipe, &needed.list);
  if (all) {
    range_list_cp_range_list(&needed.list, &pool.list);
  } else {
    get_range_list_overlap_list(can, &needed.list, &pool.list);
  }
  range_list_cp_range_list(&pool.list, &rest.list);
  range_list_delete_range_list(&rest.list, &ds->_assigned_ranges);
  // Nor is a stretch fresh while another pipe fetches it.
  range_list_delete_range_list(&rest.list, &others.list);
  int kind = 0;  // 0 fresh, 1 second choice, 2 head list
  if (rest.list.node_num == 0) {
    kind = 1;
    if (all) {
      range_list_delete_range_list(&ds->_assigned_ranges, &ds->_crowded_ranges);
      range_list_cp_range_list(&ds->_assigned_ranges, &rest.list);
    } else {
      range_list_cp_range_list(&pool.list, &rest.list);
      range_list_delete_range_list(&rest.list, &ds->_crowded_ranges);
    }
    range_list_delete_range_list(&rest.list, &ds->_head_ranges);
    range_list_delete_range_list(&rest.list, &ds->_head_dup_ranges);
    // The far part of a request that arrives in time is not taken: both pipes would fetch it,
    // and once its next unit has come from the other, the owner is moved off with its
    // connection closed on what the server has sent.
    range_list_delete_range_list(&rest.list, &in_time.list);
    if (rest.list.node_num == 0) {
      kind = 2;
      range_list_cp_range_list(&ds->_head_ranges, &rest.list);
    }
  }
  if (rest.list.node_num == 0) return 0;
  RANGE node = slow ? rest.list.tail->range : rest.list.head->range;
  RANGE give{0, 0};
  if (kind == 0) {
    uint32_t len = std::max<uint32_t>(std::min(node.num, rate), 1);
    give = slow ? RANGE{node.index + node.num - len, len} : RANGE{node.index, len};
  } else if (kind == 1) {
    uint32_t len = std::max<uint32_t>(std::min(node.num / 2, rate), 1);
    give = RANGE{node.index + node.num - len, len};
  } else {
    if (pipe->_speed < 2048) return 0;
    give = RANGE{node.index, 1};
  }
  if (ds_assigned_range_to_pipe(ds, pipe, give) != 1) return 0;
  if (kind == 2) {
    range_list_add_range(&ds->_head_dup_ranges, &give, nullptr, nullptr);
  } else {
    note(give);
  }
  return 0;
}
