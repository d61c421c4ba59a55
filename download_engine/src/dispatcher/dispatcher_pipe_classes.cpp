// The download map of a cycle, the pipe classes and the corrections of failed blocks.
#include <algorithm>

#include "connect_manager/pipe_kind_ops.h"
#include "data_manager/correct_manager.h"
#include "dispatcher/dispatcher_internal.h"

DS_CLASSES::DS_CLASSES() {
  range_list_init(&correcting);
  range_list_init(&downloading);
  range_list_init(&held);
}

DS_CLASSES::~DS_CLASSES() {
  range_list_clear(&correcting);
  range_list_clear(&downloading);
  range_list_clear(&held);
}

void download_map_update_item(DS_MAP *map, uint32_t unit, uint32_t busy_start, uint32_t closed,
                              PIPE_INFO *pipe, uint32_t set_closed) {
  auto it = map->find(unit);
  if (it == map->end()) {
    DS_ITEM item;
    item._busy_start = busy_start;
    item._closed = closed;
    item._start_count = closed == 1 ? 1 : 0;
    if (pipe != nullptr) item._ending_pipes.push_back(pipe);
    map->emplace(unit, std::move(item));
    return;
  }
  DS_ITEM &item = it->second;
  if (busy_start) item._busy_start = 1;
  if (set_closed == 1) {
    item._closed = 1;
    ++item._start_count;
  }
  if (pipe != nullptr) item._ending_pipes.push_back(pipe);
}

// Keeps only the range a pipe fetches now: what was queued behind it is dropped.
static void trim_to_download_range(PIPE_INFO *pipe) {
  RANGE dl{0, 0};
  dp_get_download_range(pipe, &dl);
  dp_clear_uncomplete_ranges_list(pipe);
  if (dl.num != 0) dp_add_uncomplete_ranges(pipe, &dl);
}

// Adds the ranges the pipe is to fetch, in data units, to the list.
static void hold_ranges(PIPE_INFO *pipe, RANGE_LIST *held) {
  for (RANGE_LIST_NODE *r = pipe->_uncomplete_ranges.head; r != nullptr; r = r->next) {
    RANGE range = r->range;
    pi_pipe_get_dispatcher_range(pipe, &r->range, &range);
    range_list_add_range(held, &range, nullptr, nullptr);
  }
}

void ds_held_ranges(DISPATCHER *ds, PIPE_INFO *except, RANGE_LIST *out) {
  LIST managers;
  list_init(&managers);
  cm_get_connect_manager_list(ds->_connect_manager, &managers);
  for (LIST_NODE *m = LIST_BEGIN(managers); m != LIST_END(managers); m = LIST_NEXT(m)) {
    auto *cm = static_cast<CONNECT_MANAGER *>(LIST_VALUE(m));
    LIST *lists[4] = {nullptr, nullptr, nullptr, nullptr};
    cm_get_working_server_pipe_list(cm, &lists[0]);
    cm_get_connecting_server_pipe_list(cm, &lists[1]);
    cm_get_working_peer_pipe_list(cm, &lists[2]);
    cm_get_connecting_peer_pipe_list(cm, &lists[3]);
    for (LIST *l : lists) {
      if (l == nullptr) continue;
      for (LIST_NODE *n = LIST_BEGIN(*l); n != LIST_END(*l); n = LIST_NEXT(n)) {
        auto *pipe = static_cast<PIPE_INFO *>(LIST_VALUE(n));
        if (pipe != except && pipe->_state == PIPE_STATE_CONNECTING) hold_ranges(pipe, out);
      }
    }
  }
  list_clear(&managers);
}

void ds_trim_split_owner(DISPATCHER *ds, PIPE_INFO *taker, const RANGE &given) {
  LIST managers;
  list_init(&managers);
  cm_get_connect_manager_list(ds->_connect_manager, &managers);
  for (LIST_NODE *m = LIST_BEGIN(managers); m != LIST_END(managers); m = LIST_NEXT(m)) {
    auto *cm = static_cast<CONNECT_MANAGER *>(LIST_VALUE(m));
    LIST *lists[2] = {nullptr, nullptr};
    cm_get_working_server_pipe_list(cm, &lists[0]);
    cm_get_connecting_server_pipe_list(cm, &lists[1]);
    for (LIST *l : lists) {
      if (l == nullptr) continue;
      for (LIST_NODE *n = LIST_BEGIN(*l); n != LIST_END(*l); n = LIST_NEXT(n)) {
        auto *pipe = static_cast<PIPE_INFO *>(LIST_VALUE(n));
        if (pipe == taker || pipe->_kind != PIPE_KIND_HTTP || pipe->_is_support_range == 0 ||
            pipe->_is_support_change_range == 0 ||
            (pipe->_state != PIPE_STATE_DOWNLOADING && pipe->_state != PIPE_STATE_CONNECTING))
          continue;
        RANGE own{0, 0};
        dp_get_uncomplete_ranges_head_range(pipe, &own);
        if (own.num == 0 || own.index >= given.index || given.index >= range_end(own) ||
            range_end(given) < range_end(own))
          continue;
        ds_assigned_range_to_pipe(ds, pipe, RANGE{own.index, given.index - own.index});
        list_clear(&managers);
        return;
      }
    }
  }
  list_clear(&managers);
}

void ds_build_pipe_list_map(DISPATCHER *ds, DS_MAP *map, LIST *pipes, const RANGE_LIST *needed,
                            DS_CLASSES *c, bool peer, bool origin_cycle, uint32_t now) {
  DATA_MANAGER *dm = ds->_dm_info._data_manager;
  for (LIST_NODE *n = LIST_BEGIN(*pipes); n != LIST_END(*pipes); n = LIST_NEXT(n)) {
    auto *pipe = static_cast<PIPE_INFO *>(LIST_VALUE(n));
    if (origin_cycle && ds->_dm_info._is_origin_resource(dm, pipe->_resource) != 1) continue;
    if (pipe->_state == PIPE_STATE_CONNECTING) {
      // A pipe that opens a new connection to go on with its range (a server pipe whose range
      // moved away from where its response stood) takes no part in the cycle, but the range is
      // still its own: handed to another pipe as well, it would be fetched twice.
      hold_ranges(pipe, &c->held);
      continue;
    }
    if (pipe->_state != PIPE_STATE_DOWNLOADING) continue;
    RANGE dl{0, 0};
    dp_get_download_range(pipe, &dl);
    RANGE &correct = pipe->_correct_range;
    int32_t relevance = 0;
    if (correct.num == 0 && needed->node_num != 0 && dl.num != 0)
      relevance = range_list_is_head_relevant(needed, &dl);
    RANGE_LIST *can = &pipe->_can_download_ranges;
    bool busy =
        dl.num != 0 && (can->node_num == 0 || range_list_is_include(can, &dl)) && relevance != 2;
    if (busy && now != 0 && now - pipe->_dispatch_time > ds_setting_max_wait_time() * 1000u)
      continue;  // a VOD cycle: held too long, no longer counts
    if (busy) {
      pipe->_reset_range_flag = 0;
      bool range_ok = pipe->_is_support_range != 0;
      DS_PIPES *cls;
      if (peer) {
        cls = &c->busy_peer;
      } else if (!range_ok) {
        cls = &c->busy_n;
      } else {
        cls = pipe->_is_support_change_range ? &c->busy_a : &c->busy_b;
      }
      cls->push_back(pipe);
      if (correct.num != 0) {
        if (correct.index > dl.index || range_end(correct) < range_end(dl)) {
          correct = RANGE{0, 0};
        } else {
          range_list_add_range(&c->correcting, &correct, nullptr, nullptr);
        }
      }
      if (cls != &c->busy_n) {
        download_map_update_item(map, dl.index, 1, 1, nullptr, 1);
        uint64_t end = range_end(dl);
        if (relevance == 0 && end <= 0xFFFFFFFFull) {
          download_map_update_item(map, static_cast<uint32_t>(end), 0, 0, pipe, 0);
        } else if (relevance == 1) {
          trim_to_download_range(pipe);
        }
      }
      if (correct.num == 0) range_list_add_range(&c->downloading, &dl, nullptr, nullptr);
      continue;
    }
    // Free: what it had queued is not wanted any more. The range it fetches now stays its
    // place in the file: the buffer it fills is handed over under it, and a server without
    // ranges can only go on from there.
    pipe->_reset_range_flag = dl.num != 0 ? 1 : 0;
    dp_clear_uncomplete_ranges_list(pipe);
    correct = RANGE{0, 0};
    if (peer && pipe->_reset_range_flag) {
      // A peer keeps sending what it was asked for: cancel its pending requests at once.
      pipe->_reset_range_flag = 0;
      const PIPE_KIND_OPS *ops = cm_get_pipe_kind_ops(PIPE_KIND_PEER);
      RANGE none{0, 0};
      if (ops != nullptr && ops->_pipe_change_ranges != nullptr)
        ops->_pipe_change_ranges(pipe, &none, 1);
    }
    bool all = range_list_is_contained(can, needed) == 1 || can->node_num == 0;
    if (!all) {
      if (!origin_cycle) c->partial.push_back(pipe);
      continue;
    }
    if (peer) {
      c->free_peer.push_back(pipe);
    } else if (pipe->_is_support_range == 0) {
      c->free_n.push_back(pipe);
    } else {
      (pipe->_is_support_change_range ? c->free_a : c->free_b).push_back(pipe);
    }
  }
}

PIPE_INFO *ds_get_data_pipe(DS_CLASSES *c) {
  for (DS_PIPES *list : {&c->free_a, &c->free_peer, &c->free_b}) {
    if (!list->empty()) {
      PIPE_INFO *p = list->front();
      list->erase(list->begin());
      return p;
    }
  }
  return nullptr;
}

static bool listed(LIST *list, RESOURCE *res) {
  for (LIST_NODE *n = LIST_BEGIN(*list); n != LIST_END(*list); n = LIST_NEXT(n)) {
    if (LIST_VALUE(n) == res) return true;
  }
  return false;
}

static bool take_from(DS_PIPES *list, DS_MAP *map, bool busy, PIPE_INFO *pipe) {
  auto it = std::find(list->begin(), list->end(), pipe);
  if (it == list->end()) return false;
  list->erase(it);
  if (busy) {
    RANGE dl{0, 0};
    dp_get_download_range(pipe, &dl);
    auto item = map->find(static_cast<uint32_t>(range_end(dl)));
    if (item != map->end()) {
      auto &ending = item->second._ending_pipes;
      ending.erase(std::remove(ending.begin(), ending.end(), pipe), ending.end());
    }
  }
  return true;
}

// The first pipe of one class list that may correct the block and accepts its range takes it;
// true when one did. A pipe of a resource in `held_out` is passed over, unless it is the origin.
static bool take_correction(DISPATCHER *ds, DS_MAP *map, DS_PIPES *list, bool busy,
                            ERROR_BLOCK *block, bool origin_only, LIST *held_out) {
  DATA_MANAGER *dm = ds->_dm_info._data_manager;
  DS_PIPES snapshot = *list;
  for (PIPE_INFO *pipe : snapshot) {
    if (pipe->_correct_range.num != 0) continue;
    bool origin = ds->_dm_info._is_origin_resource(dm, pipe->_resource) == 1;
    // The origin is never held out: a block that failed with the origin among several sources
    // may still be corrected by it.
    if (origin_only ? !origin : (!origin && listed(held_out, pipe->_resource))) continue;
    RANGE dl{0, 0};
    dp_get_download_range(pipe, &dl);
    if (busy) {
      // A busy pipe corrects after its current range: it is continued through the block.
      if (range_end(block->_range) <= range_end(dl) || block->_range.index > range_end(dl))
        continue;
      if (ds_continue_pipe(ds, pipe, range_end(block->_range)) != 1) continue;
    } else if (ds_assigned_range_to_pipe(ds, pipe, block->_range) != 1) {
      continue;
    }
    take_from(list, map, busy, pipe);
    pipe->_correct_range = block->_range;
    return true;
  }
  return false;
}

// Finds a pipe for one error block; true when one took it.
static bool correct_one(DISPATCHER *ds, DS_MAP *map, DS_CLASSES *c, ERROR_BLOCK *block) {
  bool origin_only = block->_state == ERROR_BLOCK_TO_ORIGIN;
  struct Order {
    DS_PIPES *list;
    bool busy;
  };
  const Order order[] = {{&c->free_a, false}, {&c->free_peer, false}, {&c->free_b, false},
                         {&c->busy_a, true},  {&c->busy_peer, true},  {&c->busy_b, true},
                         {&c->partial, false}};
  size_t count = origin_only ? 6 : 7;
  // A source that has not delivered into the block is preferred. When every source did (a block
  // that failed with a bad peer and the only good mirror both in it), the sources blamed for it
  // are the only ones held out: a failure with several sources blames nobody, and holding out all
  // of them left the block with no source at all, so the task failed with an uncorrectable block
  // while a good source was at hand.
  for (int pass = 0; pass < (origin_only ? 1 : 2); ++pass) {
    LIST *held_out = pass == 0 ? &block->_resources : &block->_blamed;
    for (size_t i = 0; i < count; ++i) {
      if (take_correction(ds, map, order[i].list, order[i].busy, block, origin_only, held_out))
        return true;
    }
  }
  return false;
}

void ds_do_corrections(DISPATCHER *ds, DS_MAP *map, DS_CLASSES *c, RANGE_LIST *needed) {
  LIST *blocks = nullptr;
  ds->_dm_info._get_error_range_block_list(ds->_dm_info._data_manager, &blocks);
  if (blocks == nullptr || list_size(blocks) == 0) return;
  DS_LIST corrected, uncorrectable;
  for (LIST_NODE *n = LIST_BEGIN(*blocks); n != LIST_END(*blocks); n = LIST_NEXT(n)) {
    auto *block = static_cast<ERROR_BLOCK *>(LIST_VALUE(n));
    if (range_list_is_include(&c->correcting, &block->_range)) continue;
    if (!range_list_is_relevant(needed, &block->_range)) continue;
    if (correct_one(ds, map, c, block)) {
      range_list_add_range(&corrected.list, &block->_range, nullptr, nullptr);
    } else {
      range_list_add_range(&uncorrectable.list, &block->_range, nullptr, nullptr);
    }
  }
  range_list_delete_range_list(needed, &c->correcting);
  range_list_delete_range_list(needed, &corrected.list);
  if (c->correcting.node_num == 0 && corrected.list.node_num == 0) {
    if (uncorrectable.list.node_num != 0)
      set_cannot_correct_error_block_list(blocks, &uncorrectable.list);
  } else {
    range_list_delete_range_list(needed, &uncorrectable.list);
  }
}
